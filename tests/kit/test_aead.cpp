// The ESP suites behind one AEAD interface: round trips, tampering, and agreement with
// the independent primitives (kit GCM, CBC + HMAC computed by hand).
#include <gtest/gtest.h>

#include <cstring>

#include "kit/crypto/aead.h"
#include "kit/crypto/cipher.h"
#include "kit/crypto/fips_status.h"
#include "kit/crypto/hmac.h"
#include "kit/crypto/xcbc.h"
#include "vectors.h"

using namespace kittest;
using namespace kova::kit;

namespace {

// Runs the cipher suites through seal and open on one Aead interface, then recomputes chosen
// results with lower-level primitives to pin down key layout, nonce and MAC input. The table
// kSuites drives the round trips, while the comparison tests each fix one suite. Inputs are
// deterministic, so a failure repeats exactly. The last test changes the module status, which
// outlives the Aead object, and has to restore it before other tests run.
Bytes pattern(size_t n, ubyte seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (ubyte)(seed + i * 7);
  return b;
}

struct SuiteCase {
  const char *name;
  // Filled in the order cipher, integrity algorithm, cipher key bytes, tag bytes. The key length
  // leaves out the GCM salt and the MAC key.
  AeadSpec params;
};

// GCM and GMAC produce their own tag and so name no integrity algorithm. The HMAC suites keep only
// the front of the digest, for example 12 of the 20 SHA-1 bytes.
const SuiteCase kSuites[] = {
    {"gcm16-128", {EncrAlg::AesGcm, IntegAlg::None, 16, 16}},
    {"gcm12-256", {EncrAlg::AesGcm, IntegAlg::None, 32, 12}},
    {"gcm8-192", {EncrAlg::AesGcm, IntegAlg::None, 24, 8}},
    {"gmac-128", {EncrAlg::AesGmac, IntegAlg::None, 16, 16}},
    {"aescbc-sha1", {EncrAlg::AesCbc, IntegAlg::HmacSha1_96, 16, 12}},
    {"aescbc256-sha256", {EncrAlg::AesCbc, IntegAlg::HmacSha256_128, 32, 16}},
    {"aescbc-sha384", {EncrAlg::AesCbc, IntegAlg::HmacSha384_192, 24, 24}},
    {"aescbc-sha512", {EncrAlg::AesCbc, IntegAlg::HmacSha512_256, 16, 32}},
    {"aescbc-md5", {EncrAlg::AesCbc, IntegAlg::HmacMd5_96, 16, 12}},
    {"aescbc-xcbc", {EncrAlg::AesCbc, IntegAlg::AesXcbc96, 16, 12}},
    {"aesctr-sha256", {EncrAlg::AesCtr, IntegAlg::HmacSha256_128, 16, 16}},
    {"3des-sha1", {EncrAlg::TripleDesCbc, IntegAlg::HmacSha1_96, 24, 12}},
    {"null-sha256", {EncrAlg::None, IntegAlg::HmacSha256_128, 0, 16}},
};

} // namespace

TEST(KitAead, EverySuiteRoundTripsAndRejectsTampering) {
  for (const auto &sc : kSuites) {
    // The length is asked of the spec because the material also holds a salt or a MAC key: 16 + 4
    // bytes for gcm16-128, 16 + 20 for aescbc-sha1.
    Bytes km = pattern(aeadKeyMaterialLen(sc.params), 3);
    MSTATUS st = -1;
    auto a = Aead::create(sc.params, km, &st);
    ASSERT_NE(nullptr, a) << sc.name << " status " << st;
    EXPECT_EQ(sc.params.icvLen, a->icvLen()) << sc.name;
    Bytes iv = pattern(a->ivLen(), 9), aad = pattern(8, 1);
    // Zero checks a tag over no payload. The others are multiples of 16 (1392 is 87 * 16), so they
    // fit 8-byte and 16-byte cipher blocks.
    for (size_t len : {size_t(0), size_t(16), size_t(64), size_t(1392)}) {
      if (len % a->blockSize()) continue;
      Bytes pt = pattern(len, 5), ct(len), back(len), icv(a->icvLen());
      ASSERT_EQ(OK, a->seal(iv, aad, pt.data(), len, ct.data(), icv.data())) << sc.name;
      // Null encryption and GMAC leave the payload readable, and two empty buffers are equal, so
      // these cases are left out.
      if (sc.params.encr != EncrAlg::None && sc.params.encr != EncrAlg::AesGmac && len) {
        EXPECT_NE(pt, ct) << sc.name;
      }
      ASSERT_EQ(OK, a->open(iv, aad, ct.data(), len, back.data(), icv.data())) << sc.name;
      EXPECT_EQ(pt, back) << sc.name;
      // In place works too.
      Bytes inplace = pt;
      // This overwrites icv, but key, IV, AAD and plaintext are unchanged, so the tag still
      // matches ct in the checks below.
      ASSERT_EQ(OK, a->seal(iv, aad, inplace.data(), len, inplace.data(), icv.data()));
      ASSERT_EQ(OK, a->open(iv, aad, inplace.data(), len, inplace.data(), icv.data()));
      EXPECT_EQ(pt, inplace);
      // Any flipped bit in icv, aad, iv or ciphertext is refused.
      Bytes bad = icv;
      bad[0] ^= 1;
      EXPECT_EQ(ERR_AEAD_AUTH_FAILED, a->open(iv, aad, ct.data(), len, back.data(), bad.data())) << sc.name;
      Bytes badAad = aad;
      badAad[7] ^= 0x80;
      EXPECT_EQ(ERR_AEAD_AUTH_FAILED, a->open(iv, badAad, ct.data(), len, back.data(), icv.data())) << sc.name;
      // A suite without an IV has no byte to flip.
      if (!iv.empty()) {
        Bytes badIv = iv;
        badIv[0] ^= 4;
        EXPECT_EQ(ERR_AEAD_AUTH_FAILED, a->open(badIv, aad, ct.data(), len, back.data(), icv.data())) << sc.name;
      }
      if (len) {
        Bytes badCt = ct;
        // The last byte is changed, so a MAC that stopped short of the end would be noticed.
        badCt[len - 1] ^= 2;
        EXPECT_EQ(ERR_AEAD_AUTH_FAILED, a->open(iv, aad, badCt.data(), len, back.data(), icv.data())) << sc.name;
      }
    }
  }
}

TEST(KitAead, GcmMatchesRfc4106NonceLayout) {
  AeadSpec params{EncrAlg::AesGcm, IntegAlg::None, 16, 16};
  // 16 bytes of AES key followed by 4 bytes of salt.
  Bytes km = pattern(20, 11);
  auto a = Aead::create(params, km);
  ASSERT_NE(nullptr, a);
  // 77 is not a multiple of 16, so the last block is partial: four full blocks and 13 bytes.
  Bytes iv = pattern(8, 2), aad = pattern(12, 4), pt = pattern(77, 6), ct(77), icv(16);
  ASSERT_EQ(OK, a->seal(iv, aad, pt.data(), pt.size(), ct.data(), icv.data()));
  // Nonce = salt (last four bytes of the key material) || explicit iv.
  Bytes nonce(km.begin() + 16, km.end());
  nonce.insert(nonce.end(), iv.begin(), iv.end());
  BulkCtx g = GCM_createCtx_256b(km.data(), 16, 1);
  ASSERT_EQ(OK, GCM_init_256b(g, nonce.data(), 12, aad.data(), (ubyte4)aad.size()));
  Bytes ref = pt;
  ASSERT_EQ(OK, GCM_update_encrypt_256b(g, ref.data(), (ubyte4)ref.size()));
  ubyte tag[16];
  ASSERT_EQ(OK, GCM_final_256b(g, tag));
  GCM_deleteCtx_256b(&g);
  EXPECT_EQ(toHex(ref), toHex(ct));
  EXPECT_EQ(toHex(tag, 16), toHex(icv));
}

TEST(KitAead, CbcHmacIsEncryptThenMacOverAadIvCiphertext) {
  AeadSpec params{EncrAlg::AesCbc, IntegAlg::HmacSha256_128, 16, 16};
  // 16 bytes of AES key, then 32 bytes of HMAC key, which is why the MAC below starts at offset
  // 16.
  Bytes km = pattern(48, 21);
  auto a = Aead::create(params, km);
  ASSERT_NE(nullptr, a);
  Bytes iv = pattern(16, 3), aad = pattern(8, 8), pt = pattern(64, 1), ct(64), icv(16);
  ASSERT_EQ(OK, a->seal(iv, aad, pt.data(), 64, ct.data(), icv.data()));
  Bytes ref = pt, ivc = iv;
  // The cipher works on copies, so the iv that enters the MAC input below is the one seal was
  // given.
  BulkCtx c = CreateAESCtx(km.data(), 16, 1);
  ASSERT_EQ(OK, DoAES(c, ref.data(), 64, 1, ivc.data()));
  DeleteAESCtx(&c);
  EXPECT_EQ(ref, ct);
  Bytes macIn = aad;
  macIn.insert(macIn.end(), iv.begin(), iv.end());
  macIn.insert(macIn.end(), ct.begin(), ct.end());
  ubyte mac[32];
  ASSERT_EQ(OK, HmacQuick(km.data() + 16, 32, macIn.data(), (sbyte4)macIn.size(), mac, &CRYPTO_SHA256Suite));
  // The tag is the first 16 of the 32 digest bytes.
  EXPECT_EQ(toHex(mac, 16), toHex(icv));
}

TEST(KitAead, XcbcIntegrityMatchesTheKitMac) {
  AeadSpec params{EncrAlg::None, IntegAlg::AesXcbc96, 0, 12};
  Bytes km = hex("000102030405060708090a0b0c0d0e0f");
  auto a = Aead::create(params, km);
  ASSERT_NE(nullptr, a);
  Bytes pt = pattern(34, 0), out(34), icv(12);
  // Replaces the pattern with the counting bytes 0 to 33. With IV and AAD empty, the MAC covers
  // just these.
  for (size_t i = 0; i < 34; i++) pt[i] = (ubyte)i;
  ASSERT_EQ(OK, a->seal({}, {}, pt.data(), 34, out.data(), icv.data()));
  EXPECT_EQ("becbb3bccdb518a30677d548", toHex(icv));
}

TEST(KitAead, BadSpecsAndKeysAreRefused) {
  MSTATUS st = 0;
  // Each refused spec breaks one rule. Here it is GCM combined with a separate integrity
  // algorithm.
  EXPECT_EQ(nullptr, Aead::create({EncrAlg::AesGcm, IntegAlg::HmacSha1_96, 16, 16}, pattern(40, 1), &st));
  EXPECT_EQ(ERR_INVALID_ARG, st);
  // 16 bytes cover the AES key alone; 20 are needed.
  EXPECT_EQ(nullptr, Aead::create({EncrAlg::AesGcm, IntegAlg::None, 16, 16}, pattern(16, 1), &st));
  EXPECT_EQ(ERR_BAD_LENGTH, st) << "missing salt";
  // The key material has the right length, so the 10-byte tag is what gets refused.
  EXPECT_EQ(nullptr, Aead::create({EncrAlg::AesGcm, IntegAlg::None, 16, 10}, pattern(20, 1), &st));
  // CBC without an integrity algorithm would leave the ciphertext unauthenticated.
  EXPECT_EQ(nullptr, Aead::create({EncrAlg::AesCbc, IntegAlg::None, 16, 12}, pattern(16, 1), &st));
  // 40 bytes match a 20-byte cipher key plus a 20-byte SHA-1 key, so the refusal is about 20 not
  // being an AES key size.
  EXPECT_EQ(nullptr, Aead::create({EncrAlg::AesCbc, IntegAlg::HmacSha1_96, 20, 12}, pattern(40, 1), &st));
  auto a = Aead::create({EncrAlg::AesCbc, IntegAlg::HmacSha1_96, 16, 12}, pattern(36, 1), &st);
  ASSERT_NE(nullptr, a);
  Bytes iv(16), icv(12), data(17);
  // CBC takes whole 16-byte blocks and adds no padding here, so 17 bytes are an error.
  EXPECT_EQ(ERR_BAD_LENGTH, a->seal(iv, {}, data.data(), 17, data.data(), icv.data()));
  EXPECT_EQ(ERR_AEAD_BAD_IV, a->seal(Bytes(8), {}, data.data(), 16, data.data(), icv.data()));
  // The status is set after a was created, so this shows that seal checks it too, not just create.
  // Both hand back the same -77.
  FIPS_setModuleStatus(-77);
  EXPECT_EQ(-77, a->seal(iv, {}, data.data(), 16, data.data(), icv.data()));
  EXPECT_EQ(nullptr, Aead::create({EncrAlg::AesCbc, IntegAlg::HmacSha1_96, 16, 12}, pattern(36, 1), &st));
  EXPECT_EQ(-77, st);
  // Without this reset, later tests in the same process would meet the failed status.
  FIPS_setModuleStatus(0);
}
