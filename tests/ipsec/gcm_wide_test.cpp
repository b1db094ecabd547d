// The sixteen-blocks-at-a-time AES-GCM against OpenSSL's own GCM, and the ESP suite that uses it
// (NIST's vectors run through the suite in ipsec_test.cpp).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>
#include <vector>

#include "ipsec/test_util.h"
#include "kit/ipsec/esp_suite.h"
#include "kit/ipsec/gcm_wide.h"

using namespace kova::test;
using kova::kit::ipsec::EspSuite;
using kova::kit::ipsec::EspSuiteParams;
using kova::kit::ipsec::GcmWide;

namespace {

// OpenSSL's GCM over data in place; the full tag.
Bytes referenceSeal(const Bytes &key, const Bytes &nonce, const Bytes &aad, Bytes &data) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int outl = 0;
  Bytes tag(16);
  EXPECT_EQ(EVP_EncryptInit_ex(c, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, key.data(),
                               nonce.data()),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &outl, aad.data(), static_cast<int>(aad.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(c, data.data(), &outl, data.data(), static_cast<int>(data.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(c, data.data() + outl, &outl), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data()), 1);
  EVP_CIPHER_CTX_free(c);
  return tag;
}

Bytes randomBytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

#define GCM_OR_SKIP(var, key)                                                      \
  auto var = GcmWide::create(key.data(), static_cast<uint32_t>(key.size()));       \
  if (!var) GTEST_SKIP() << "this CPU has no 512-bit vector AES; the library's GCM runs"

} // namespace

// Every length up to a jumbo frame's and past it, with ESP's header lengths (and an odd one),
// both key sizes: the same ciphertext and tag as the library, and back again.
TEST(GcmWideTest, MatchesTheLibraryAtEveryLength) {
  std::mt19937 rng(20261219);
  for (size_t keyLen : {16u, 32u}) {
    const Bytes key = randomBytes(rng, keyLen);
    GCM_OR_SKIP(gcm, key);
    for (size_t aadLen : {0u, 8u, 12u, 33u}) {
      for (size_t len = 0; len <= 1600; len += (len < 600 ? 1 : 7)) {
        const Bytes nonce = randomBytes(rng, 12), aad = randomBytes(rng, aadLen), plain = randomBytes(rng, len + 1);
        Bytes ours(plain.begin(), plain.end() - 1), theirs = ours;
        const Bytes tag = referenceSeal(key, nonce, aad, theirs);
        Bytes ourTag(16);
        // One byte past the end stays as it was: the masked stores write nothing beyond.
        ours.push_back(plain.back());
        gcm->seal(nonce.data(), aad.data(), static_cast<uint32_t>(aadLen), ours.data(), static_cast<uint32_t>(len),
                  ourTag.data(), 16);
        ASSERT_EQ(ours.back(), plain.back()) << "wrote past the data, length " << len;
        ours.pop_back();
        ASSERT_EQ(toHex(ours), toHex(theirs)) << "key " << keyLen << " aad " << aadLen << " length " << len;
        ASSERT_EQ(toHex(ourTag), toHex(tag)) << "key " << keyLen << " aad " << aadLen << " length " << len;
        ASSERT_TRUE(gcm->open(nonce.data(), aad.data(), static_cast<uint32_t>(aadLen), ours.data(),
                              static_cast<uint32_t>(len), tag.data(), 16));
        ASSERT_EQ(toHex(ours), toHex(Bytes(plain.begin(), plain.end() - 1)));
      }
    }
  }
}

// A changed byte anywhere (header, ciphertext, tag) fails the open, at each tag length ESP uses;
// a truncated tag is checked over its own length only.
TEST(GcmWideTest, RefusesAnyChange) {
  std::mt19937 rng(7);
  const Bytes key = randomBytes(rng, 32), nonce = randomBytes(rng, 12), aad = randomBytes(rng, 8);
  GCM_OR_SKIP(gcm, key);
  const Bytes plain = randomBytes(rng, 1348);
  Bytes sealed = plain, tag(16);
  gcm->seal(nonce.data(), aad.data(), 8, sealed.data(), static_cast<uint32_t>(sealed.size()), tag.data(), 16);
  for (uint32_t tagLen : {8u, 12u, 16u}) {
    for (size_t where : {size_t{0}, size_t{255}, size_t{256}, size_t{1347}}) {
      Bytes c = sealed;
      c[where] ^= 0x40;
      EXPECT_FALSE(gcm->open(nonce.data(), aad.data(), 8, c.data(), static_cast<uint32_t>(c.size()), tag.data(), tagLen))
          << "ciphertext byte " << where;
    }
    Bytes a = aad;
    a[3] ^= 1;
    Bytes c = sealed;
    EXPECT_FALSE(gcm->open(nonce.data(), a.data(), 8, c.data(), static_cast<uint32_t>(c.size()), tag.data(), tagLen));
    Bytes t = tag;
    t[tagLen - 1] ^= 1;
    c = sealed;
    EXPECT_FALSE(gcm->open(nonce.data(), aad.data(), 8, c.data(), static_cast<uint32_t>(c.size()), t.data(), tagLen));
    t = tag;
    t[15] ^= tagLen < 16 ? 1 : 0;  // beyond a truncated tag: not compared
    c = sealed;
    EXPECT_TRUE(gcm->open(nonce.data(), aad.data(), 8, c.data(), static_cast<uint32_t>(c.size()), t.data(), tagLen));
    EXPECT_EQ(c, plain);
  }
}

// The ESP suite on a CPU that has the routine: its nonce (salt, then the packet's IV), tag and
// ciphertext are the library's, and what it seals it opens again.
TEST(GcmWideTest, SuiteAgreesWithTheLibrary) {
  const Bytes keySalt = keyBytes(36, 9);
  GCM_OR_SKIP(gcm, Bytes(keySalt.begin(), keySalt.begin() + 32));
  EspSuiteParams p;
  p.cipher = kova::kit::ipsec::kCipherAesGcm;
  p.encKey = keySalt.data();
  p.encKeyLen = 36;
  p.icvLen = 16;
  auto enc = EspSuite::create(p, true);
  auto dec = EspSuite::create(p, false);
  ASSERT_TRUE(enc && dec);
  const Bytes aad = keyBytes(8, 3), iv = keyBytes(8, 4), plain = keyBytes(1400, 5);
  Bytes nonce(keySalt.begin() + 32, keySalt.end());
  nonce.insert(nonce.end(), iv.begin(), iv.end());
  Bytes data = plain, icv(16);
  ASSERT_TRUE(enc->seal(aad.data(), 8, iv.data(), data.data(), static_cast<uint32_t>(data.size()), icv.data()));
  Bytes reference = plain;
  EXPECT_EQ(toHex(icv), toHex(referenceSeal(Bytes(keySalt.begin(), keySalt.begin() + 32), nonce, aad, reference)));
  EXPECT_EQ(data, reference);
  ASSERT_TRUE(dec->open(aad.data(), 8, iv.data(), data.data(), static_cast<uint32_t>(data.size()), icv.data()));
  EXPECT_EQ(data, plain);
}
