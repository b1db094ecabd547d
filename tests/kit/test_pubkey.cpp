// Public-key primitives: MODP groups (RFC 3526) with peer-value checks, ECDH (NIST KAS
// vectors, RFC 5903), ECDSA and DSA signature verification (CAVP SigVer), RSA PKCS #1
// v1.5 (CAVP SigVer15, which also carries the private keys, so signing is checked too).
#include <gtest/gtest.h>

#include <cstring>

#include "kit/crypto/dh.h"
#include "kit/crypto/dsa.h"
#include "kit/crypto/ec.h"
#include "kit/crypto/hash.h"
#include "kit/crypto/rsa.h"
#include "kit/platform/memory.h"
#include "vectors.h"

using namespace kittest;

namespace {

// Verifies key agreement and signatures by running published vectors and freshly generated keys
// through the primitives. Vector tests walk a file's records in order, and some keep the current
// domain parameters or modulus in locals, because these stand once ahead of the records that use
// them. Where a record has a Result field, the library's verdict must agree with it, so refusals
// count as much as acceptances. Library objects are held by raw pointer and released by hand,
// except field elements, which a small wrapper frees. The name lookups return null for unknown
// names, and callers test for that.
const BulkHashAlgo *suiteByName(const std::string &n) {
  if (n == "SHA-1" || n == "SHA1") return &CRYPTO_SHA1Suite;
  if (n == "SHA-224" || n == "SHA224") return &CRYPTO_SHA224Suite;
  if (n == "SHA-256" || n == "SHA256") return &CRYPTO_SHA256Suite;
  if (n == "SHA-384" || n == "SHA384") return &CRYPTO_SHA384Suite;
  if (n == "SHA-512" || n == "SHA512") return &CRYPTO_SHA512Suite;
  return nullptr;
}

// Uses EXPECT because ASSERT cannot return from a function with a result; after a failure the
// caller still gets a buffer of the right size.
Bytes digestOf(const BulkHashAlgo *s, const Bytes &m) {
  Bytes d(s->digestSize);
  EXPECT_EQ(OK, CRYPTO_completeDigest(s, m.data(), (ubyte4)m.size(), d.data()));
  return d;
}

// Vector files also cover curves outside this list; null lets the callers pass over those
// sections.
PEllipticCurvePtr curveByName(const std::string &n) {
  if (n == "P-256") return PrimeECP256;
  if (n == "P-384") return PrimeECP384;
  if (n == "P-521") return PrimeECP521;
  return nullptr;
}

// Owns one field element for a scope, so a loop can skip or fail without cleanup code. The field f
// comes from the curve and is not freed here, but it is needed again to delete e.
struct Elem {
  PrimeFieldPtr f;
  PFEPtr e = nullptr;
  explicit Elem(PEllipticCurvePtr c) : f(EC_getUnderlyingField(c)) { PRIMEFIELD_newElement(f, &e); }
  // Drops the status of set, so tests that must notice an out-of-range coordinate construct the
  // element first and call set themselves.
  Elem(PEllipticCurvePtr c, const Bytes &b) : Elem(c) { set(b); }
  MSTATUS set(const Bytes &b) { return PRIMEFIELD_setToByteString(f, e, b.data(), (sbyte4)b.size()); }
  ~Elem() { PRIMEFIELD_deleteElement(f, &e); }
};

} // namespace

TEST(KitDh, Rfc3526PrimesAndGenerator) {
  KIT_LOAD_OR_SKIP("asymmetric/DH/rfc3526.txt", recs);
  // Must follow the order of the primes in the file, since i advances once for each record that
  // has a P.
  const ubyte4 groups[] = {5, 14, 15, 16, 17, 18};
  size_t i = 0;
  for (const auto &r : recs) {
    if (!r.has("P")) continue;
    // Keeps groups[i] inside the array if the file holds more than six primes.
    ASSERT_LT(i, 6u);
    vlong *p = nullptr, *g = nullptr;
    ASSERT_EQ(OK, DH_getP(groups[i], &p));
    ASSERT_EQ(OK, DH_getG(groups[i], &g));
    Bytes want = r.bytes("P");
    // Passed by address: it goes in as the capacity of got.
    sbyte4 len = (sbyte4)want.size();
    Bytes got(want.size());
    ASSERT_EQ(OK, VLONG_byteStringFromVlong(p, got.data(), &len));
    EXPECT_EQ(toHex(want), toHex(got)) << "group " << groups[i];
    EXPECT_EQ(0, VLONG_compareUnsigned(g, 2));
    EXPECT_EQ(want.size(), DH_primeByteLength(groups[i]));
    VLONG_freeVlong(&p, nullptr);
    VLONG_freeVlong(&g, nullptr);
    i++;
  }
  // Makes sure that no group was left out because the file ended early.
  EXPECT_EQ(6u, i);
  // Groups 1 and 2 are not among the file's primes, so their sizes are checked here: 768 / 8 = 96
  // and 1024 / 8 = 128.
  EXPECT_EQ(96u, DH_primeByteLength(1));
  EXPECT_EQ(128u, DH_primeByteLength(2));
  vlong *p = nullptr;
  EXPECT_EQ(ERR_NOT_FOUND, DH_getP(3, &p));
}

TEST(KitDh, TwoPartiesAgreeAndBadPeerValuesAreRefused) {
  for (ubyte4 group : {1u, 2u, 5u, 14u}) {
    diffieHellmanContext *a = nullptr, *b = nullptr;
    ASSERT_EQ(OK, DH_allocateServer(nullptr, &a, group));
    ASSERT_EQ(OK, DH_allocateServer(nullptr, &b, group));
    ubyte4 n = DH_primeByteLength(group);
    // Public values and secrets share the fixed width of the prime, n bytes, so both sides compare
    // equal-length buffers.
    Bytes ea(n), eb(n), ka(n), kb(n);
    ASSERT_EQ(OK, DH_getPublicValue(a, ea.data(), n));
    ASSERT_EQ(OK, DH_getPublicValue(b, eb.data(), n));
    // The public values cross over: a receives eb and b receives ea. Both have to be set before
    // either side computes.
    ASSERT_EQ(OK, DH_setPeerPublicValue(a, eb.data(), n));
    ASSERT_EQ(OK, DH_setPeerPublicValue(b, ea.data(), n));
    ASSERT_EQ(OK, DH_computeKeyExchange(a, nullptr));
    ASSERT_EQ(OK, DH_computeKeyExchange(b, nullptr));
    ASSERT_EQ(OK, DH_getSharedSecret(a, ka.data(), n));
    ASSERT_EQ(OK, DH_getSharedSecret(b, kb.data(), n));
    EXPECT_EQ(ka, kb) << "group " << group;

    // Peer values 0, 1, p - 1, p and p + 1 are refused; 2 is accepted.
    vlong *p = nullptr;
    ASSERT_EQ(OK, DH_getP(group, &p));
    Bytes pb(n);
    sbyte4 len = (sbyte4)n;
    VLONG_byteStringFromVlong(p, pb.data(), &len);
    // Returns a new number p + delta that the caller owns. The sign of delta picks the loop: for
    // -1 the first makes no pass and the second decrements once, and for 0 the result is a plain
    // copy.
    auto withDelta = [&](int delta) {
      vlong *v = nullptr;
      VLONG_makeVlongFromVlong(p, &v, nullptr);
      for (int i = 0; i < delta; i++) VLONG_increment(v, nullptr);
      for (int i = 0; i > delta; i--) VLONG_decrement(v, nullptr);
      return v;
    };
    for (int delta : {-1, 0, 1}) {
      // Writes dh_f directly, past DH_setPeerPublicValue, so the refusal has to come from
      // DH_computeKeyExchange itself. The old value belongs to the context and is freed before it
      // is replaced.
      VLONG_freeVlong(&a->dh_f, nullptr);
      a->dh_f = withDelta(delta);
      EXPECT_EQ(ERR_DH_BAD_PUBLIC_VALUE, DH_computeKeyExchange(a, nullptr)) << "p" << delta;
    }
    // A peer value of 0 or 1 would fix the secret at 0 or 1 whatever the private key is, and p - 1
    // would leave just two outcomes.
    for (ubyte4 small : {0u, 1u}) {
      VLONG_freeVlong(&a->dh_f, nullptr);
      VLONG_makeVlongFromUnsignedValue(small, &a->dh_f, nullptr);
      EXPECT_EQ(ERR_DH_BAD_PUBLIC_VALUE, DH_computeKeyExchange(a, nullptr)) << small;
    }
    VLONG_freeVlong(&a->dh_f, nullptr);
    EXPECT_EQ(ERR_DH_BAD_PUBLIC_VALUE, DH_computeKeyExchange(a, nullptr)) << "no peer value";
    // The same context must still work after the refusals, so a rejected value may not leave it in
    // a failed state.
    VLONG_makeVlongFromUnsignedValue(2, &a->dh_f, nullptr);
    EXPECT_EQ(OK, DH_computeKeyExchange(a, nullptr));
    VLONG_freeVlong(&p, nullptr);
    DH_freeDhContext(&a, nullptr);
    DH_freeDhContext(&b, nullptr);
    EXPECT_EQ(nullptr, a);
  }
}

TEST(KitDh, SetPGMakesTheRequestedPrivateSize) {
  diffieHellmanContext *ctx = nullptr;
  vlong *p = nullptr, *g = nullptr;
  ASSERT_EQ(OK, DH_allocate(&ctx));
  ASSERT_EQ(OK, DH_getP(14, &p));
  ASSERT_EQ(OK, DH_getG(14, &g));
  ASSERT_EQ(OK, DH_setPG(nullptr, 48, ctx, p, g));
  // The size argument is in bytes: 48 * 8 = 384 bits. This is an upper bound, because leading bits
  // of a random value can be zero.
  EXPECT_LE(VLONG_bitLength(ctx->dh_y), 384u);
  vlong *e = nullptr;
  // Recomputes g^y mod p separately and compares it with the public value that DH_setPG stored.
  ASSERT_EQ(OK, VLONG_modexp(g, ctx->dh_y, p, &e, nullptr));
  EXPECT_EQ(0, VLONG_compareSignedVlongs(e, ctx->dh_e));
  // The test frees p and g itself and then the context, so DH_setPG must not take ownership of the
  // two.
  for (vlong **v : {&p, &g, &e}) VLONG_freeVlong(v, nullptr);
  DH_freeDhContext(&ctx, nullptr);
}

TEST(KitEcdh, NistKasZZOnlyVectors) {
  KIT_LOAD_OR_SKIP("asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_init.fax", recs);
  int checked = 0, refused = 0;
  for (const auto &r : recs) {
    std::string sec = r.sec("mode");
    // The section name's first two letters select the curve; sections with other names give null
    // and are skipped.
    PEllipticCurvePtr c = sec.rfind("EC -", 0) == 0 ? PrimeECP256 : sec.rfind("ED -", 0) == 0 ? PrimeECP384
                                                                  : sec.rfind("EE -", 0) == 0 ? PrimeECP521 : nullptr;
    if (!c || !r.has("Z")) continue;
    Elem x(c), y(c), d(c);
    // The && leaves y unset once x is refused. The ECDH call is then skipped as well, and ERR_EC
    // stands for the refusal.
    bool setOk = x.set(r.bytes("QsCAVSx")) == OK && y.set(r.bytes("QsCAVSy")) == OK;
    d.set(r.bytes("dsIUT"));
    ubyte *z = nullptr;
    sbyte4 zLen = 0;
    MSTATUS s = setOk ? ECDH_generateSharedSecretAux(c, x.e, y.e, d.e, &z, &zLen, 1) : ERR_EC;
    // A record counts as matching only with an OK status and the right Z. One marked as failing
    // may thus end in a refusal or in a different secret.
    bool match = s == OK && toHex(z, (size_t)zLen) == toHex(r.bytes("Z"));
    bool expectPass = r.get("Result")[0] == 'P';
    EXPECT_EQ(expectPass, match) << "COUNT " << r.get("COUNT") << " " << sec;
    if (s != OK) refused++;
    // The secret is allocated by the ECDH call and freed here; VSK_free takes the address of a
    // void pointer, hence the copy.
    if (z) {
      void *pz = z;
      VSK_free(&pz);
    }
    checked++;
  }
  EXPECT_GT(checked, 30);
}

// RFC 5903 section 8.1: the 256-bit random ECP group.
TEST(KitEcdh, Rfc5903Group19) {
  PEllipticCurvePtr c = EC_curveForGroup(19);
  ASSERT_EQ(PrimeECP256, c);
  // i is the private scalar of one side, and grx and gry are the coordinates of the other side's
  // public point.
  Elem i(c, hex("C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433"));
  Elem grx(c, hex("D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF63"));
  Elem gry(c, hex("56FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB"));
  ubyte *z = nullptr;
  sbyte4 zLen = 0;
  ASSERT_EQ(OK, ECDH_generateSharedSecretAux(c, grx.e, gry.e, i.e, &z, &zLen, 1));
  // The secret is the x coordinate alone, 32 bytes for this curve.
  EXPECT_EQ("d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de", toHex(z, (size_t)zLen));
  void *pz = z;
  VSK_free(&pz);
}

TEST(KitEcdh, GeneratedPairsAgreeAndBadPointsAreRefused) {
  for (PEllipticCurvePtr c : {PrimeECP256, PrimeECP384, PrimeECP521}) {
    ECCKey *a = nullptr, *b = nullptr;
    ASSERT_EQ(OK, EC_newKey(c, &a));
    ASSERT_EQ(OK, EC_newKey(c, &b));
    ASSERT_EQ(OK, EC_generateKeyPair(c, RANDOM_rngFun, nullptr, a->k, a->Qx, a->Qy));
    ASSERT_EQ(OK, EC_generateKeyPair(c, RANDOM_rngFun, nullptr, b->k, b->Qx, b->Qy));
    EXPECT_EQ(OK, EC_verifyPublicKey(c, a->Qx, a->Qy));
    ubyte *za = nullptr, *zb = nullptr;
    sbyte4 la = 0, lb = 0;
    ASSERT_EQ(OK, ECDH_generateSharedSecretAux(c, b->Qx, b->Qy, a->k, &za, &la, 1));
    ASSERT_EQ(OK, ECDH_generateSharedSecretAux(c, a->Qx, a->Qy, b->k, &zb, &lb, 1));
    // The length is rounded up to whole bytes, which matters for P-521: (521 + 7) / 8 = 66.
    EXPECT_EQ((sbyte4)((EC_curveBits(c) + 7) / 8), la);
    EXPECT_EQ(toHex(za, (size_t)la), toHex(zb, (size_t)lb));
    void *p = za;
    VSK_free(&p);
    p = zb;
    VSK_free(&p);

    // Point encoding round trip and its failures.
    sbyte4 plen = 0;
    // A point is one form byte followed by two coordinates of equal width, so P-256 needs 1 + 2 *
    // 32 = 65 bytes.
    ASSERT_EQ(OK, EC_getPointByteStringLen(c, &plen));
    Bytes pt(plen);
    ASSERT_EQ(OK, EC_writePointToBuffer(c, a->Qx, a->Qy, pt.data(), plen));
    PFEPtr x = nullptr, y = nullptr;
    ASSERT_EQ(OK, EC_byteStringToPoint(c, pt.data(), plen, &x, &y));
    EXPECT_EQ(OK, EC_verifyPublicKey(c, x, y));
    PrimeFieldPtr f = EC_getUnderlyingField(c);
    PRIMEFIELD_deleteElement(f, &x);
    PRIMEFIELD_deleteElement(f, &y);
    EXPECT_EQ(ERR_EC_BAD_POINT_LENGTH, EC_byteStringToPoint(c, pt.data(), plen - 1, &x, &y));
    Bytes badForm = pt;
    // 0x02 marks a compressed point, while the decoder is expected to take the uncompressed form
    // alone.
    badForm[0] = 0x02;
    EXPECT_EQ(ERR_EC_INVALID_KEY, EC_byteStringToPoint(c, badForm.data(), plen, &x, &y));
    Bytes big = pt;
    // Fills the x coordinate with FF bytes, which makes it larger than the field prime; the form
    // byte and y stay as they were.
    std::memset(big.data() + 1, 0xFF, (plen - 1) / 2);
    EXPECT_EQ(ERR_EC_ELEMENT_TOO_BIG, EC_byteStringToPoint(c, big.data(), plen, &x, &y));
    // A failed decode must leave no element behind, as nothing is deleted after these three calls.
    EXPECT_EQ(nullptr, x);

    // A point off the curve never reaches the scalar multiplication.
    Bytes off = pt;
    // Flips the lowest bit of y. Both coordinates still fit the field, so decoding succeeds and
    // the curve equation is what fails.
    off[plen - 1] ^= 1;
    ASSERT_EQ(OK, EC_byteStringToPoint(c, off.data(), plen, &x, &y));
    EXPECT_EQ(ERR_EC_POINT_NOT_ON_CURVE, EC_verifyPublicKey(c, x, y));
    // ECDH repeats the curve check itself, so a caller that left out EC_verifyPublicKey is still
    // refused.
    EXPECT_EQ(ERR_EC_POINT_NOT_ON_CURVE, ECDH_generateSharedSecretAux(c, x, y, a->k, &za, &la, 1));
    PRIMEFIELD_deleteElement(f, &x);
    PRIMEFIELD_deleteElement(f, &y);
    EC_deleteKey(&a);
    EC_deleteKey(&b);
  }
}

TEST(KitEcdsa, CavpSigVer) {
  KIT_LOAD_OR_SKIP("asymmetric/ECDSA/FIPS_186-3/SigVer.rsp", recs);
  int n = 0;
  for (const auto &r : recs) {
    // A section reads like P-256,SHA-256, with the curve before the comma and the hash directly
    // after it.
    std::string sec = r.sec("raw");
    size_t comma = sec.find(',');
    if (comma == std::string::npos || !r.has("Msg")) continue;
    PEllipticCurvePtr c = curveByName(sec.substr(0, comma));
    const BulkHashAlgo *h = suiteByName(sec.substr(comma + 1));
    // Sections for curves or hashes that the helpers do not know are passed over; the count at the
    // end guards against skipping too many.
    if (!c || !h) continue;
    Bytes d = digestOf(h, r.bytes("Msg"));
    Elem qx(c, r.bytes("Qx")), qy(c, r.bytes("Qy")), rr(c, r.bytes("R")), ss(c, r.bytes("S"));
    MSTATUS s = ECDSA_verifySignature(c, qx.e, qy.e, d.data(), (ubyte4)d.size(), rr.e, ss.e);
    EXPECT_EQ(r.get("Result")[0] == 'P', s == OK) << sec << " " << r.get("Result");
    n++;
  }
  EXPECT_GT(n, 100);
}

TEST(KitEcdsa, SignVerifyRawRoundTrip) {
  for (PEllipticCurvePtr c : {PrimeECP256, PrimeECP384, PrimeECP521}) {
    ECCKey *k = nullptr;
    ASSERT_EQ(OK, EC_newKey(c, &k));
    ASSERT_EQ(OK, EC_generateKeyPair(c, nullptr, nullptr, k->k, k->Qx, k->Qy));
    // EC_generateKeyPair gets the three elements and not the key object, so it cannot mark the key
    // as private; the test does that.
    k->privateKey = TRUE;
    // A raw signature is two numbers of n bytes each: 64 bytes for P-256, 96 for P-384 and 132 for
    // P-521.
    ubyte4 n = (EC_curveBits(c) + 7) / 8;
    Bytes digest(32, 0x5A), sig(2 * n);
    ASSERT_EQ(OK, ECDSA_signDigestRaw(k, digest.data(), 32, sig.data(), (ubyte4)sig.size()));
    EXPECT_EQ(OK, ECDSA_verifyDigestRaw(k, digest.data(), 32, sig.data(), (ubyte4)sig.size()));
    // Byte 3 lies in the first of the two numbers, so the digest stays right and the signature
    // becomes wrong.
    sig[3] ^= 1;
    EXPECT_EQ(ERR_EC_BAD_SIGNATURE, ECDSA_verifyDigestRaw(k, digest.data(), 32, sig.data(), (ubyte4)sig.size()));
    EXPECT_EQ(ERR_EC_BAD_SIGNATURE, ECDSA_verifyDigestRaw(k, digest.data(), 32, sig.data(), (ubyte4)sig.size() - 1));
    EC_deleteKey(&k);
  }
}

TEST(KitRsa, CavpSigVer15VerifyAndSign) {
  KIT_LOAD_OR_SKIP("asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp", recs);
  // Carried over from record to record: the values are read before the check for S, so a signature
  // record uses the latest modulus and primes.
  Bytes n, p, q;
  int verified = 0, signedOk = 0;
  for (const auto &r : recs) {
    if (r.has("n")) n = r.bytes("n");
    if (r.has("p")) p = r.bytes("p");
    if (r.has("q")) q = r.bytes("q");
    if (!r.has("S")) continue;
    const BulkHashAlgo *h = suiteByName(r.get("SHAAlg"));
    // An unknown hash stops the test here, where the ECDSA test would skip the record.
    ASSERT_NE(nullptr, h);
    Bytes e = r.bytes("e"), sig = r.bytes("S"), msg = r.bytes("Msg");
    // e is given zero-padded; the public key takes a 32-bit exponent.
    ubyte4 e32 = 0;
    // Leading zero bytes add nothing: 00 01 00 01 runs through 0, 1, 256 and ends at 65537.
    for (ubyte b : e) e32 = e32 << 8 | b;
    RSAKey *pub = nullptr;
    ASSERT_EQ(OK, RSA_createKey(&pub));
    ASSERT_EQ(OK, RSA_setPublicKeyParameters(pub, e32, n.data(), (ubyte4)n.size(), nullptr));
    Bytes d = digestOf(h, msg);
    ubyte got[64];
    sbyte4 gotLen = 0;
    ubyte4 ht = 0;
    MSTATUS s = CERT_decryptRSASignatureBuffer(pub, sig.data(), (ubyte4)sig.size(), got, &gotLen, &ht);
    // Three things must agree: the padding decodes, the embedded hash identifier is the expected
    // one, and the digest is equal. Comparing the digest alone would accept a signature that names
    // another hash.
    bool ok = s == OK && ht == h->hashId && toHex(got, (size_t)gotLen) == toHex(d);
    bool pass = r.get("Result")[0] == 'P';
    EXPECT_EQ(pass, ok) << r.get("SHAAlg") << " " << r.get("Result");
    verified++;
    // PKCS #1 v1.5 signing has no random part, so a valid signature can be reproduced byte for
    // byte. Records marked as failing have no such answer.
    if (pass) {
      // Signing the DigestInfo with the private key reproduces the signature.
      RSAKey *priv = nullptr;
      ASSERT_EQ(OK, RSA_createKey(&priv));
      ASSERT_EQ(OK, RSA_setAllKeyParameters(priv, e.data(), (ubyte4)e.size(), n.data(), (ubyte4)n.size(), p.data(),
                                            (ubyte4)p.size(), q.data(), (ubyte4)q.size(), nullptr));
      ubyte4 plen = 0;
      // The prefix is the fixed DER header for the hash; with the digest appended it forms the
      // DigestInfo.
      const ubyte *prefix = RSA_digestInfoPrefix(h->hashId, &plen);
      Bytes di(prefix, prefix + plen);
      di.insert(di.end(), d.begin(), d.end());
      Bytes out(n.size());
      ASSERT_EQ(OK, RSA_signMessage(priv, di.data(), (ubyte4)di.size(), out.data(), nullptr));
      EXPECT_EQ(toHex(sig), toHex(out));
      RSA_freeKey(&priv, nullptr);
      signedOk++;
    }
    RSA_freeKey(&pub, nullptr);
  }
  EXPECT_GT(verified, 100);
  EXPECT_GT(signedOk, 10);
}

TEST(KitRsa, StrictPaddingAndLengths) {
  RSAKey *k = nullptr;
  ASSERT_EQ(OK, RSA_createKey(&k));
  ASSERT_EQ(OK, RSA_generateKey(nullptr, k, 1024, nullptr));
  sbyte4 len = 0;
  ASSERT_EQ(OK, RSA_getCipherTextLength(k, &len));
  ASSERT_EQ(128, len);
  Bytes sig(128), back(128);
  // 117 is the largest content for a 128-byte modulus: 128 less 00 01, eight FF bytes and the 00
  // separator.
  Bytes data(117, 0x33);
  ASSERT_EQ(OK, RSA_signMessage(k, data.data(), 117, sig.data(), nullptr));
  EXPECT_EQ(ERR_RSA_BAD_LENGTH, RSA_signMessage(k, data.data(), 118, sig.data(), nullptr)) << "needs 11 bytes of padding";
  // Forge a block with only seven FF bytes: 00 01 FF*7 00 data.
  Bytes block(128, 0x44);
  block[0] = 0;
  block[1] = 1;
  std::memset(block.data() + 2, 0xFF, 7);
  // The separator sits at 2 + 7 = 9, one position too early, since the padding needs at least
  // eight FF bytes.
  block[9] = 0;
  Bytes forged(128);
  // The raw private operation is used because RSA_signMessage would build its own, correct
  // padding.
  ASSERT_EQ(OK, RSA_applyPrivateKey(k, block.data(), 128, forged.data()));
  ubyte4 outLen = 0;
  EXPECT_EQ(ERR_RSA_BAD_SIGNATURE, RSA_verifySignature(k, forged.data(), back.data(), &outLen, nullptr));
  // A correct block with the same content verifies.
  ASSERT_EQ(OK, RSA_verifySignature(k, sig.data(), back.data(), &outLen, nullptr));
  EXPECT_EQ(117u, outLen);
  // A signature one byte short is refused by the certificate check.
  ubyte dg[64];
  sbyte4 dl;
  ubyte4 ht;
  EXPECT_EQ(ERR_RSA_BAD_LENGTH, CERT_decryptRSASignatureBuffer(k, sig.data(), 127, dg, &dl, &ht));
  // Raw operations are inverses.
  Bytes m(128, 0x01), c(128), m2(128);
  // A zero top byte keeps the number below the 1024-bit modulus, without which the round trip
  // would return a reduced value.
  m[0] = 0;
  ASSERT_EQ(OK, RSA_applyPublicKey(k, m.data(), 128, c.data()));
  ASSERT_EQ(OK, RSA_applyPrivateKey(k, c.data(), 128, m2.data()));
  EXPECT_EQ(m, m2);
  // Oversized moduli (from a peer's certificate, say) are refused, not processed.
  Bytes huge(16384 / 8 + 2, 0xFF);
  EXPECT_EQ(ERR_RSA_BAD_KEY, RSA_setPublicKeyParameters(k, 65537, huge.data(), (ubyte4)huge.size(), nullptr));
  RSA_freeKey(&k, nullptr);
  EXPECT_EQ(nullptr, k);
}

TEST(KitDsa, CavpSigVer) {
  KIT_LOAD_OR_SKIP("asymmetric/DSA/FIPS_186-3/SigVer.rsp", recs);
  Bytes P, Q, G;
  int n = 0;
  for (const auto &r : recs) {
    // The three domain values arrive together and stay in force for the signature records that
    // follow.
    if (r.has("P")) {
      P = r.bytes("P");
      Q = r.bytes("Q");
      G = r.bytes("G");
    }
    if (!r.has("Msg")) continue;
    std::string raw = r.sec("raw");
    // Takes the text after the last comma and the space behind it, so a section ending in ",
    // SHA-256" gives SHA-256.
    const BulkHashAlgo *h = suiteByName(raw.substr(raw.rfind(',') + 2));
    if (!h) continue;
    DSAKey *k = nullptr;
    ASSERT_EQ(OK, DSA_createKey(&k));
    VLONG_vlongFromByteString(P.data(), (sbyte4)P.size(), &k->p, nullptr);
    VLONG_vlongFromByteString(Q.data(), (sbyte4)Q.size(), &k->q, nullptr);
    VLONG_vlongFromByteString(G.data(), (sbyte4)G.size(), &k->g, nullptr);
    Bytes y = r.bytes("Y"), rb = r.bytes("R"), sb = r.bytes("S");
    VLONG_vlongFromByteString(y.data(), (sbyte4)y.size(), &k->y, nullptr);
    vlong *rv = nullptr, *sv = nullptr;
    VLONG_vlongFromByteString(rb.data(), (sbyte4)rb.size(), &rv, nullptr);
    VLONG_vlongFromByteString(sb.data(), (sbyte4)sb.size(), &sv, nullptr);
    Bytes d = digestOf(h, r.bytes("Msg"));
    intBoolean valid = FALSE;
    // A wrong signature is no error for this call: the status stays OK and the verdict comes back
    // in valid, so both have to be looked at.
    ASSERT_EQ(OK, DSA_verifySignature(k, d.data(), (ubyte4)d.size(), rv, sv, &valid, nullptr));
    EXPECT_EQ(r.get("Result")[0] == 'P', valid == TRUE) << raw << " " << r.get("Result");
    VLONG_freeVlong(&rv, nullptr);
    VLONG_freeVlong(&sv, nullptr);
    DSA_freeKey(&k, nullptr);
    n++;
  }
  EXPECT_GT(n, 100);
}

TEST(KitDsa, GeneratorAndKeyPairSign) {
  // Domain from a known 2048/256 group: take the SigVer file's first such P, Q, G, then
  // rebuild g by the counting-down rule and sign with a fresh key pair.
  KIT_LOAD_OR_SKIP("asymmetric/DSA/FIPS_186-3/SigVer.rsp", recs);
  for (const auto &r : recs) {
    // A 32-byte Q means a 256-bit subgroup, which fits the 32-byte digest signed below.
    if (!r.has("P") || r.bytes("Q").size() != 32) continue;
    DSAKey *k = nullptr;
    ASSERT_EQ(OK, DSA_createKey(&k));
    Bytes P = r.bytes("P"), Q = r.bytes("Q");
    VLONG_vlongFromByteString(P.data(), (sbyte4)P.size(), &k->p, nullptr);
    VLONG_vlongFromByteString(Q.data(), (sbyte4)Q.size(), &k->q, nullptr);
    vlong *h = nullptr;
    ASSERT_EQ(OK, generateG(k, &h, nullptr));
    // g^q = 1 mod p
    vlong *t = nullptr;
    // q is prime, so g^q = 1 means that g has order q, or is 1 itself.
    ASSERT_EQ(OK, VLONG_modexp(k->g, k->q, k->p, &t, nullptr));
    EXPECT_EQ(0, VLONG_compareUnsigned(t, 1));
    ASSERT_EQ(OK, DSA_computeKeyPair(nullptr, k, nullptr));
    Bytes d(32, 0x11);
    vlong *rr = nullptr, *ss = nullptr;
    ASSERT_EQ(OK, DSA_computeSignature(nullptr, k, d.data(), 32, &rr, &ss, nullptr));
    intBoolean valid = FALSE;
    ASSERT_EQ(OK, DSA_verifySignature(k, d.data(), 32, rr, ss, &valid, nullptr));
    EXPECT_TRUE(valid);
    // With one digest bit flipped the call must still return OK, but set valid to false.
    d[0] ^= 1;
    ASSERT_EQ(OK, DSA_verifySignature(k, d.data(), 32, rr, ss, &valid, nullptr));
    EXPECT_FALSE(valid);
    for (vlong **v : {&h, &t, &rr, &ss}) VLONG_freeVlong(v, nullptr);
    DSA_freeKey(&k, nullptr);
    // One domain is enough, as the search and the key pair work take large modular powers.
    break;
  }
}

// NIST KAS FFC (dhStatic, ZZ only): Z = YstatCAVS ^ XstatIUT mod P, padded to |P|.
TEST(KitDh, NistKasFfcZZOnly) {
  KIT_LOAD_OR_SKIP("asymmetric/DH/KASValidityTest_FFCStatic_NOKC_ZZOnly_init.fax", recs);
  Bytes P, G;
  int correct = 0, changed = 0;
  for (const auto &r : recs) {
    if (r.has("P")) {
      P = r.bytes("P");
      G = r.bytes("G");
    }
    if (!r.has("Z") || P.empty()) continue;
    std::string result = r.get("Result");
    bool pass = result[0] == 'P';
    // The number in brackets in Result gives the reason for a failure; the trailing space keeps it
    // from matching a longer number.
    bool zChanged = result.find("(5 ") != std::string::npos;
    bool privChanged = result.find("(4 ") != std::string::npos;
    // Three kinds of record go on: correct ones, those with a changed Z and those with a changed
    // private value.
    if (!pass && !zChanged && !privChanged) continue;  // subgroup checks need q, which IKE groups do not carry
    diffieHellmanContext *ctx = nullptr;
    ASSERT_EQ(OK, DH_allocate(&ctx));
    Bytes x = r.bytes("XstatIUT"), f = r.bytes("YstatCAVS");
    VLONG_vlongFromByteString(P.data(), (sbyte4)P.size(), &ctx->dh_p, nullptr);
    VLONG_vlongFromByteString(G.data(), (sbyte4)G.size(), &ctx->dh_g, nullptr);
    // The private value comes from the record, so the context is filled in by hand and not through
    // DH_allocateServer, which would choose its own.
    VLONG_vlongFromByteString(x.data(), (sbyte4)x.size(), &ctx->dh_y, nullptr);
    ASSERT_EQ(OK, DH_setPeerPublicValue(ctx, f.data(), (ubyte4)f.size()));
    ASSERT_EQ(OK, DH_computeKeyExchange(ctx, nullptr));
    // The buffer has the length of P and the comparison covers it whole, so a secret with leading
    // zero bytes must keep them.
    Bytes z(P.size());
    sbyte4 zl = (sbyte4)z.size();
    ASSERT_EQ(OK, VLONG_byteStringFromVlong(ctx->dh_k, z.data(), &zl));
    if (privChanged) {
      Bytes y = r.bytes("YstatIUT"), e(P.size());
      sbyte4 el = (sbyte4)e.size();
      VLONG_byteStringFromVlong(ctx->dh_e, e.data(), &el);
      // Left-pads the stated value to the length of P: with a 256-byte P, 255 bytes get one zero
      // in front. Otherwise the strings could differ through their length alone.
      Bytes yPad(P.size() - y.size(), 0);
      yPad.insert(yPad.end(), y.begin(), y.end());
      EXPECT_NE(toHex(yPad), toHex(e)) << "g^x differs from the stated public value";
    } else {
      EXPECT_EQ(pass, toHex(z) == toHex(r.bytes("Z"))) << r.get("COUNT") << " " << result;
      (pass ? correct : changed)++;
    }
    DH_freeDhContext(&ctx, nullptr);
  }
  // The two counts prove that both verdicts occurred, since a run of a single kind would say
  // little.
  EXPECT_GT(correct, 30);
  EXPECT_GT(changed, 3);
}

TEST(KitDsa, DomainGenerationReturnsSeedAndCounter) {
  DSAKey *k = nullptr;
  ASSERT_EQ(OK, DSA_createKey(&k));
  // Starts at -1, so the later check for 0 or more shows that the generator wrote it.
  sbyte4 counter = -1;
  ubyte seed[20];
  // This generator refuses the 2048/224 pair. The same key object then serves for 1024/160, so a
  // refusal must leave it usable.
  EXPECT_EQ(ERR_DSA_BAD_PARAMS, DSA2_generatePQ(nullptr, k, 2048, 224, &counter, seed, nullptr));
  ASSERT_EQ(OK, DSA2_generatePQ(nullptr, k, 1024, 160, &counter, seed, nullptr));
  EXPECT_EQ(1024u, VLONG_bitLength(k->p));
  EXPECT_EQ(160u, VLONG_bitLength(k->q));
  EXPECT_GE(counter, 0);
  EXPECT_TRUE(VLONG_isPrime(k->q));
  // q divides p - 1
  vlong *pm1 = nullptr, *rem = nullptr, *quo = nullptr;
  // Works on a copy, because decrementing k->p itself would damage the key.
  VLONG_makeVlongFromVlong(k->p, &pm1, nullptr);
  VLONG_decrement(pm1, nullptr);
  VLONG_allocVlong(&rem, nullptr);
  VLONG_allocVlong(&quo, nullptr);
  // The arguments are quotient, dividend, divisor and remainder; the remainder is what counts
  // here.
  ASSERT_EQ(OK, VLONG_unsignedDivide(quo, pm1, k->q, rem, nullptr));
  EXPECT_TRUE(VLONG_isZero(rem));
  for (vlong **v : {&pm1, &rem, &quo}) VLONG_freeVlong(v, nullptr);
  DSA_freeKey(&k, nullptr);
}

// CAVP public-key validation: coordinates in range and the point on the curve.
TEST(KitEcdsa, CavpPublicKeyValidation) {
  KIT_LOAD_OR_SKIP("asymmetric/ECDSA/FIPS_186-3/PKV.rsp", recs);
  int n = 0;
  for (const auto &r : recs) {
    PEllipticCurvePtr c = curveByName(r.sec("mode"));
    if (!c || !r.has("Qx")) continue;
    Elem x(c), y(c);
    // The status runs through three steps and the first failure stays: x out of range, y out of
    // range, or a point off the curve. Calling set directly is what makes the first two visible.
    MSTATUS s = x.set(r.bytes("Qx"));
    if (s == OK) s = y.set(r.bytes("Qy"));
    if (s == OK) s = EC_verifyPublicKey(c, x.e, y.e);
    EXPECT_EQ(r.get("Result")[0] == 'P', s == OK) << r.sec("mode") << " " << r.get("Result");
    n++;
  }
  // An exact count, so a record lost in parsing or a curve that is no longer recognised shows up
  // here.
  EXPECT_EQ(36, n);
}
