// The one-pass AES-CBC + HMAC-SHA-256 sealing and opening against OpenSSL's own routines and
// NIST's CBC vectors, and the ESP suite that uses them.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <random>
#include <vector>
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

std::unique_ptr<CbcSha256Sealer> makeSealer(const Bytes &encKey, const Bytes &authKey) {
  return CbcSha256Sealer::create(encKey.data(), static_cast<uint32_t>(encKey.size()), authKey.data(),
                                 static_cast<uint32_t>(authKey.size()));
}

// AES-CBC with HMAC-SHA-256-128 under these keys.
EspSuiteParams cbcSha256(const Bytes &enc, const Bytes &auth) {
  EspSuiteParams p;
  p.cipher = kova::kit::ipsec::kCipherAesCbc;
  p.encKey = enc.data();
  p.encKeyLen = static_cast<uint32_t>(enc.size());
  p.auth = kova::kit::ipsec::kAuthHmacSha256;
  p.authKey = auth.data();
  p.authKeyLen = static_cast<uint32_t>(auth.size());
  return p;
}

#define SEALER_OR_SKIP(var, enc, auth)                                                   \
  auto var = makeSealer(enc, auth);                                                      \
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
      auto sealer = makeSealer(key, auth);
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

// Opening what the library sealed, over the same shapes: the plaintext comes back and the ICV
// checks; a copy wrong in one bit of the header, the IV, the first or last ciphertext block or
// the ICV is refused.
TEST(CbcSha256SealerTest, OpensWhatOpenSslSealedAndRefusesAnyChangedBit) {
  std::mt19937 rng(11);
  auto random = [&](size_t n) {
    Bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  int opened = 0, refused = 0;
  for (size_t keyLen : {16u, 32u})
    for (size_t authLen : {20u, 32u, 65u})
      for (size_t aadLen : {8u, 12u})
        for (size_t len = 0; len <= 272; len += 16) {
          const Bytes enc = random(keyLen), auth = random(authLen);
          SEALER_OR_SKIP(sealer, enc, auth);
          const Bytes plain = random(aadLen + 16 + len);
          Bytes sealed = plain;
          const Bytes icv = referenceSeal(enc, auth, sealed, aadLen);
          const std::string shape =
              "key " + std::to_string(keyLen) + " aad " + std::to_string(aadLen) + " len " + std::to_string(len);
          Bytes msg = sealed;
          ASSERT_TRUE(sealer->open(msg.data(), static_cast<uint32_t>(aadLen), msg.data() + aadLen + 16,
                                   static_cast<uint32_t>(len), icv.data(), 16)) << shape;
          ASSERT_EQ(toHex(msg), toHex(plain)) << shape;
          ++opened;
          std::vector<size_t> flips = {0, aadLen - 1, aadLen + 3};  // header, IV
          if (len != 0) flips.insert(flips.end(), {aadLen + 16, aadLen + 16 + len - 1});
          for (size_t at : flips) {
            Bytes bad = sealed;
            bad[at] ^= 0x04;
            EXPECT_FALSE(sealer->open(bad.data(), static_cast<uint32_t>(aadLen), bad.data() + aadLen + 16,
                                      static_cast<uint32_t>(len), icv.data(), 16)) << shape << " byte " << at;
            ++refused;
          }
          Bytes badIcv = icv;
          badIcv[15] ^= 0x80;
          msg = sealed;
          EXPECT_FALSE(sealer->open(msg.data(), static_cast<uint32_t>(aadLen), msg.data() + aadLen + 16,
                                    static_cast<uint32_t>(len), badIcv.data(), 16)) << shape << " ICV";
        }
  EXPECT_EQ(opened, 2 * 3 * 2 * 18);
  EXPECT_EQ(refused, 2 * 3 * 2 * (3 + 17 * 5));
}

// NIST CAVP CBC decryption vectors, opened under an ICV from OpenSSL's HMAC over the same
// header, IV and ciphertext.
TEST(CbcSha256SealerTest, OpensNistCbcVectors) {
  const std::string dir = "/usr/lib/python3/dist-packages/cryptography_vectors/ciphers/AES/CBC/";
  const Bytes auth = keyBytes(32, 9);
  const Bytes header = {0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x2b};
  SEALER_OR_SKIP(probe, keyBytes(16, 1), auth);
  int checked = 0;
  for (const char *file : {"CBCMMT128.rsp", "CBCMMT256.rsp", "CBCGFSbox128.rsp", "CBCGFSbox256.rsp",
                           "CBCVarTxt128.rsp", "CBCKeySbox256.rsp"}) {
    const bool read = forEachCavpCase(dir + file, [&](const CavpFields &section, const CavpFields &v) {
      if (!section.count("DECRYPT")) return;
      const Bytes key = fromHex(cavpField(v, "KEY")), iv = fromHex(cavpField(v, "IV"));
      const Bytes ct = fromHex(cavpField(v, "CIPHERTEXT"));
      auto sealer = makeSealer(key, auth);
      ASSERT_TRUE(sealer);
      Bytes msg = header;
      msg.insert(msg.end(), iv.begin(), iv.end());
      msg.insert(msg.end(), ct.begin(), ct.end());
      uint8_t icv[32];
      unsigned int icvLen = sizeof icv;
      HMAC(EVP_sha256(), auth.data(), static_cast<int>(auth.size()), msg.data(), msg.size(), icv, &icvLen);
      EXPECT_TRUE(sealer->open(msg.data(), 8, msg.data() + 24, static_cast<uint32_t>(ct.size()), icv, 16))
          << file << " COUNT " << cavpField(v, "COUNT");
      EXPECT_EQ(toHex(msg.data() + 24, ct.size()), cavpField(v, "PLAINTEXT")) << file << " COUNT " << cavpField(v, "COUNT");
      ++checked;
    });
    if (!read) GTEST_SKIP() << "python3-cryptography-vectors not installed";
  }
  EXPECT_EQ(checked, 176);  // every decryption case of the six files
}

// Runs of one shape go through side by side, the rest one by one: every job of a mixed list
// comes out as seal() gives it alone.
TEST(CbcSha256SealerTest, SealAllMatchesOneByOne) {
  const Bytes enc = keyBytes(32, 5), auth = keyBytes(32, 6);
  SEALER_OR_SKIP(sealer, enc, auth);
  // Lengths in the order a batch meets them: runs longer and shorter than a set of lanes, ICVs
  // of two sizes, a header of another length.
  struct Shape { uint32_t aad, len, icv; };
  std::vector<Shape> shapes;
  for (int i = 0; i < 9; ++i) shapes.push_back({8, 1392, 16});
  shapes.push_back({8, 32, 16});
  for (int i = 0; i < 3; ++i) shapes.push_back({8, 1392, 16});
  for (int i = 0; i < 4; ++i) shapes.push_back({8, 1392, 12});
  for (int i = 0; i < 5; ++i) shapes.push_back({12, 64, 16});
  std::vector<Bytes> batch, alone;
  std::vector<std::array<uint8_t, 16>> icvBatch(shapes.size()), icvAlone(shapes.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    Bytes m(shapes[i].aad + 16 + shapes[i].len);
    for (size_t j = 0; j < m.size(); ++j) m[j] = static_cast<uint8_t>(j * 31 + i * 7);
    batch.push_back(m);
    alone.push_back(m);
  }
  std::vector<CbcSha256Sealer::Job> jobs;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const Shape &sh = shapes[i];
    jobs.push_back({batch[i].data(), sh.aad, batch[i].data() + sh.aad + 16, sh.len, icvBatch[i].data(), sh.icv});
    sealer->seal(alone[i].data(), sh.aad, alone[i].data() + sh.aad + 16, sh.len, icvAlone[i].data(), sh.icv);
  }
  sealer->sealAll(jobs.data(), jobs.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    EXPECT_EQ(toHex(batch[i]), toHex(alone[i])) << "job " << i;
    EXPECT_EQ(toHex(icvBatch[i].data(), shapes[i].icv), toHex(icvAlone[i].data(), shapes[i].icv)) << "job " << i;
  }
}

// A batch held back on this thread: packets of two SAs, interleaved, stay as they were until
// the batch ends, one SA is gone by then, and each packet comes out as sealed at once.
TEST(CbcSha256SealerTest, HeldBackBatchSealsAtItsEnd) {
  const Bytes encA = keyBytes(32, 1), authA = keyBytes(32, 2), encB = keyBytes(16, 3), authB = keyBytes(32, 4);
  SEALER_OR_SKIP(probe, encA, authA);
  auto a = EspSuite::create(cbcSha256(encA, authA), true);
  auto b = EspSuite::create(cbcSha256(encB, authB), true);
  auto aNow = EspSuite::create(cbcSha256(encA, authA), true);
  auto bNow = EspSuite::create(cbcSha256(encB, authB), true);
  ASSERT_TRUE(a && b && aNow && bNow);
  constexpr int kPackets = 11;
  std::vector<Bytes> held(kPackets), now(kPackets);
  std::vector<std::array<uint8_t, 16>> icvHeld(kPackets), icvNow(kPackets);
  for (int i = 0; i < kPackets; ++i) {
    held[i].assign(24 + 1392, static_cast<uint8_t>(i));
    for (int j = 0; j < 16; ++j) held[i][8 + j] = static_cast<uint8_t>(i * 16 + j);  // IV
    now[i] = held[i];
  }
  // A run of five of one SA first (a set of lanes and one more), then the two in turn.
  auto ofB = [](int i) { return i >= 5 && i % 3 == 2; };
  auto bySa = [&](int i) -> EspSuite & { return ofB(i) ? *b : *a; };
  auto bySaNow = [&](int i) -> EspSuite & { return ofB(i) ? *bNow : *aNow; };
  for (int i = 0; i < kPackets; ++i)
    ASSERT_TRUE(bySaNow(i).seal(now[i].data(), 8, now[i].data() + 8, now[i].data() + 24, 1392, icvNow[i].data()));
  kova::kit::ipsec::beginSealBatch();
  for (int i = 0; i < kPackets; ++i) {
    const Bytes before = held[i];
    ASSERT_TRUE(bySa(i).seal(held[i].data(), 8, held[i].data() + 8, held[i].data() + 24, 1392, icvHeld[i].data()));
    EXPECT_EQ(held[i], before) << "packet " << i << " sealed before the batch ended";
  }
  b.reset();  // the SA went while its packets waited
  kova::kit::ipsec::endSealBatch();
  for (int i = 0; i < kPackets; ++i) {
    EXPECT_EQ(toHex(held[i]), toHex(now[i])) << "packet " << i;
    EXPECT_EQ(toHex(icvHeld[i].data(), 16), toHex(icvNow[i].data(), 16)) << "packet " << i;
  }
  // Outside a batch a suite seals at once again.
  Bytes after(24 + 32, 9), plain = after;
  uint8_t icv[16];
  ASSERT_TRUE(a->seal(after.data(), 8, after.data() + 8, after.data() + 24, 32, icv));
  EXPECT_NE(after, plain);
}

// The ESP suite seals in one pass where header, IV and data lie together (as the IPsec layer
// lays packets out) and through the library otherwise: both give the same packet, and the
// receiving suite opens it.
TEST(CbcSha256SealerTest, SuiteGivesOnePacketEitherWay) {
  for (uint32_t keyLen : {16u, 32u}) {
    const Bytes enc = keyBytes(keyLen, 3), auth = keyBytes(32, 4);
    const EspSuiteParams p = cbcSha256(enc, auth);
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
