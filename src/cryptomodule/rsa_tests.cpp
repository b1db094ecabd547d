// RSA family: ACVP sigGen, sigVer, keyGen and the signature primitive; CAVS component and
// RSASP1 text files.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cryptomodule/harness.h"
#include "cryptomodule/qvcrypto.h"
#include "kit/acvp/rsa_fips.h"

using namespace kova::cryptomodule;
namespace kc = kova::acvp;
using kc::BigNum;

namespace {

// Upper limit in bits, inclusive, for a modulus size named in the input: 4096 passes and 4097 ends
// the run. Where a handler also has a lower limit, that limit stands beside its own check.
constexpr int kMaxModulus = 4096;

// Folds two cases into None: a name that gives no hash, and a hash that has no DigestInfo prefix.
// The signing and verifying handlers put that prefix in front of the digest, so they need to test
// for None and nothing else.
kc::Hash rsaHash(const char *name) {
  kc::Hash h = hashByName(name);
  return kc::digestInfoPrefix(h).empty() ? kc::Hash::None : h;
}

// Takes lcm(p-1, q-1) as the product divided by the gcd; d is the inverse of e under this modulus.
// With p = 11 and q = 17 it gives 160 / 2 = 80, so e = 3 yields d = 27. The plain product 160
// would yield 107, which also decrypts but is a different answer in the output.
BigNum lcmMinusOne(const BigNum &p, const BigNum &q) {
  BigNum one(1ul), p1 = kc::sub(p, one), q1 = kc::sub(q, one);
  return kc::div(kc::mul(p1, q1), kc::gcd(p1, q1));
}

// Leaves `out` untouched when the field cannot be read, so callers must test the result before
// they use the number.
bool hexNum(const cJSON *obj, const char *name, BigNum &out) {
  Bytes b;
  if (!jhex(obj, name, b)) return false;
  out = BigNum(b);
  return true;
}

}  // namespace

extern "C" {

// The group callback fills `key` and `h`, and the case callback reads them through the same
// captures. The signatures of a group therefore belong to the n and e written for that group, and
// the cases depend on the group having been handled first.
int32_t rsa_siggen_test(const char *inPath, const char *outPath) {
  kc::RsaKey key;
  kc::Hash h = kc::Hash::None;
  FrameLayout layout;
  layout.vsKeys = {"vsId", "algorithm", "mode", "revision"};
  return runAcvp(
      inPath, outPath, layout, nullptr,
      [&](cJSON *g, cJSON *og, int tgId) -> int32_t {
        int modulo = 0;
        if (!jint(g, "modulo", modulo)) return stop("Missing modulo in test group id %d\n", tgId);
        const char *ha = jstr(g, "hashAlg");
        if (!ha) return stop("Missing `hashAlg' in input JSON\n");
        h = rsaHash(ha);
        if (h == kc::Hash::None) return stop("ERROR: Unable to find hashAlg type");
        if (!jstr(g, "testType")) return stop("Missing `testType' in input JSON\n");
        // Both ends are checked here because this size drives key generation below, not just a
        // comparison with data from the file.
        if (modulo < 1024 || modulo > kMaxModulus) return stop("ERROR: modulus greater than test maximum\r\n");
        // Generation waits until the group's fields have passed their checks, so a malformed group
        // ends the run before this slow step. The new key replaces the one from the previous
        // group.
        if (int32_t s = kc::rsaGenerate(modulo, key)) {
          printf("\nAPI - RSA_generateKey - Failed");
          return s;
        }
        if (int32_t s = addStr(og, "n", hexLower(key.n.bytes()))) return s;
        return addStr(og, "e", hexLower(key.e.bytes()));
      },
      [&](cJSON *c, cJSON *oc, int tcId, int tgId) -> int32_t {
        Bytes msg, dg, sig, back;
        if (!jhex(c, "message", msg)) return stop("Missing msg in test case %d in test group %d\n", tcId, tgId);
        if (int32_t s = kc::digest(h, msg.data(), msg.size(), dg)) return s;
        // The signed block is the DigestInfo prefix followed by the digest, which tells the
        // verifier which hash was used. For SHA-256 that is 19 + 32 = 51 bytes.
        Bytes data = kc::digestInfoPrefix(h);
        data.insert(data.end(), dg.begin(), dg.end());
        if (int32_t s = kc::rsaSignRaw(key, data, sig)) {
          printf("ERROR: RSA_HashSign failed");
          return s;
        }
        // The signature is opened again with the public half and must give back exactly the block
        // that went in, so a bad private-key operation stops the run instead of reaching the
        // answer file.
        if (kc::rsaRecover(key.n, key.e, sig, back) != 0 || back != data)
          return stop("ERROR: RSA_verifySig failed");
        return addStr(oc, "signature", hexLower(sig));
      });
}

// Nothing is generated here: the group supplies n, e and the hash, and each case is judged against
// them. A signature that does not verify is an ordinary answer, while a missing field or an
// unknown hash ends the run.
int32_t rsa_sigver_test(const char *inPath, const char *outPath) {
  BigNum n, e;
  kc::Hash h = kc::Hash::None;
  FrameLayout layout;
  layout.vsKeys = {"revision", "vsId", "algorithm", "mode"};
  return runAcvp(
      inPath, outPath, layout, nullptr,
      [&](cJSON *g, cJSON *, int tgId) -> int32_t {
        int modulo = 0;
        if (!jint(g, "modulo", modulo)) return stop("Missing modulo in test group %d\n", tgId);
        if (modulo > kMaxModulus) return stop("ERROR: modulus greater than test maximum\r\n");
        if (!hexNum(g, "n", n)) return stop("Missing n in test group %d\n", tgId);
        const char *ha = jstr(g, "hashAlg");
        if (!ha) return stop("Missing `hashAlg' in input JSON\n");
        h = rsaHash(ha);
        if (h == kc::Hash::None) return stop("ERROR: Unable to find hashAlg type");
        if (!hexNum(g, "e", e)) return stop("Missing `exp' in input JSON\n");
        if (!jstr(g, "testType")) return stop("Missing `testType' in input JSON\n");
        return 0;
      },
      [&](cJSON *c, cJSON *oc, int tcId, int tgId) -> int32_t {
        Bytes msg, sig, dg, back;
        if (!jhex(c, "message", msg)) return stop("Missing msg in test case %d in test group %d\n", tcId, tgId);
        if (!jhex(c, "signature", sig)) return stop("Missing signature in test case %d in test group %d\n", tcId, tgId);
        if (int32_t s = kc::digest(h, msg.data(), msg.size(), dg)) return s;
        Bytes want = kc::digestInfoPrefix(h);
        want.insert(want.end(), dg.begin(), dg.end());
        int32_t r = kc::rsaRecover(n, e, sig, back);
        // These two codes are what a malformed or mismatching signature may produce, so they fall
        // through and become testPassed = false. Other nonzero codes say nothing about the
        // signature and must not be recorded as a verdict.
        if (r != 0 && r != kc::kErrBadArg && r != kc::kErrCrypto) return r;  // module refused
        // The order matters: `back` is meaningful only after a zero result, and the sizes must
        // agree before constEq reads want.size() bytes from both buffers.
        bool ok = r == 0 && back.size() == want.size() && kc::constEq(back.data(), want.data(), want.size());
        return addBool(oc, "testPassed", ok);
      });
}

// One handler serves two ACVP modes. The first callback sets `mode` from the vector set, the group
// callback sets `modulo` and, for keyGen, `gdt`, and the case callback branches on them, so the
// three must run in that order.
int32_t rsa_keygen_test(const char *inPath, const char *outPath) {
  int mode = 0;  // 1 signaturePrimitive, 2 keyGen
  bool gdt = false;
  int modulo = 0;
  FrameLayout layout;
  layout.vsKeys = {"vsId", "algorithm", "mode", "revision"};
  return runAcvp(
      inPath, outPath, layout,
      [&](Frame &fr) -> int32_t {
        const char *m = jstr(fr.vectorSet, "mode");
        if (startsWith(m, "signaturePrimitive")) mode = 1;
        else if (startsWith(m, "keyGen")) mode = 2;
        else return stop("Unsupported mode `%s'\n", m ? m : "");
        return 0;
      },
      [&](cJSON *g, cJSON *, int tgId) -> int32_t {
        if (!jint(g, "modulo", modulo)) return stop("Missing modulo in test group %d\n", tgId);
        if (modulo > kMaxModulus) return stop("ERROR: modulus greater than test maximum\r\n");
        if (mode == 2) {
          if (!cJSON_GetObjectItemCaseSensitive(g, "primeTest")) return stop("Missing primeTest in test group %d\n", tgId);
          const char *tt = jstr(g, "testType");
          if (!tt) return stop("Missing `testType' in input JSON\n");
          // Selects between the two keyGen paths below: GDT cases get a freshly generated key,
          // other test types derive the primes from seeds given in the case.
          gdt = startsWith(tt, "GDT");
        }
        return 0;
      },
      [&](cJSON *c, cJSON *oc, int tcId, int tgId) -> int32_t {
        if (mode == 1) {
          BigNum m, n, d;
          if (!hexNum(c, "message", m)) return stop("Missing message field\n");
          if (!hexNum(c, "n", n)) return stop("Missing n field\n");
          if (!hexNum(c, "d", d)) return stop("Missing d field\n");
          if (int32_t s = kc::gate()) return s;
          // An RSA input must lie in 0 to n-1. With n = 33, m = 32 is accepted and m = 33 is
          // answered with testPassed = false and no signature. Zero n is tested first so that n-1
          // is not formed from it.
          if (n.isZero() || m.cmp(kc::sub(n, BigNum(1ul))) > 0) return addBool(oc, "testPassed", false);
          if (int32_t s = addBool(oc, "testPassed", true)) return s;
          return addHex(oc, "signature", kc::modExp(m, d, n).bytes());
        }
        if (gdt) {
          kc::RsaKey key;
          if (int32_t s = kc::rsaGenerate(modulo, key)) {
            printf("\nAPI - RSA_generateKey - Failed");
            return s;
          }
          BigNum d;
          // The reported d is computed here from p and q and does not come from key.d, so both
          // keyGen paths derive it by the same rule.
          if (!kc::modInverse(key.e, lcmMinusOne(key.p, key.q), d)) return stop("ERROR: no inverse\n");
          const struct {
            const char *name;
            const BigNum *v;
          } out[] = {{"n", &key.n}, {"e", &key.e}, {"p", &key.p}, {"q", &key.q}, {"d", &d}};
          for (auto &o : out)
            if (int32_t s = addStr(oc, o.name, hexLower(o.v->bytes()))) return s;
          return 0;
        }
        // The positions carry meaning: 0 and 1 are the starting values for p and q, 2 and 3 lead
        // to the auxiliary primes of p, and 4 and 5 to those of q. The loops below index by these
        // positions, so reordering the names would mix up the two primes.
        static const char *kSeeds[] = {"xP", "xQ", "xP1", "xP2", "xQ1", "xQ2"};
        const char *e = jstr(c, "e");
        if (!e) return stop("Missing e in test case %d in test group %d\n", tcId, tgId);
        BigNum be, seeds[6];
        {
          Bytes b;
          // Empty hex is refused as well as bad hex, since it would otherwise pass as a number
          // without digits.
          if (!hexBytes(e, b) || b.empty()) return stop("makevlong failed\nERROR: failed rsa_keygen setting e\n");
          be = BigNum(b);
        }
        for (int i = 0; i < 6; ++i) {
          Bytes b;
          const char *v = jstr(c, kSeeds[i]);
          if (!v) return stop("Missing %s in test case %d in test group %d\n", kSeeds[i], tcId, tgId);
          if (!hexBytes(v, b) || b.empty()) return stop("makevlong failed\nERROR: failed rsa_keygen setting %s\n", kSeeds[i]);
          seeds[i] = BigNum(b);
        }
        // Inputs are echoed as the original text rather than re-encoded from the number, which
        // keeps their letter case and leading zeros.
        if (int32_t s = addStr(oc, "e", e)) return s;
        cJSON *bl = cJSON_GetObjectItem(c, "bitlens");
        cJSON *outBl = cJSON_CreateArray();
        // Until put_object succeeds the array belongs to this function and has to be deleted here.
        // Afterwards it is part of `oc`, so later error returns leave it alone.
        if (!outBl || put_object("bitlens", outBl, oc)) {
          cJSON_Delete(outBl);
          return stop("Unable to allocate bitlens output for JSON\n");
        }
        cJSON *it = nullptr;
        // A missing or non-array bitlens is not an error; the answer then carries an empty array.
        if (cJSON_IsArray(bl))
          cJSON_ArrayForEach(it, bl) if (put_integer("", it->valueint, outBl)) return stop("Unable to allocate bitlens output for JSON\n");
        for (int i = 0; i < 6; ++i)
          if (int32_t s = addStr(oc, kSeeds[i], jstr(c, kSeeds[i]))) return s;
        BigNum aux[4], p, q;
        // seeds[2 + i] maps xP1, xP2, xQ1, xQ2 to aux[0] to aux[3], so p is built from aux[0] and
        // aux[1], and q from aux[2] and aux[3].
        for (int i = 0; i < 4; ++i)
          if (int32_t s = kc::incrementalPrimeFind(seeds[2 + i], aux[i])) return s;
        if (kc::rsaPrimeFromAux(be, seeds[0], aux[0], aux[1], p))
          return stop("ERROR: unable to generate p correctly\n");
        if (kc::rsaPrimeFromAux(be, seeds[1], aux[2], aux[3], q))
          return stop("ERROR: unable to generate q correctly\n");
        BigNum n = kc::mul(p, q), d;
        if (!kc::modInverse(be, lcmMinusOne(p, q), d)) return stop("ERROR: no inverse\n");
        if (int32_t s = addStr(oc, "p", hexLower(p.bytes()))) return s;
        if (int32_t s = addStr(oc, "q", hexLower(q.bytes()))) return s;
        if (int32_t s = addStr(oc, "n", hexLower(n.bytes()))) return s;
        return addStr(oc, "d", hexLower(d.bytes()));
      });
}

// Copies a section line to the answer; a "[mod = N]" one sets `bits`.
static int32_t readSection(const char *line, FILE *out, int &bits) {
  // The line is copied before it is checked, so a rejected section still shows in the answer file,
  // followed by its error text.
  fputs(line, out);
  if (!startsWith(line, "[mod")) return 0;
  if (sscanf(line, "[mod = %d]", &bits) != 1) return kHarnessError;
  // `bits` has already been overwritten at this point, so callers must stop on the error and not
  // go on with the rejected value.
  if (bits > kMaxModulus || bits < 512) {
    fputs("ERROR: modulus greater than test maximum\r\n", out);
    return kHarnessError;
  }
  return 0;
}

// Works through the text file as a stream: a section makes a key and prints n and e, and each Msg
// line after it is answered with an S line under that key. Other recognised lines are copied
// through, and lines of no known kind are dropped.
int32_t rsa_siggen_comp_test(const char *inPath, const char *outPath) {
  TextFiles f;
  if (int32_t s = f.open(inPath, outPath)) return s;
  kc::RsaKey key;
  bool haveKey = false;
  int bits = 0;
  int32_t status = 0;
  static char line[1024];
  while (fgets(line, sizeof line, f.in)) {
    if (isCommentLine(line)) {
      fputs(line, f.out);
    } else if (line[0] == '[') {
      if (int32_t s = readSection(line, f.out, bits)) return s;
      // A section that comes before the first modulus has no size to generate from. Once `bits` is
      // set it stays set, so each later section line produces a new key.
      if (bits == 0) continue;
      if ((status = kc::rsaGenerate(bits, key))) {
        printf("\nAPI - RSA_generateKey - Failed");
        return status;
      }
      haveKey = true;
      fprintf(f.out, "\nn = %s\ne = %s\n", hexLower(key.n.bytes()).c_str(), hexLower(key.e.bytes()).c_str());
    } else if (startsWith(line, "COUNT")) {
      fputs(line, f.out);
    } else if (startsWith(line, "SHAAlg")) {
      const char *v = valueAfter(line, "SHAAlg");
      // The name is checked and copied but does not affect the result: Msg is used directly as the
      // number to exponentiate, with no hashing in this function.
      if (!startsWith(v, "SHA1") && !startsWith(v, "SHA256") && !startsWith(v, "SHA384") && !startsWith(v, "SHA512")) {
        fputs("ERROR: Unable to find SHAAlg type", f.out);
        return kHarnessError;
      }
      fputs(line, f.out);
    } else if (startsWith(line, "Msg")) {
      if (!haveKey) return stop("Msg before the first section\n");
      fputs(line, f.out);
      BigNum m(hexPrefix(valueAfter(line, "Msg")));
      if ((status = kc::gate())) return status;
      // S = m^d mod n by the CRT, as the raw private-key operation
      BigNum s1 = kc::modExp(m, key.dP, key.p), s2 = kc::modExp(m, key.dQ, key.q);
      // Joins the two half-size results by Garner's formula. With p = 11, q = 3, d = 7 and m = 2:
      // s1 = 7, s2 = 2, qInv = 4, hq = 4 * 5 mod 11 = 9, and S = 2 + 3 * 9 = 29, which equals 2^7
      // mod 33.
      BigNum hq = kc::mod(kc::mul(key.qInv, kc::sub(s1, s2)), key.p);
      BigNum S = kc::add(s2, kc::mul(key.q, hq));
      fprintf(f.out, "S = %s\n", hexLower(S.bytes()).c_str());
    }
  }
  return status;
}

// Collects d, n and EM as their lines arrive, and the EM line triggers the calculation. d and n
// keep their values until replaced, so several EM lines can share one key.
int32_t rsa_sp1_test(const char *inPath, const char *outPath) {
  TextFiles f;
  if (int32_t s = f.open(inPath, outPath)) return s;
  Bytes d, n, em;
  int bits = 0;
  static char line[1024];
  while (fgets(line, sizeof line, f.in)) {
    if (isCommentLine(line)) {
      fputs(line, f.out);
    } else if (line[0] == '[') {
      if (int32_t s = readSection(line, f.out, bits)) return s;
    } else if (startsWith(line, "COUNT")) {
      fputs(line, f.out);
    } else if (line[0] == 'd' || line[0] == 'n' || startsWith(line, "EM")) {
      fputs(line, f.out);
      const char *kw = line[0] == 'E' ? "EM" : line[0] == 'd' ? "d" : "n";
      Bytes v = hexPrefix(valueAfter(line, kw));
      if (v.empty() || v.size() > 1024) {
        fprintf(f.out, "ERROR: failed rsa_keygen setting %s\n", kw);
        return kHarnessError;
      }
      (line[0] == 'E' ? em : line[0] == 'd' ? d : n) = v;
      // Storing d or n ends the step here. An EM that arrives before both are known is stored too,
      // but gets no S line.
      if (line[0] != 'E' || d.empty() || n.empty()) continue;
      if (int32_t s = kc::gate()) return s;
      BigNum bn(n), be(em);
      // A representative above n-1 is out of range for RSA, and the expected answer is the word
      // FAIL. The loop then carries on with the next line.
      if (be.cmp(kc::sub(bn, BigNum(1ul))) > 0) {
        fputs("S = FAIL\n", f.out);
      } else {
        BigNum S = kc::modExp(be, BigNum(d), bn);
        // Zero is given one explicit byte so that it prints as "00" whatever bytes() returns for
        // it.
        Bytes sb = S.isZero() ? Bytes{0} : S.bytes();
        fprintf(f.out, "S = %s\n", hexLower(sb).c_str());
      }
    }
  }
  return 0;
}
}

#include "kit/crypto/rsa.h"

extern "C" {

// Pairwise-consistency check of a kit RSA key: a fixed text signed with the private key must
// come back unchanged through the public key.
int32_t myRSA_generateKey_FIPS_consistancy_test(RSAKey *key) {
  static const ubyte kMsg[] = "Kova RSA check!";  // 15 characters
  // One less than the size of kMsg, because the string's terminating zero is not part of the
  // signed text.
  const ubyte4 msgLen = 15;
  printf("Starting myRSA_generateKey_FIPS_consistancy_test !!\n");
  sbyte4 k = 0;
  int32_t status = RSA_getCipherTextLength(key, &k);
  if (status < 0 || k <= 0) {
    printf("RSA_getCipherTextLength Failed !!\n");
    if (status == 0) status = kHarnessError;
  }
  std::vector<ubyte> sig, plain;
  if (status >= 0) {
    // Both buffers have the full modulus length: the signature fills k bytes, and the text
    // recovered from it cannot be longer.
    sig.assign(static_cast<size_t>(k), 0);
    plain.assign(static_cast<size_t>(k), 0);
    status = RSA_signMessage(key, kMsg, msgLen, sig.data(), nullptr);
    if (status < 0) printf("RSA_signMessage Failed !!\n");
  }
  ubyte4 outLen = 0;
  if (status >= 0) {
    status = RSA_verifySignature(key, sig.data(), plain.data(), &outLen, nullptr);
    if (status < 0) printf("RSA_verifySignature  Failed !!\n");
  }
  if (status >= 0) {
    // The length is compared first, so that a short recovery is not mistaken for a match on
    // leftover buffer contents. Both mismatches share one code, which keeps them apart from errors
    // returned by the RSA calls.
    if (outLen != msgLen) {
      printf("Failed .. msgLen != msgLenRet !!\n");
      status = -16506;
    } else if (memcmp(plain.data(), kMsg, msgLen) != 0) {
      printf("Failed .. 0 != cmpRes!!\n");
      status = -16506;
    } else {
      printf("myRSA_generateKey_FIPS_consistancy_test: GOOD Signature Verify!\n");
      status = 0;
    }
  }
  if (status == -16506) printf("myRSA_generateKey_FIPS_consistancy_test: FAILED !!\n");
  else if (status != 0) printf("myRSA_generateKey_FIPS_consistancy_test: Failed !! = %d\n", status);
  else printf("myRSA_generateKey_FIPS_consistancy_test: PASSED !!\n");
  return status;
}
}
