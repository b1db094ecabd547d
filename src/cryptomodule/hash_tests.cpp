// SHA and HMAC functional and Monte Carlo tests, and the IKEv1/IKEv2 key derivations.
#include <cstring>
#include <string>

#include "cryptomodule/harness.h"
#include "cryptomodule/qvcrypto.h"

using namespace kova::cryptomodule;
namespace kc = kova::acvp;

namespace {

// Bits to whole bytes, rounded up.
size_t bytesOf(int bits) { return bits <= 0 ? 0 : static_cast<size_t>(bits / 8) + (bits % 8 ? 1 : 0); }

// Cuts a value to its stated length in bits; false when it is shorter.
bool fitToBits(Bytes &b, int bits) {
  // 20 bits need 3 bytes, so a 2-byte value is refused and a 4-byte one loses its last byte. A
  // length of zero or less empties the value.
  if (b.size() < bytesOf(bits)) return false;
  b.resize(bytesOf(bits));
  return true;
}

// The key-derivation vector sets: "mode" among the copied keys, no sample or case traces.
FrameLayout kdfLayout() {
  // Both IKE tests use this layout. The shared case trace is off; ikev2_test prints a case line of
  // its own.
  FrameLayout layout;
  layout.vsKeys = {"vsId", "algorithm", "mode", "revision"};
  layout.traceIsSample = false;
  layout.traceTcId = false;
  layout.revisionMissing = "revision missing in JSON\n";
  return layout;
}

// Joins the parts in the order given. Pointers spare a copy of each part in the braces, and an
// empty part adds nothing.
Bytes cat(std::initializer_list<const Bytes *> parts) {
  Bytes out;
  for (const Bytes *p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

int32_t prf(kc::Hash h, const Bytes &key, const Bytes &data, Bytes &out) {
  int32_t s = kc::hmac(h, key.data(), key.size(), data.data(), data.size(), out);
  if (s) printf("HMAC error \n");
  return s;
}

// prf+(K, S) = T1 | T2 | ..., T1 = prf(K, S | 0x01), Tn = prf(K, Tn-1 | S | n)
int32_t prfPlus(kc::Hash h, const Bytes &key, const Bytes &seed, size_t len, Bytes &out) {
  // Each round feeds the previous block back in. With a 32-byte hash and len 80, three rounds give
  // 96 bytes and the final resize keeps the first 80. A len of 0 runs no round and gives an empty
  // result.
  out.clear();
  Bytes t;
  for (unsigned n = 1; out.size() < len; ++n) {
    // The round number is appended as one byte, so a 256th round would wrap to 0; the request is
    // refused instead.
    if (n > 255) return kc::kErrBadArg;
    // t is still empty in the first round, which gives T1 its shorter input without a special
    // case. Working on a copy lets prf write its result back into t.
    Bytes in = t;
    in.insert(in.end(), seed.begin(), seed.end());
    in.push_back(static_cast<uint8_t>(n));
    if (int32_t s = prf(h, key, in, t)) return s;
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return 0;
}

// Narrows hashByName to the four hashes the IKE tests take. Known names such as "SHA2-224" also
// come back as None, so the group steps reject them like unknown ones.
kc::Hash kdfHash(const char *name) {
  kc::Hash h = hashByName(name);
  switch (h) {
    case kc::Hash::Sha1:
    case kc::Hash::Sha256:
    case kc::Hash::Sha384:
    case kc::Hash::Sha512:
      return h;
    default:
      return kc::Hash::None;
  }
}

}  // namespace

extern "C" {

// Runs 100 outer iterations of 1000 chained digests each. Every outer iteration reports its last
// digest and hands it on as the next seed, so one wrong digest spoils all later answers.
static int32_t shaMct(kc::Hash h, const Bytes &seedIn, cJSON *results) {
  size_t d = kc::hashLen(h);
  Bytes seed = seedIn;
  seed.resize(d, 0);  // a seed of another length is cut or zero-extended to one digest
  for (int i = 0; i < 100; ++i) {
    cJSON *obj = nullptr;
    if (int32_t s = addMctIteration(results, obj)) return s;
    // The three-digest window starts as three copies of the seed. With SHA2-256 every message is
    // therefore 3 * 32 = 96 bytes long.
    Bytes md0 = seed, md1 = seed, md2 = seed, m;
    for (int k = 3; k < 1003; ++k) {
      m = cat({&md0, &md1, &md2});
      Bytes next;
      if (int32_t s = kc::digest(h, m.data(), m.size(), next)) return s;
      // The window slides by one, oldest first. In another order a digest would be overwritten
      // before it had moved down.
      md0 = std::move(md1);
      md1 = std::move(md2);
      md2 = std::move(next);
    }
    // After the last round md2 holds the newest digest, which is both this iteration's answer and
    // the next one's seed.
    seed = md2;
    if (int32_t s = addHex(obj, "md", seed)) return s;
  }
  return 0;
}

// h and mct live outside the callbacks and carry the state between them: the vector set fixes the
// hash, each group picks the functional or Monte Carlo form, and the cases use both.
int32_t sha_test(const char *inPath, const char *outPath) {
  kc::Hash h = kc::Hash::None;
  bool mct = false;
  FrameLayout layout;
  layout.traceTcId = false;
  layout.revisionMissing = "revision missing in JSON\n";
  return runAcvp(
      inPath, outPath, layout,
      [&](Frame &fr) -> int32_t {
        const char *alg = jstr(fr.vectorSet, "algorithm");
        h = hashByName(alg);
        if (h == kc::Hash::None) return stop("Unknown message digest algorithm `%s'\n", alg ? alg : "");
        return 0;
      },
      [&](cJSON *g, cJSON *, int) -> int32_t {
        const char *tt = jstr(g, "testType");
        if (!tt) return stop("Missing `testType' in input JSON\n");
        if (strncmp(tt, "AFT", 3) == 0) mct = false;
        else if (strncmp(tt, "MCT", 3) == 0) mct = true;
        else return stop("Unsupported testType `%s'\n", tt);
        return 0;
      },
      [&](cJSON *c, cJSON *oc, int tcId, int tgId) -> int32_t {
        const char *msgHex = jstr(c, "msg");
        if (!msgHex) return stop("Missing message in test case %d in test group %d\n", tcId, tgId);
        int len = 0;
        if (!jint(c, "len", len)) return stop("Missing message length in test %d in test group %d\n", tcId, tgId);
        // len counts bits, while hashing here works on whole bytes. The ceiling of 102400 bits is
        // 12800 bytes.
        if (len < 0 || len % 8 || len > 102400) return stop("Unsupported message length %d\n", len);
        Bytes msg;
        // The text may be longer than len says, and the functional branch then hashes only the
        // first len / 8 bytes. A len of 0 hashes an empty message even if msg carries a byte.
        if (!hexBytes(msgHex, msg) || msg.size() < static_cast<size_t>(len / 8))
          return stop("Bad message in test case %d in test group %d\n", tcId, tgId);
        if (!mct) {
          Bytes md;
          if (int32_t s = kc::digest(h, msg.data(), static_cast<size_t>(len / 8), md)) return s;
          return addHex(oc, "md", md);
        }
        cJSON *results = nullptr;
        if (int32_t s = addMctResults(oc, tgId, results)) return s;
        // The decoded message is passed on uncut, because shaMct fits the seed to one digest
        // itself.
        return shaMct(h, msg, results);
      });
}

// The hash comes from the vector set and the three lengths from each group. They stay in the
// enclosing variables for the cases that follow, so a group has to supply all of them.
int32_t hmac_test(const char *inPath, const char *outPath) {
  kc::Hash h = kc::Hash::None;
  bool aft = false;
  int keyLen = 0, msgLen = 0, macLen = 0;
  FrameLayout layout;
  layout.revisionMissing = "revision missing in JSON\n";
  printf(" Hmac \n");
  return runAcvp(
      inPath, outPath, layout,
      [&](Frame &fr) -> int32_t {
        const char *alg = jstr(fr.vectorSet, "algorithm");
        // Skipping the five characters of "HMAC-" leaves a plain hash name: "HMAC-SHA2-256" is
        // looked up as "SHA2-256".
        if (!alg || strncmp(alg, "HMAC-", 5) != 0 || (h = hashByName(alg + 5)) == kc::Hash::None)
          return stop("Unknown message digest algorithm `%s'\n", alg ? alg : "");
        return 0;
      },
      [&](cJSON *g, cJSON *, int) -> int32_t {
        const char *tt = jstr(g, "testType");
        if (!tt) return stop("Missing `testType' in input JSON\n");
        if (!jint(g, "keyLen", keyLen)) return stop("Missing `keyLen' in input JSON\n");
        if (!jint(g, "msgLen", msgLen)) return stop("Missing `msgLen' in input JSON\n");
        if (!jint(g, "macLen", macLen)) return stop("Missing `macLen' in input JSON\n");
        aft = strncmp(tt, "AFT", 3) == 0;
        if (keyLen < 0 || keyLen % 8 || msgLen < 0 || msgLen % 8)
          return stop("Lengths must be whole bytes\n");
        // A MAC can be no longer than the digest. For SHA2-256, 256 bits pass and 264 are refused;
        // without this check the resize in the case step would pad the MAC with zero bytes.
        if (macLen <= 0 || macLen % 8 || static_cast<size_t>(macLen / 8) > kc::hashLen(h))
          return stop("Unsupported macLen %d\n", macLen);
        return 0;
      },
      [&](cJSON *c, cJSON *oc, int tcId, int tgId) -> int32_t {
        Bytes msg, key;
        if (!jhex(c, "msg", msg)) return stop("Missing message in test case %d in test group %d\n", tcId, tgId);
        if (!jhex(c, "key", key)) return stop("Missing key in test %d in test group %d\n", tcId, tgId);
        if (msg.size() < static_cast<size_t>(msgLen / 8) || key.size() < static_cast<size_t>(keyLen / 8))
          return stop("Value shorter than its length in test %d in test group %d\n", tcId, tgId);
        // For other test types the inputs are still checked, but the answer holds just the tcId
        // that runAcvp has already added.
        if (!aft) return 0;
        Bytes mac;
        if (int32_t s = kc::hmac(h, key.data(), static_cast<size_t>(keyLen / 8), msg.data(),
                                 static_cast<size_t>(msgLen / 8), mac))
          return s;
        // Truncation keeps the leading bytes: a macLen of 96 leaves the first 12.
        mac.resize(static_cast<size_t>(macLen / 8));
        return addHex(oc, "mac", mac);
      });
}

// SKEYID and its three descendants; outputs are upper-case hex.
static int32_t ikev1Kdf(kc::Hash h, const Bytes &ni, const Bytes &nr, const Bytes &gxy,
                        const Bytes &ckyI, const Bytes &ckyR, const Bytes *psk, Bytes out[4]) {
  // The four results form a chain, so their order is fixed: skeyid keys the other three, d goes
  // into a, and a goes into e. The references name the slots of out, which the caller reads by
  // position.
  Bytes nonces = cat({&ni, &nr});
  Bytes &skeyid = out[0], &d = out[1], &a = out[2], &e = out[3];
  // With a pre-shared key, that key is the HMAC key and the nonces are the data. Without one, the
  // joined nonces become the key and the shared secret the data.
  if (int32_t s = psk ? prf(h, *psk, nonces, skeyid) : prf(h, nonces, gxy, skeyid)) return s;
  // This middle part is common to all three descendants. Each adds its own closing byte 0, 1 or 2,
  // and the second and third put the previous result in front.
  Bytes base = cat({&gxy, &ckyI, &ckyR});
  Bytes in = base;
  in.push_back(0);
  if (int32_t s = prf(h, skeyid, in, d)) return s;
  in = cat({&d, &base});
  in.push_back(1);
  if (int32_t s = prf(h, skeyid, in, a)) return s;
  in = cat({&a, &base});
  in.push_back(2);
  return prf(h, skeyid, in, e);
}

int32_t ikev1_dsa_psk_test(const char *inPath, const char *outPath) {
  kc::Hash h = kc::Hash::None;
  bool psk = false;
  int dhLen = 0, niLen = 0, nrLen = 0, pskLen = 0;
  return runAcvp(
      inPath, outPath, kdfLayout(),
      [&](Frame &fr) -> int32_t {
        const char *alg = jstr(fr.vectorSet, "algorithm");
        if (!alg || strncmp(alg, "kdf-components", 10) != 0)
          return stop("Unknown message digest algorithm `%s'\n", alg ? alg : "");
        printf("read algorithm as kdf-components\n");
        return 0;
      },
      [&](cJSON *g, cJSON *, int) -> int32_t {
        const char *ha = jstr(g, "hashAlg");
        if (!ha) return stop("Missing `hashAlg' in input JSON\n");
        const char *am = jstr(g, "authenticationMethod");
        if (!am) return stop("Missing `authenticationMethod' in input JSON\n");
        if (!jint(g, "dhLength", dhLen)) return stop("Missing `dhLength' in input JSON\n");
        if (!jint(g, "nInitLength", niLen)) return stop("Missing `nInitLength' in input JSON\n");
        if (!jint(g, "nRespLength", nrLen)) return stop("Missing `nRespLength' in input JSON\n");
        if (!jstr(g, "testType")) return stop("Missing `testType' in input JSON\n");
        // Only the exact text "psk" selects the pre-shared key form; other methods use the form
        // keyed by the nonces. pskLen is read just for psk groups, and the cases ignore it
        // otherwise.
        psk = strcmp(am, "psk") == 0;
        if (psk && !jint(g, "preSharedKeyLength", pskLen))
          return stop("Missing `preSharedKeyLength' in input JSON\n");
        h = kdfHash(ha);
        if (h == kc::Hash::None) return stop("Unknown hashAlg `%s'\n", ha);
        return 0;
      },
      [&](cJSON *c, cJSON *oc, int tcId, int tgId) -> int32_t {
        Bytes ckyI, ckyR, ni, nr, gxy, key;
        if (!jhex(c, "ckyInit", ckyI)) return stop("Missing ckyInit in test case %d in test group %d\n", tcId, tgId);
        if (!jhex(c, "ckyResp", ckyR)) return stop("Missing ckyResp in test %d in test group %d\n", tcId, tgId);
        if (!jhex(c, "nInit", ni)) return stop("Missing nInit in test case %d in test group %d\n", tcId, tgId);
        if (!jhex(c, "nResp", nr)) return stop("Missing nResp in test %d in test group %d\n", tcId, tgId);
        if (!jhex(c, "gxy", gxy)) return stop("Missing gxy in test %d in test group %d\n", tcId, tgId);
        if (psk && !jhex(c, "preSharedKey", key))
          return stop("Missing preSharedKey in test %d in test group %d\n", tcId, tgId);
        // Nonces, secret and key are cut to the group's bit lengths before use, because extra
        // bytes would change every output. The two cky values have no stated length and go in
        // whole.
        if (!fitToBits(ni, niLen) || !fitToBits(nr, nrLen) || !fitToBits(gxy, dhLen) ||
            (psk && !fitToBits(key, pskLen)))
          return stop("Value shorter than its length in test %d in test group %d\n", tcId, tgId);
        Bytes out[4];
        // The null pointer is what tells ikev1Kdf that there is no pre-shared key, so an empty key
        // in a psk group still takes the psk form.
        if (ikev1Kdf(h, ni, nr, gxy, ckyI, ckyR, psk ? &key : nullptr, out))
          return stop("Derivation failed in test %d in test group %d\n", tcId, tgId);
        // The names must keep the order in which ikev1Kdf fills out.
        static const char *kNames[] = {"sKeyId", "sKeyIdD", "sKeyIdA", "sKeyIdE"};
        for (int i = 0; i < 4; ++i)
          if (int32_t s = addHex(oc, kNames[i], out[i])) return s;
        return 0;
      });
}

int32_t ikev2_test(const char *inPath, const char *outPath) {
  kc::Hash h = kc::Hash::None;
  int dhLen = 0, niLen = 0, nrLen = 0, dkmLen = 0;
  return runAcvp(
      inPath, outPath, kdfLayout(), nullptr,
      [&](cJSON *g, cJSON *, int) -> int32_t {
        const char *ha = jstr(g, "hashAlg");
        if (!ha) return stop("Missing `hashAlg' in input JSON\n");
        if (!jint(g, "dhLength", dhLen)) return stop("Missing `dhLength' in input JSON\n");
        if (!jint(g, "nInitLength", niLen)) return stop("Missing `nInitLength' in input JSON\n");
        if (!jint(g, "nRespLength", nrLen)) return stop("Missing `nRespLength' in input JSON\n");
        if (!jint(g, "derivedKeyingMaterialLength", dkmLen))
          return stop("Missing `derivedKeyingMaterialLength' in input JSON\n");
        if (!jstr(g, "testType")) return stop("Missing `testType' in input JSON\n");
        h = kdfHash(ha);
        if (h == kc::Hash::None) return stop("Unknown hashAlg `%s'\n", ha);
        // The same bound that prfPlus enforces with its one-byte counter, checked early so that
        // the message can name the length. For SHA-1 it is 255 * 20 = 5100 bytes, or 40800 bits.
        if (dkmLen <= 0 || bytesOf(dkmLen) > 255 * kc::hashLen(h))
          return stop("Unsupported derivedKeyingMaterialLength %d\n", dkmLen);
        return 0;
      },
      [&](cJSON *c, cJSON *oc, int tcId, int tgId) -> int32_t {
        printf("tcId=%d", tcId);
        Bytes ni, nr, gir, girNew, spiI, spiR;
        if (!jhex(c, "nInit", ni)) return stop("Missing nInit in test case %d in test group %d\n", tcId, tgId);
        if (!jhex(c, "nResp", nr)) return stop("Missing nResp in test %d in test group %d\n", tcId, tgId);
        if (!jhex(c, "gir", gir)) return stop("Missing gir in test %d in test group %d\n", tcId, tgId);
        if (!jhex(c, "girNew", girNew)) return stop("Missing girNew in test %d in test group %d\n", tcId, tgId);
        if (!jhex(c, "spiInit", spiI)) return stop("Missing spiInit in test %d in test group %d\n", tcId, tgId);
        if (!jhex(c, "spiResp", spiR)) return stop("Missing spiResp in test %d in test group %d\n", tcId, tgId);
        if (!fitToBits(ni, niLen) || !fitToBits(nr, nrLen) || !fitToBits(gir, dhLen) ||
            !fitToBits(girNew, dhLen))
          return stop("Value shorter than its length in test %d in test group %d\n", tcId, tgId);
        printf("tmp5len=%ld\n", static_cast<long>(gir.size()));
        size_t len = bytesOf(dkmLen);
        printf("len = %d .. shaLength = %d\n", static_cast<int>(len), static_cast<int>(kc::hashLen(h)));
        Bytes nonces = cat({&ni, &nr});
        Bytes skeyseed, dkm, child, childDh, rekey;
        // The first expansion takes the nonces and then both SPIs. The seed below, for a new
        // exchange, puts the new secret ahead of the nonces and leaves the SPIs out.
        Bytes seed = cat({&nonces, &spiI, &spiR});
        Bytes dhSeed = cat({&girNew, &nonces});
        // s carries the first failure through the chain: later steps are skipped once it is set,
        // and a single message reports it after the last one.
        int32_t s = prf(h, nonces, gir, skeyseed);
        // Asks for at least one full digest, because the first hashLen bytes become the key of the
        // later steps. With SHA2-256 and 128 bits wanted, len is 16 but 32 bytes are derived.
        if (!s) s = prfPlus(h, skeyseed, seed, len < kc::hashLen(h) ? kc::hashLen(h) : len, dkm);
        Bytes skd;
        if (!s) {
          // The key has to be copied out before dkm is cut to len; after the cut, a short request
          // would leave too few bytes to copy.
          skd.assign(dkm.begin(), dkm.begin() + static_cast<long>(kc::hashLen(h)));
          dkm.resize(len);
          s = prfPlus(h, skd, nonces, len, child);
        }
        if (!s) s = prfPlus(h, skd, dhSeed, len, childDh);
        // A single prf call over the same data as the expansion above, so this result is one
        // digest long whatever len is.
        if (!s) s = prf(h, skd, dhSeed, rekey);
        if (s) return stop("Derivation failed in test %d in test group %d\n", tcId, tgId);
        const struct {
          const char *n;
          const Bytes *v;
        } results[] = {{"sKeySeed", &skeyseed}, {"derivedKeyingMaterial", &dkm},
                       {"derivedKeyingMaterialChild", &child}, {"derivedKeyingMaterialDh", &childDh},
                       {"sKeySeedReKey", &rekey}};
        for (auto &r : results)
          if (int32_t st = addHex(oc, r.n, *r.v)) return st;
        return 0;
      });
}
}
