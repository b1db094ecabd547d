// The one-pass AES-CBC + HMAC-SHA-256 sealing against OpenSSL's own routines and NIST's CBC
// vectors, and the ESP suite that uses it.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>

#include "ipsec/test_util.h"
#include "kit/ipsec/cbc_sha256_seal.h"
#include "kit/ipsec/esp_suite.h"

using namespace kova::test;
using kova::kit::ipsec::CbcSha256Sealer;
using kova::kit::ipsec::EspSuite;
using kova::kit::ipsec::EspSuiteParams;

namespace {

// msg = aad | iv | plaintext: the reference encryption (OpenSSL's CBC) in place and the HMAC
// over the whole (OpenSSL's one-shot HMAC), truncated to 16 bytes.
Bytes referenceSeal(const Bytes &encKey, const Bytes &authKey, Bytes &msg, size_t aadLen) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  const EVP_CIPHER *cipher = encKey.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  int outl = 0;
  const size_t len = msg.size() - aadLen - 16;
  EXPECT_EQ(EVP_EncryptInit_ex(c, cipher, nullptr, encKey.data(), msg.data() + aadLen), 1);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EXPECT_EQ(EVP_EncryptUpdate(c, msg.data() + aadLen + 16, &outl, msg.data() + aadLen + 16, static_cast<int>(len)), 1);
  EVP_CIPHER_CTX_free(c);
  uint8_t md[32];
  unsigned int mdLen = sizeof md;
  HMAC(EVP_sha256(), authKey.data(), static_cast<int>(authKey.size()), msg.data(), msg.size(), md, &mdLen);
  return Bytes(md, md + 16);
}

std::unique_ptr<CbcSha256Sealer> sealerOrSkip(const Bytes &encKey, const Bytes &authKey) {
  return CbcSha256Sealer::create(encKey.data(), static_cast<uint32_t>(encKey.size()), authKey.data(),
                                 static_cast<uint32_t>(authKey.size()));
}

#define SEALER_OR_SKIP(var, enc, auth)                                                        \
  auto var = sealerOrSkip(enc, auth);                                                         \
  if (!var) GTEST_SKIP() << "this CPU has no AES-NI and SHA extensions; the library seals"

TEST(CbcSha256SealerTest, MatchesOpenSslOverEveryTailShape) {
  std::mt19937 rng(7);
  auto random = [&](size_t n) {
    Bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  // Message lengths cover every remainder of the 64-byte hash block, including the one whose
  // padding takes a second block; HMAC keys cover short, block-sized and hashed (over 64).
  int checked = 0;
  for (size_t keyLen : {16u, 32u})
    for (size_t authLen : {20u, 32u, 64u, 65u, 131u})
      for (size_t aadLen : {0u, 8u, 12u})
        for (size_t len = 0; len <= 272; len += 16) {
          const Bytes enc = random(keyLen), auth = random(authLen);
          SEALER_OR_SKIP(sealer, enc, auth);
          Bytes ours = random(aadLen + 16 + len), theirs = ours;
          uint8_t icv[16];
          sealer->seal(ours.data(), static_cast<uint32_t>(aadLen), ours.data() + aadLen + 16, static_cast<uint32_t>(len),
                       icv, sizeof icv);
          const Bytes expectIcv = referenceSeal(enc, auth, theirs, aadLen);
          ASSERT_EQ(toHex(ours), toHex(theirs)) << "key " << keyLen << " aad " << aadLen << " len " << len;
          ASSERT_EQ(toHex(icv, sizeof icv), toHex(expectIcv)) << "key " << keyLen << " hmac key " << authLen << " aad "
                                                            << aadLen << " len " << len;
          ++checked;
        }
  EXPECT_EQ(checked, 2 * 5 * 3 * 18);
}

// NIST CAVP CBC encryption vectors (single and multi-block messages, both key sizes); the ICV
// is checked against OpenSSL's HMAC over the same header, IV and ciphertext.
TEST(CbcSha256SealerTest, MatchesNistCbcVectors) {
  const std::string dir = "/usr/lib/python3/dist-packages/cryptography_vectors/ciphers/AES/CBC/";
  const Bytes auth = keyBytes(32, 9);
  const Bytes header = {0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x2a};
  SEALER_OR_SKIP(probe, keyBytes(16, 1), auth);
  int checked = 0;
  for (const char *file : {"CBCMMT128.rsp", "CBCMMT256.rsp", "CBCGFSbox128.rsp", "CBCGFSbox256.rsp",
                           "CBCVarTxt128.rsp", "CBCKeySbox256.rsp"}) {
    const bool read = forEachCavpCase(dir + file, [&](const CavpFields &section, const CavpFields &v) {
      if (!section.count("ENCRYPT")) return;
      const Bytes key = fromHex(cavpField(v, "KEY")), iv = fromHex(cavpField(v, "IV"));
      const Bytes pt = fromHex(cavpField(v, "PLAINTEXT"));
      auto sealer = sealerOrSkip(key, auth);
      ASSERT_TRUE(sealer);
      Bytes msg = header;
      msg.insert(msg.end(), iv.begin(), iv.end());
      msg.insert(msg.end(), pt.begin(), pt.end());
      Bytes reference = msg;
      uint8_t icv[16];
      sealer->seal(msg.data(), 8, msg.data() + 24, static_cast<uint32_t>(pt.size()), icv, sizeof icv);
      EXPECT_EQ(toHex(msg.data() + 24, pt.size()), cavpField(v, "CIPHERTEXT")) << file << " COUNT " << cavpField(v, "COUNT");
      EXPECT_EQ(toHex(icv, sizeof icv), toHex(referenceSeal(key, auth, reference, 8)))
          << file << " COUNT " << cavpField(v, "COUNT");
      ++checked;
    });
    if (!read) GTEST_SKIP() << "python3-cryptography-vectors not installed";
  }
  EXPECT_EQ(checked, 176);  // every encryption case of the six files
}

// The ESP suite seals in one pass where header, IV and data lie together (as the IPsec layer
// lays packets out) and through the library otherwise: both give the same packet, and the
// receiving suite opens it.
TEST(CbcSha256SealerTest, SuiteGivesOnePacketEitherWay) {
  for (uint32_t keyLen : {16u, 32u}) {
    const Bytes enc = keyBytes(keyLen, 3), auth = keyBytes(32, 4);
    EspSuiteParams p;
    p.cipher = 4;  // AES-CBC
    p.encKey = enc.data();
    p.encKeyLen = keyLen;
    p.auth = 4;  // HMAC-SHA-256-128
    p.authKey = auth.data();
    p.authKeyLen = 32;
    auto out = EspSuite::create(p, true);
    auto in = EspSuite::create(p, false);
    ASSERT_TRUE(out && in);
    for (uint32_t len : {16u, 48u, 1392u}) {
      Bytes together(8 + 16 + len);
      for (size_t i = 0; i < together.size(); ++i) together[i] = static_cast<uint8_t>(i * 7 + len);
      ASSERT_TRUE(out->makeIv(99, together.data() + 8));
      Bytes header(together.begin(), together.begin() + 8), iv(together.begin() + 8, together.begin() + 24),
          apart(together.begin() + 24, together.end());
      const Bytes plain = apart;
      uint8_t icvTogether[16], icvApart[16];
      ASSERT_TRUE(out->seal(together.data(), 8, together.data() + 8, together.data() + 24, len, icvTogether));
      ASSERT_TRUE(out->seal(header.data(), 8, iv.data(), apart.data(), len, icvApart));
      EXPECT_EQ(toHex(together.data() + 24, len), toHex(apart)) << "key " << keyLen << " len " << len;
      EXPECT_EQ(toHex(icvTogether, 16), toHex(icvApart, 16)) << "key " << keyLen << " len " << len;
      ASSERT_TRUE(in->open(together.data(), 8, together.data() + 8, together.data() + 24, len, icvTogether));
      EXPECT_EQ(toHex(together.data() + 24, len), toHex(plain));
    }
  }
}

} // namespace
