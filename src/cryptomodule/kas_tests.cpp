// Key agreement over finite fields and elliptic curves: shared-secret digests and the
// SP 800-56A concatenation derivation with an HMAC tag, no key confirmation.
#include <cstring>
#include <string>

#include "cryptomodule/harness.h"
#include "cryptomodule/qvcrypto.h"

using namespace kova::cryptomodule;
namespace kc = kova::acvp;
using kc::BigNum;

extern "C" {
// These flags belong to the process, not to one run: setFlags writes them in the group step and
// the steps after it read them. The finite-field and curve tests have a pair each, so one does not
// disturb the other.
int kas_dh_is_init = 1;
int kas_dh_is_verify = 0;
int kas_ecdh_is_init = 1;
int kas_ecdh_is_verify = 0;
}

namespace {

// Five bytes; the 40 written as idIutLen in addAftAnswer is this length in bits, so the two must
// change together.
const Bytes kIutId = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
const Bytes kCavsId = {0x43, 0x41, 0x56, 0x53, 0x69, 0x64};  // "CAVSid"
const char kMacText[] = "Standard Test Message";
// Counted in bytes. Both case steps treat a longer nonce like a missing one and stop the run.
constexpr size_t kMaxNonce = 43;

FrameLayout kasLayout() {
  // addTcId is off because the answers put tcId in different places: after the public value in an
  // AFT case, before testPassed in a VAL case, and nowhere in a skipped one.
  FrameLayout layout;
  layout.vsKeys = {"vsId", "algorithm", "revision"};
  layout.isSampleBeforeRevision = true;
  layout.traceIsSample = false;
  layout.addTcId = false;
  layout.revisionMissing = "revision missing in JSON\n";
  return layout;
}

// A VAL group sets only isVerify; isInit keeps its old value, which the VAL path does not read.
// When no branch matches, for example an AFT group with another role, both flags stay as they
// were.
void setFlags(const char *testType, const char *role, int &isInit, int &isVerify) {
  if (startsWith(testType, "VAL")) {
    isVerify = 1;
  } else if (startsWith(testType, "AFT") && startsWith(role, "initiator")) {
    isInit = 1, isVerify = 0;
  } else if (startsWith(testType, "AFT") && startsWith(role, "responder")) {
    isInit = 0, isVerify = 0;
  }
}

// OtherInfo built for AFT cases: identifiers in role order, then the digest of Z, cut to
// len bytes; zero-filled when the concatenation is shorter.
Bytes buildOtherInfo(bool init, const Bytes &zDigest, size_t len) {
  // The two identifiers take 5 + 6 = 11 bytes. With len 30, 19 digest bytes follow; with len 47
  // and a 32-byte digest, the 43 bytes are followed by 4 zeros. Swapping the role swaps the
  // identifiers and so changes the tag.
  Bytes oi = init ? kIutId : kCavsId;
  const Bytes &second = init ? kCavsId : kIutId;
  oi.insert(oi.end(), second.begin(), second.end());
  oi.insert(oi.end(), zDigest.begin(), zDigest.end());
  oi.resize(len, 0);
  return oi;
}

// SP 800-56A single-step KDF: H(counter | Z | OtherInfo) blocks, MacKey = first keyLen bits;
// tag = HMAC(MacKey, "Standard Test Message" | nonce) cut to tagLen bytes.
int32_t kasTag(kc::Hash h, const Bytes &z, const Bytes &oi, int keyLenBits, const Bytes &nonce,
               size_t tagLen, Bytes &tag) {
  // Rounds up to whole bytes: 129 bits need 17. The spare bits of the last byte are cleared
  // further down.
  size_t keyLen = static_cast<size_t>((keyLenBits + 7) / 8);
  // A tagLen above the digest length must not get through, because the resize at the end would
  // fill the tag up with zero bytes.
  if (keyLen == 0 || tagLen == 0 || tagLen > kc::hashLen(h)) return kc::kErrBadArg;
  Bytes dkm;
  for (uint32_t counter = 1; dkm.size() < keyLen; ++counter) {
    // The counter goes in as four bytes, highest first, and starts at 1. With SHA2-256 a 512-bit
    // key takes two rounds, whose inputs differ only in these bytes.
    Bytes in = {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8), uint8_t(counter)};
    in.insert(in.end(), z.begin(), z.end());
    in.insert(in.end(), oi.begin(), oi.end());
    Bytes block;
    if (int32_t s = kc::digest(h, in.data(), in.size(), block)) return s;
    dkm.insert(dkm.end(), block.begin(), block.end());
  }
  dkm.resize(keyLen);
  // Keeps the leading bits of a partial last byte: for 129 bits the mask is 0xff << 7, cut to
  // 0x80, so one bit remains. For whole bytes the step is skipped.
  if (keyLenBits % 8) dkm.back() &= static_cast<uint8_t>(0xff << (8 - keyLenBits % 8));
  // The - 1 leaves out the terminating zero, so exactly the 21 characters of the text are
  // authenticated ahead of the nonce.
  Bytes data(kMacText, kMacText + sizeof kMacText - 1);
  data.insert(data.end(), nonce.begin(), nonce.end());
  if (int32_t s = kc::hmac(h, dkm.data(), dkm.size(), data.data(), data.size(), tag)) return s;
  tag.resize(tagLen);
  return 0;
}

// What the group step learns and the case step uses. One instance serves the whole file, so each
// group has to overwrite what its cases read. keyLen and macLen are in bits; with aft and val both
// false the cases are skipped.
struct KasGroup {
  bool aft = false, val = false;
  kc::Hash h = kc::Hash::None;
  int keyLen = 0, macLen = 0;
};

// The field name is a parameter because the groups differ: "hashFunctionZ" for the plain digest
// form, "hashAlg" for the form with a MAC.
int32_t readKasHash(cJSON *g, const char *field, kc::Hash &h) {
  const char *ha = jstr(g, field);
  if (!ha) return stop("Missing `%s' in input JSON\n", field);
  h = hashByName(ha);
  if (h == kc::Hash::None) return stop("Unknown hashAlg `%s'\n", ha);
  return 0;
}

// Call this after readKasHash, because the limit on macLen depends on the hash already stored in
// kg.
int32_t readMacFields(cJSON *g, KasGroup &kg) {
  if (!jint(g, "keyLen", kg.keyLen)) return stop("Missing `keyLen' in input JSON\n");
  if (!jint(g, "macLen", kg.macLen)) return stop("Missing `macLen' in input JSON\n");
  // The member only has to be present: jstr gives null for a value that is not a string, and the
  // second lookup then accepts it.
  if (!jstr(g, "kdfType") && !cJSON_GetObjectItemCaseSensitive(g, "kdfType"))
    return stop("Missing `kdfType' in input JSON\n");
  // The ceiling of 4096 bits bounds the work per case: kasTag derives at most 512 bytes, which is
  // 26 rounds with SHA-1.
  if (kg.keyLen <= 0 || kg.keyLen > 4096) return stop("Unsupported keyLen %d\n", kg.keyLen);
  if (kg.macLen <= 0 || kg.macLen % 8 || static_cast<size_t>(kg.macLen / 8) > kc::hashLen(kg.h))
    return stop("Unsupported macLen %d\n", kg.macLen);
  return 0;
}

// FFC domain of a group; q empty for the safe-prime group.
struct Ffc {
  BigNum p, q, g;
};

// Bad hex counts as a missing member, and out is then left as it was.
bool loadNum(const cJSON *obj, const char *name, BigNum &out) {
  Bytes b;
  if (!jhex(obj, name, b)) return false;
  out = BigNum(b);
  return true;
}

// An AFT case's answer once the IUT's public value is in: tcId, then the digest of Z, or with a
// MAC our identifier, the OtherInfo of oiLen bytes and the tag.
int32_t addAftAnswer(cJSON *oc, int tcId, const KasGroup &kg, bool withMac, bool isInit, const Bytes &z,
                     const Bytes &zDigest, const Bytes &nonce, size_t oiLen) {
  // The order of these calls is the order of the members in the answer, and the caller has already
  // added the public value.
  if (int32_t s = addInt(oc, "tcId", tcId)) return s;
  if (!withMac) return addHex(oc, "hashZ", zDigest);
  // The OtherInfo contains the digest of Z, so it can be built only after the exchange. It is
  // written to the answer as well, so that the other side can recompute the tag.
  Bytes oi = buildOtherInfo(isInit, zDigest, oiLen), tag;
  if (int32_t s = kasTag(kg.h, z, oi, kg.keyLen, nonce, static_cast<size_t>(kg.macLen / 8), tag)) return s;
  if (int32_t s = addInt(oc, "idIutLen", 40)) return s;
  if (int32_t s = addHex(oc, "idIut", kIutId)) return s;
  // Lengths are reported in bits: 30 bytes become 240 and 47 become 376.
  if (int32_t s = addInt(oc, "oiLen", static_cast<int>(oiLen * 8))) return s;
  if (int32_t s = addHex(oc, "oi", oi)) return s;
  return addHex(oc, "tagIut", tag);
}

// Where the finite-field and the curve VAL walks differ: their messages call a case "test" or
// "test case", and the finite-field walk cuts the OtherInfo to its stated oiLen.
struct ValForm {
  const char *caseWord;
  bool cutOtherInfo;
};

// A VAL case's verdict from Z (zStatus 0) or from its refusal: the digest of Z against "hashZ",
// or with a MAC the tag over the case's OtherInfo against "tagIut"; then tcId and testPassed.
int32_t addValVerdict(const cJSON *c, cJSON *oc, int tcId, int tgId, const KasGroup &kg, bool withMac,
                      const ValForm &form, int32_t zStatus, const Bytes &z, const Bytes &nonce) {
  // Starts as false and turns true only on a match. A refused Z or an unusable tag therefore
  // yields a normal answer with testPassed false, while a missing member stops the whole run.
  bool passed = false;
  if (!withMac) {
    const char *want = jstr(c, "hashZ");
    if (!want) return stop("Missing hashZ in test case %d in test group %d\n", tcId, tgId);
    if (zStatus == 0) {
      Bytes zDigest;
      if (int32_t s = kc::digest(kg.h, z.data(), z.size(), zDigest)) return s;
      // This compares text, so the expected value has to be in upper-case hex to match.
      passed = hexUpper(zDigest) == want;
    }
  } else {
    int oiLen = 0;
    Bytes oi, want, tag;
    if (!jint(c, "oiLen", oiLen)) return stop("Missing oiLen in %s %d in test group %d\n", form.caseWord, tcId, tgId);
    if (!jhex(c, "oi", oi)) return stop("Missing oi in %s %d in test group %d\n", form.caseWord, tcId, tgId);
    if (!jhex(c, "tagIut", want))
      return stop("Missing tagIut in %s %d in test group %d\n", form.caseWord, tcId, tgId);
    // kasTag would return an error for an empty or over-long tag and so end the run; filtering
    // such a tag here turns it into a failed case.
    bool usable = zStatus == 0 && !want.empty() && want.size() <= kc::hashLen(kg.h);
    if (form.cutOtherInfo) {
      // oiLen is in bits: 240 keeps 30 bytes, and an oi shorter than that fails the case. The
      // resize runs only after this check, so it can shorten oi but not pad it or receive a
      // negative size.
      usable = usable && oiLen >= 0 && static_cast<size_t>(oiLen / 8) <= oi.size();
      if (usable) oi.resize(static_cast<size_t>(oiLen / 8));
    }
    if (usable) {
      if (int32_t s = kasTag(kg.h, z, oi, kg.keyLen, nonce, want.size(), tag)) return s;
      passed = kc::constEq(tag.data(), want.data(), want.size());
    }
  }
  if (int32_t s = addInt(oc, "tcId", tcId)) return s;
  return addBool(oc, "testPassed", passed);
}

}  // namespace

extern "C" {

static int32_t kasFfc(const char *inPath, const char *outPath, int exout, bool withMac) {
  (void)exout;
  // kg and dom outlive the callbacks: the group step fills them and the case step reads them, so
  // each group must set every value its cases use.
  KasGroup kg;
  Ffc dom;
  return runAcvp(
      inPath, outPath, kasLayout(), nullptr,
      [&](cJSON *g, cJSON *, int) -> int32_t {
        if (!jstr(g, "scheme")) return stop("Missing `scheme' in input JSON\n");
        if (!withMac) {
          const char *mode = jstr(g, "domainParameterGenerationMode");
          if (!mode) return stop("Missing `domainParameterGenerationMode' in input JSON\n");
          if (startsWith(mode, "FC")) {
            if (!loadNum(g, "p", dom.p)) return stop("Missing `p' in input JSON\n");
            if (!loadNum(g, "q", dom.q)) return stop("Missing `q' in input JSON\n");
            if (!loadNum(g, "g", dom.g)) return stop("Missing `g' in input JSON\n");
          } else if (startsWith(mode, "MODP-2048")) {
            dom.p = kc::rfc3526Group14Prime();
            // q has to be emptied here, or the value from an earlier "FC" group would stay in dom.
            dom.q = BigNum();
            dom.g = BigNum(2ul);
          } else {
            return stop("Unsupported domainParameterGenerationMode %s\n", mode);
          }
        } else {
          if (!jstr(g, "parmSet")) return stop("Missing `parmSet' in input JSON\n");
          if (!loadNum(g, "p", dom.p)) return stop("Missing `p' in input JSON\n");
          if (!loadNum(g, "q", dom.q)) return stop("Missing `q' in input JSON\n");
          if (!loadNum(g, "g", dom.g)) return stop("Missing `g' in input JSON\n");
        }
        // Checked once per group, before a case computes with these numbers: p needs at least 512
        // bits and g must not be zero.
        if (dom.p.bits() < 512 || dom.g.isZero()) return stop("Unusable domain parameters\n");
        const char *tt = jstr(g, "testType");
        if (!tt) return stop("Missing `testType' in input JSON\n");
        const char *role = jstr(g, "kasRole");
        if (!role) return stop("Missing `kasRole' in input JSON\n");
        if (withMac) {
          if (!jstr(g, "kasMode")) return stop("Missing `kasMode' in input JSON\n");
          if (int32_t s = readKasHash(g, "hashAlg", kg.h)) return s;
          if (!jstr(g, "macType")) return stop("Missing `macType' in input JSON\n");
          if (int32_t s = readMacFields(g, kg)) return s;
        } else if (int32_t s = readKasHash(g, "hashFunctionZ", kg.h)) {
          return s;
        }
        // The flags must be set before the two lines below, which derive the group's kind from
        // them.
        setFlags(tt, role, kas_dh_is_init, kas_dh_is_verify);
        kg.aft = kas_dh_is_verify == 0;
        kg.val = kas_dh_is_verify == 1 && startsWith(tt, "VAL");
        return 0;
      },
      [&](cJSON *c, cJSON *oc, int tcId, int tgId) -> int32_t {
        if (!kg.aft && !kg.val) return 0;  // skipped: empty case object
        BigNum peer;
        if (!loadNum(c, "ephemeralPublicServer", peer))
          return stop("Missing ephemeralPublicServer in test case %d in test group %d\n", tcId, tgId);
        Bytes nonce;
        if (withMac && (!jhex(c, "nonceNoKc", nonce) || nonce.size() > kMaxNonce))
          return stop("Missing nonceNoKc in test %d in test group %d\n", tcId, tgId);
        BigNum x, y;
        Bytes z, zDigest;
        // An AFT case makes its own key pair and reports only the public half y; x stays local. A
        // failure in these calls ends the run, unlike a refusal in the VAL path below.
        if (kg.aft) {
          if (int32_t s = kc::ffcKeyPair(dom.p, dom.q, dom.g, x, y)) return s;
          if (int32_t s = kc::ffcZ(dom.p, x, peer, z)) {
            printf("\nAPI - DH_computeKeyExchange - Failed %d", s);
            return s;
          }
          if (int32_t s = kc::digest(kg.h, z.data(), z.size(), zDigest)) return s;
          if (int32_t s = addHex(oc, "ephemeralPublicIut", y.bytes())) return s;
          return addAftAnswer(oc, tcId, kg, withMac, kas_dh_is_init != 0, z, zDigest, nonce, 30);
        }
        if (!loadNum(c, "ephemeralPrivateIut", x))
          return stop("Missing ephemeralPrivateIut in test %d in test group %d\n", tcId, tgId);
        if (!loadNum(c, "ephemeralPublicIut", y))
          return stop("Missing ephemeralPublicIut in test %d in test group %d\n", tcId, tgId);
        int32_t zs = kc::ffcZ(dom.p, x, peer, z);
        // A kErrBadArg means the values of the case were refused, which is a legitimate outcome
        // and becomes testPassed false. Other errors say nothing about the case, so they stop the
        // run.
        if (zs != 0 && zs != kc::kErrBadArg) return zs;  // the module refused work
        return addValVerdict(c, oc, tcId, tgId, kg, withMac, ValForm{"test", true}, zs, z, nonce);
      });
}

// The two entry points share one walk; the last argument decides which group fields are required
// and whether the answer is a digest or a tag.
int32_t kas_dh_ssc_test(const char *in, const char *out, int exout) { return kasFfc(in, out, exout, false); }
int32_t kas_dh_test(const char *in, const char *out, int exout) { return kasFfc(in, out, exout, true); }

static int32_t kasEcc(const char *inPath, const char *outPath, bool withMac) {
  KasGroup kg;
  kc::Curve curve = kc::Curve::P256;
  FrameLayout layout = kasLayout();
  // The curve tests print the tcID line for each case, while the finite-field tests use kasLayout
  // unchanged.
  layout.traceTcId = true;
  return runAcvp(
      inPath, outPath, layout,
      [&](Frame &fr) -> int32_t {
        const char *alg = jstr(fr.vectorSet, "algorithm");
        const char *want = withMac ? "KAS-ECC" : "KAS-ECC-SSC";
        if (!startsWith(alg, want)) return stop("Unknown message digest algorithm `%s'\n", alg ? alg : "");
        printf("read algorithm as %s\n", want);
        return 0;
      },
      [&](cJSON *g, cJSON *, int) -> int32_t {
        const char *tt = jstr(g, "testType");
        if (!tt) return stop("Missing `testType' in input JSON\n");
        const char *role = nullptr;
        if (!withMac) {
          if (!jstr(g, "scheme")) return stop("Missing 'scheme' in input JSON\n");
          const char *mode = jstr(g, "domainParameterGenerationMode");
          if (!mode) return stop("Missing 'domainParameterGenerationMode' in input JSON\n");
          role = jstr(g, "kasRole");
          if (!role) return stop("Missing 'kasRole' in input JSON\n");
          if (int32_t s = readKasHash(g, "hashFunctionZ", kg.h)) return s;
          // Only two curves are accepted. The choice stays in curve for the group's cases, where
          // it sets the expected coordinate length.
          if (strcmp(mode, "P-256") == 0) curve = kc::Curve::P256;
          else if (strcmp(mode, "P-384") == 0) curve = kc::Curve::P384;
          else return stop("Unsupported domainParameterGenerationMode %s", mode);
        } else {
          const char *ps = jstr(g, "parmSet");
          if (!ps) return stop("Missing 'parmset' in input JSON\n");
          if (!jstr(g, "scheme")) return stop("Missing 'scheme' in input JSON\n");
          const char *cv = jstr(g, "curve");
          if (!cv) return stop("Missing 'curve' in input JSON\n");
          role = jstr(g, "kasRole");
          if (!role) return stop("Missing 'kasRole' in input JSON\n");
          if (!jstr(g, "kasMode")) return stop("Missing 'kasMode' in input JSON\n");
          if (int32_t s = readKasHash(g, "hashAlg", kg.h)) return s;
          if (int32_t s = readMacFields(g, kg)) return s;
          // The named curve decides; the parameter set only where the curve is not one of ours.
          if (strcmp(cv, "P-256") == 0) curve = kc::Curve::P256;
          else if (strcmp(cv, "P-384") == 0) curve = kc::Curve::P384;
          else if (strcmp(ps, "ec") == 0) curve = kc::Curve::P256;
          else if (strcmp(ps, "ed") == 0) curve = kc::Curve::P384;
          else return stop("Unsupported curve %s\n", cv);
        }
        // Both kinds are also tied to the testType text here, so a group that is neither AFT nor
        // VAL gets empty case objects.
        setFlags(tt, role, kas_ecdh_is_init, kas_ecdh_is_verify);
        kg.aft = startsWith(tt, "AFT") && kas_ecdh_is_verify == 0;
        kg.val = startsWith(tt, "VAL");
        return 0;
      },
      [&](cJSON *c, cJSON *oc, int tcId, int tgId) -> int32_t {
        if (!kg.aft && !kg.val) return 0;
        size_t n = kc::curveFieldLen(curve);
        Bytes nonce;
        if (withMac && (!jhex(c, "nonceNoKc", nonce) || nonce.size() > kMaxNonce))
          return stop("Missing NonceNoKc in test case %d in test group %d\n", tcId, tgId);
        const char *sx = jstr(c, "ephemeralPublicServerX");
        if (!sx) return stop("Missing ephemeralPublicServerX in test case %d in test group %d\n", tcId, tgId);
        const char *sy = jstr(c, "ephemeralPublicServerY");
        if (!sy) return stop("Missing ephemeralPublicServerY in test case %d in test group %d\n", tcId, tgId);
        // hexPrefix stops at the first character that is not a hex digit, so a damaged coordinate
        // comes out too short and the length check sees it.
        Bytes qx = hexPrefix(sx), qy = hexPrefix(sy);
        if (qx.size() != n) {
          printf("ERROR: QeCAVSx should be half of public key\r\ninvalid key for QeCAVSy\n");
          return 0;  // this case only: empty object
        }
        Bytes z, zDigest;
        if (kg.aft) {
          kc::EcKey key;
          if (int32_t s = kc::ecGenerate(curve, key)) return s;
          // The peer's point is used with the key generated just above. An error here ends the
          // run, since an AFT case has no verdict to carry it.
          if (int32_t s = kc::ecdhZ(curve, key.d, qx, qy, z)) {
            printf("ERROR: did not set QeCAVSx and QeCAVSy \r\n");
            return s;
          }
          if (int32_t s = kc::digest(kg.h, z.data(), z.size(), zDigest)) return s;
          if (int32_t s = addHex(oc, "ephemeralPublicIutX", key.qx)) return s;
          if (int32_t s = addHex(oc, "ephemeralPublicIutY", key.qy)) return s;
          // The OtherInfo is 47 bytes here against 30 in the finite-field walk, which leaves room
          // for 36 digest bytes after the identifiers.
          return addAftAnswer(oc, tcId, kg, withMac, kas_ecdh_is_init != 0, z, zDigest, nonce, 47);
        }
        const char *priv = jstr(c, "ephemeralPrivateIut");
        if (!priv) return stop("Missing ephemeralPrivateIut in test case %d in test group %d\n", tcId, tgId);
        const char *ix = jstr(c, "ephemeralPublicIutX");
        if (!ix) return stop("Missing ephemeralPublicIutX in test case %d in test group %d\n", tcId, tgId);
        if (!jstr(c, "ephemeralPublicIutY"))
          return stop("Missing ephemeralPublicIutY in test case %d in test group %d\n", tcId, tgId);
        // A coordinate of the wrong length skips this case and the walk goes on. Nothing has been
        // added yet, not even tcId, so its object stays empty.
        if (hexPrefix(ix).size() != n) {
          printf("ERROR: QeIUTx should be half of public key\r\ninvalid key for QeIUTy\n");
          return 0;
        }
        Bytes d = hexPrefix(priv);
        if (d.size() > n) return stop("PRIMEFIELD_setToByteString failed\nERROR: did not write k \r\n");
        // Pads the number on the left to the full field length without changing its value: on
        // P-256 a 31-byte key gets one zero byte in front. The check above keeps n - d.size() from
        // wrapping.
        d.insert(d.begin(), n - d.size(), 0);
        int32_t zs = kc::ecdhZ(curve, d, qx, qy, z);
        // As in the finite-field walk, only kErrBadArg may become a failed verdict.
        if (zs != 0 && zs != kc::kErrBadArg) return zs;
        return addValVerdict(c, oc, tcId, tgId, kg, withMac, ValForm{"test case", false}, zs, z, nonce);
      });
}

int32_t kas_ecdh_ssc_test(const char *in, const char *out, int) { return kasEcc(in, out, false); }
int32_t kas_ecdh_test(const char *in, const char *out, int) { return kasEcc(in, out, true); }
}
