// DSA domain parameters and key pairs, ECDSA key pairs, key validation, signing and
// verification on P-256 and P-384.
#include <cstring>
#include <string>

#include "cryptomodule/harness.h"
#include "cryptomodule/qvcrypto.h"

using namespace kova::cryptomodule;
namespace kc = kova::acvp;
using kc::BigNum;

namespace {
// c is written only when the name matches, so an unknown or null name leaves the caller's curve as
// it was.
bool curveByName(const char *name, kc::Curve &c) {
  if (name && strcmp(name, "P-256") == 0) c = kc::Curve::P256;
  else if (name && strcmp(name, "P-384") == 0) c = kc::Curve::P384;
  else return false;
  return true;
}

// A public-key coordinate must be given in exactly n bytes.
bool coordinate(const char *hex, size_t n, Bytes &out) {
  // Null is refused here, so a jstr result can be passed in unchecked. Unlike in scalar, a leading
  // zero byte is not dropped: 33 bytes for P-256 fail even when the first is 0.
  return hex && hexBytes(hex, out) && out.size() == n;
}

// A signature value as n bytes: shorter values are widened, longer ones must carry only zeros.
bool scalar(const char *hex, size_t n, Bytes &out) {
  if (!hex) return false;
  Bytes b;
  if (!hexBytes(hex, b)) return false;
  // Skips zeros only while the value is too long, so lead cannot pass the end of b. With n = 32,
  // 33 bytes starting with 00 give lead = 1 and fit; 33 bytes starting with 01 stay too long and
  // are refused.
  size_t lead = 0;
  while (b.size() - lead > n && b[lead] == 0) ++lead;
  if (b.size() - lead > n) return false;
  // Left-pads to n bytes: for n = 32, a 31-byte value gets 32 - 31 = 1 zero in front, which keeps
  // its big-endian value unchanged.
  out.assign(n - (b.size() - lead), 0);
  out.insert(out.end(), b.begin() + static_cast<long>(lead), b.end());
  return true;
}
}  // namespace

extern "C" {

// Answers two kinds of group, p and q generation or g generation. The group callback stores pq, L
// and N in locals that the test callback captures by reference, so it has to run before the tests
// of its group.
int32_t dsa_pqg_test(const char *inPath, const char *outPath, int) {
  bool pq = false;
  int L = 0, N = 0;
  FrameLayout layout;
  layout.vsKeys = {"vsId", "algorithm", "mode", "revision"};
  return runAcvp(
      inPath, outPath, layout, nullptr,
      [&](cJSON *g, cJSON *, int) -> int32_t {
        bool hasPq = cJSON_GetObjectItemCaseSensitive(g, "pqMode") != nullptr;
        bool hasG = cJSON_GetObjectItemCaseSensitive(g, "gMode") != nullptr;
        if (!hasPq && !hasG) return stop("Missing mode type object.\n");
        // A group carrying both pqMode and gMode is treated as p and q generation.
        pq = hasPq;
        printf("pgGen is %d, gGen is %d\n", pq ? 1 : 0, pq ? 0 : 1);
        if (!jint(g, "l", L)) return stop("Missing `l' in input JSON\n");
        printf("Lval is %d\n", L);
        if (!jint(g, "n", N)) return stop("Missing `n' in input JSON\n");
        printf("Nval is %d\n", N);
        const char *ha = jstr(g, "hashAlg");
        if (!ha) return stop("Missing `hashAlg' in input JSON\n");
        // Generation uses the digest tied to N; only groups that name it are answered.
        if (strcmp(ha, "SHA2-256") != 0 || N != 256) return stop("Unknown message digest algorithm `%s'\n", ha);
        printf("SHAval is %d\n", 256);
        return 0;
      },
      [&](cJSON *c, cJSON *oc, int, int) -> int32_t {
        if (pq) {
          BigNum p, q;
          Bytes seed;
          int counter = 0;
          if (int32_t s = kc::dsaGeneratePQ(L, N, p, q, seed, counter)) return s;
          printf("counter=%d\r\n", counter);
          if (int32_t s = addStr(oc, "p", hexLower(p.bytes()))) return s;
          if (int32_t s = addStr(oc, "q", hexLower(q.bytes()))) return s;
          // Fixes the reported seed at 32 bytes, or 64 hex digits: a shorter one gets zeros at its
          // end, a longer one is cut.
          seed.resize(32, 0);
          if (int32_t s = addStr(oc, "domainSeed", hexLower(seed))) return s;
          return addInt(oc, "counter", counter);
        }
        Bytes pb, qb;
        // Returning 0 leaves this case without a g but lets the run go on to the next.
        if (!jhex(c, "p", pb) || !jhex(c, "q", qb)) return 0;  // nothing to derive g from
        BigNum g;
        // g depends only on the p and q of the test case; the group's L and N are not passed on.
        if (int32_t s = kc::dsaGenerateG(BigNum(pb), BigNum(qb), g)) return s;
        return addStr(oc, "g", hexLower(g.bytes()));
      });
}

int32_t dsa_keypair_test(const char *inPath, const char *outPath, int) {
  // One fixed domain serves the whole run. The groups publish its p, q and g and the key pairs are
  // made from the same object, so the y values match the parameters written out.
  kc::DsaDomain dom = kc::rfc5114Group23();
  FrameLayout layout;
  return runAcvp(
      inPath, outPath, layout, nullptr,
      [&](cJSON *g, cJSON *og, int) -> int32_t {
        int L = 0, N = 0;
        if (!jint(g, "l", L)) return stop("Missing `l' in input JSON\n");
        printf("Lval is %d\n", L);
        if (!jint(g, "n", N)) return stop("Missing `n' in input JSON\n");
        printf("Nval is %d\n", N);
        // The domain has a 2048-bit p and a 256-bit q, so a group asking for other sizes cannot be
        // answered with it.
        if (L != 2048 || N != 256) return stop("Unsupported L %d and N %d\n", L, N);
        if (int32_t s = addStr(og, "p", hexLower(dom.p.bytes()))) return s;
        if (int32_t s = addStr(og, "q", hexLower(dom.q.bytes()))) return s;
        return addStr(og, "g", hexLower(dom.g.bytes()));
      },
      [&](cJSON *, cJSON *oc, int, int) -> int32_t {
        // Each test case gets a fresh key pair; nothing is kept between cases.
        BigNum x, y;
        if (int32_t s = kc::dsaKeyPair(dom, x, y)) return s;
        if (int32_t s = addStr(oc, "x", hexLower(x.bytes()))) return s;
        return addStr(oc, "y", hexLower(y.bytes()));
      });
}

// Walks a text request file in which a [mod = ...] line sets L and N and a later "N =" line asks
// for that many key pairs. Comment and [mod lines are echoed, the "N =" line is replaced by its
// answers, and other lines are dropped.
int32_t dsa_keypair_test_legacy(const char *inPath, const char *outPath, int) {
  TextFiles f;
  if (int32_t s = f.open(inPath, outPath)) return s;
  int L = 0, N = 0;
  static char line[1024];
  while (fgets(line, sizeof line, f.in)) {
    if (isCommentLine(line)) {
      fputs(line, f.out);
    } else if (startsWith(line, "[mod = ")) {
      // Both numbers must be read: "[mod = L=2048, N=256]" gives 2, while a line lacking N gives 1
      // and stops the run.
      if (sscanf(line, "[mod = L=%d, N=%d]", &L, &N) != 2) return kHarnessError;
      fputs(line, f.out);
    } else if (startsWith(line, "N =")) {
      int count = 0;
      // sscanf counts conversions, so "N = 10" returns 1 even without the closing bracket. The
      // limit of 10000 bounds the work one line can ask for.
      if (sscanf(line, "N = %d]", &count) != 1 || count < 0 || count > 10000) return kHarnessError;
      // L and N start at 0, so a count line that comes before any [mod line is refused here.
      if (L != 2048 || N != 256) return kHarnessError;
      BigNum p = kc::rfc3526Group14Prime(), g(2ul), q;  // no subgroup order: x below p - 1
      // The parameters are written once per count line, ahead of its pairs: "N = 2" gives one P
      // and G, then two X and Y pairs.
      fprintf(f.out, "P = %s\r\nG = %s\r\n", hexLower(p.bytes()).c_str(), hexLower(g.bytes()).c_str());
      for (int i = 0; i < count; ++i) {
        uint8_t xb[48];
        if (int32_t s = kc::randomBytes(xb, sizeof xb)) return s;
        // x has at most 48 * 8 = 384 bits, far below the 2048-bit p, so it needs no reduction; y
        // is then 2^x mod p.
        BigNum x(Bytes(xb, xb + 48)), y = kc::modExp(g, x, p);
        fprintf(f.out, "X = %s\r\nY = %s\r\n", hexLower(x.bytes()).c_str(), hexLower(y.bytes()).c_str());
      }
    }
  }
  return 0;
}

static FrameLayout ecdsaLayout() {
  FrameLayout layout;
  layout.vsKeys = {"vsId", "algorithm", "mode", "revision"};
  layout.revisionMissing = "revision missing in JSON\n";
  return layout;
}

// The caller supplies the text for a missing curve because the tests word it differently; it goes
// through "%s" so that it is never read as a format string.
static int32_t readCurve(cJSON *g, kc::Curve &c, const char *missing) {
  const char *cv = jstr(g, "curve");
  if (!cv) return stop("%s", missing);
  if (!curveByName(cv, c)) return stop("Unknown curve_type->valuestring `%s'\n", cv);
  return 0;
}

static int32_t readHash(cJSON *g, kc::Hash &h) {
  const char *ha = jstr(g, "hashAlg");
  if (!ha) return stop("Missing `hash_type' in input JSON\n");
  // hashByName reports an unknown name as Hash::None, which must be stopped here before h reaches
  // a digest call.
  h = hashByName(ha);
  if (h == kc::Hash::None) return stop("Unknown hashAlg `%s'\n", ha);
  printf("shaLength is %d\n", static_cast<int>(kc::hashLen(h)));
  return 0;
}

// The curve is set per group and the key per test case, so each answer carries its own d, qx and
// qy.
int32_t ecdsa_keypair_test(const char *inPath, const char *outPath) {
  kc::Curve curve = kc::Curve::P256;
  return runAcvp(
      inPath, outPath, ecdsaLayout(), nullptr,
      [&](cJSON *g, cJSON *, int) { return readCurve(g, curve, "Missing `curve_type' in input JSON\n"); },
      [&](cJSON *, cJSON *oc, int, int) -> int32_t {
        kc::EcKey key;
        if (int32_t s = kc::ecGenerate(curve, key)) return s;
        if (int32_t s = addStr(oc, "d", hexLower(key.d))) return s;
        if (int32_t s = addStr(oc, "qx", hexLower(key.qx))) return s;
        return addStr(oc, "qy", hexLower(key.qy));
      });
}

int32_t ecdsa_pkv_test(const char *inPath, const char *outPath) {
  kc::Curve curve = kc::Curve::P256;
  return runAcvp(
      inPath, outPath, ecdsaLayout(), nullptr,
      [&](cJSON *g, cJSON *, int) { return readCurve(g, curve, "Missing `curve' in input JSON\n"); },
      [&](cJSON *c, cJSON *oc, int, int) -> int32_t {
        size_t n = kc::curveFieldLen(curve);
        const char *qy = jstr(c, "qy");
        if (!qy) return 0;  // no verdict without both coordinates
        Bytes x, y;
        bool ok = true;
        // A missing qx arrives as null and fails here, so the case is answered with testPassed
        // false, whereas a missing qy above gives no answer.
        if (!coordinate(jstr(c, "qx"), n, x)) {
          printf("ERROR: Qx should be half of public key\r\n");
          ok = false;
        }
        if (ok && !coordinate(qy, n, y)) ok = false;
        if (ok) {
          int32_t s = kc::ecCheckPoint(curve, x, y);
          // Negative means the check itself could not be done and ends the run; zero is a valid
          // point and a positive value an invalid one, which becomes the verdict.
          if (s < 0) return s;
          ok = s == 0;
        }
        return addBool(oc, "testPassed", ok);
      });
}

int32_t ecdsa_siggen_test(const char *inPath, const char *outPath) {
  kc::Curve curve = kc::Curve::P256;
  kc::Hash h = kc::Hash::None;
  // Lives outside both callbacks because one key signs for a whole group: the group callback
  // creates it and publishes qx and qy, and the test cases sign with it.
  kc::EcKey key;
  return runAcvp(
      inPath, outPath, ecdsaLayout(), nullptr,
      [&](cJSON *g, cJSON *og, int) -> int32_t {
        if (int32_t s = readHash(g, h)) return s;
        if (int32_t s = readCurve(g, curve, "Missing `curve_type' in input JSON\n")) return s;
        // Needs the curve just read; generating earlier would use the previous group's curve.
        if (int32_t s = kc::ecGenerate(curve, key)) return s;
        if (int32_t s = addStr(og, "qx", hexLower(key.qx))) return s;
        return addStr(og, "qy", hexLower(key.qy));
      },
      [&](cJSON *c, cJSON *oc, int tcId, int tgId) -> int32_t {
        Bytes msg, dg, r, s;
        if (!jhex(c, "message", msg)) return stop("Missing message in test case %d in test group %d\n", tcId, tgId);
        printf("msglen is %d\n", static_cast<int>(msg.size()));
        if (int32_t st = kc::digest(h, msg.data(), msg.size(), dg)) return st;
        // The signature is made over the digest dg, not the message, so h must be the hash named
        // by the group.
        if (int32_t st = kc::ecdsaSign(curve, key, dg, r, s)) return st;
        if (int32_t st = addStr(oc, "r", hexLower(r))) return st;
        return addStr(oc, "s", hexLower(s));
      });
}

int32_t ecdsa_sigver_test(const char *inPath, const char *outPath) {
  kc::Curve curve = kc::Curve::P256;
  kc::Hash h = kc::Hash::None;
  return runAcvp(
      inPath, outPath, ecdsaLayout(), nullptr,
      [&](cJSON *g, cJSON *, int) -> int32_t {
        if (int32_t s = readHash(g, h)) return s;
        return readCurve(g, curve, "Missing `curve_type' in input JSON\n");
      },
      [&](cJSON *c, cJSON *oc, int tcId, int tgId) -> int32_t {
        size_t n = kc::curveFieldLen(curve);
        Bytes msg, dg, x, y, r, s;
        if (!jhex(c, "message", msg)) return stop("Missing message in test case %d in test group %d\n", tcId, tgId);
        printf("msglen is %d\n", static_cast<int>(msg.size()));
        if (!jstr(c, "s")) return 0;  // no verdict without s
        if (int32_t st = kc::digest(h, msg.data(), msg.size(), dg)) return st;
        // Malformed coordinates make the verdict false instead of stopping the run, since a bad
        // key is a possible test input.
        bool ok = coordinate(jstr(c, "qx"), n, x) && coordinate(jstr(c, "qy"), n, y);
        if (!ok) printf("ERROR: did not set Qx and Qy \r\n");
        const char *rh = jstr(c, "r");
        // The && chain stops at the first failure, so r and s are decoded only once the key has
        // parsed. scalar brings both to n bytes, 32 for P-256 and 48 for P-384.
        ok = ok && rh && scalar(rh, n, r) && scalar(jstr(c, "s"), n, s);
        if (ok) {
          int32_t v = kc::ecdsaVerify(curve, x, y, dg, r, s);
          // As in ecdsa_pkv_test, only a negative value is an error; a signature that does not
          // verify is a normal false verdict.
          if (v < 0) return v;
          ok = v == 0;
        }
        return addBool(oc, "testPassed", ok);
      });
}
}
