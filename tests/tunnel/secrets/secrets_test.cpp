// Password protection and preshared-key decryption against vectors computed independently
// (Python's cryptography package) with the test key material.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "support/secrets/aes256_crypter.h"
#include "support/secrets/key_material.h"
#include "support/secrets/psk_decrypt.h"
#include "tunnel/test_env.h"

using namespace kova::secrets;

namespace {

// The home directory supplies the machine-id and key-material.conf from which the keys are
// derived, so the fixed vectors below hold on whatever machine runs the tests.
class TunnelSecrets : public ::testing::Test {
protected:
  test_env::Home home;
};

// Takes ownership of a malloc'd result and frees it. Null becomes "<null>", so a refused input can
// be told from an empty key in the expectations.
std::string take(char *p) {
  std::string s = p ? std::string(p) : std::string("<null>");
  std::free(p);
  return s;
}

// Fixed answers are possible because encryption is deterministic: the same text, machine-id and
// key material give the same hex. A change in key derivation breaks these values, and with them
// the recovery of text protected earlier.
TEST_F(TunnelSecrets, ProtectsAndRecoversAgainstKnownAnswers) {
  EXPECT_EQ(aesEncryptedString("secret"), "7260b22ba03891fe9294c836599de7f3");
  EXPECT_EQ(aesEncryptedString(""), "29602c06cd0eb7b926eece905ef99e1a");
  EXPECT_EQ(aesEncryptedString("pässwörd"), "f5119ef086701b6fefca2ca834553ed0");
  EXPECT_EQ(aesDecryptedString("7260b22ba03891fe9294c836599de7f3"), "secret");
  // Upper-case hex recovers the same text.
  EXPECT_EQ(aesDecryptedString("727B9C734CEBEBE696043D37C8F62B4E"), "secret");
  // Padding always adds at least one byte. 16 characters therefore grow to two blocks, 32 bytes or
  // 64 digits, while 15 characters plus one byte fill a single block of 32 digits.
  EXPECT_EQ(aesEncryptedString(std::string(16, 'a'))->size(), 64u);
  EXPECT_EQ(aesEncryptedString(std::string(15, 'a'))->size(), 32u);
}

TEST_F(TunnelSecrets, RefusesWhatItCannotRecover) {
  // Bad padding, a partial block, odd length, not hex at all.
  EXPECT_FALSE(aesDecryptedString("7236131c008008c650db4fdcfc30f681"));
  EXPECT_FALSE(aesDecryptedString("7236131c008008c650db4fdcfc30f6"));
  EXPECT_FALSE(aesDecryptedString("7236131"));
  EXPECT_FALSE(aesDecryptedString("zzzz"));
  // Another machine derives another key.
  test_env::writeFile(home.dir + "/machine-id", "another-machine\n", 0644);
  // Compares with the original text instead of expecting a refusal, because a wrong key can
  // produce valid padding by chance. This comes last because the new machine-id would spoil the
  // checks above.
  EXPECT_NE(aesDecryptedString("7260b22ba03891fe9294c836599de7f3"), std::optional<std::string>("secret"));
}

TEST_F(TunnelSecrets, HexPairsScanLikeTheApplication) {
  // The lenient reader does not fail: "zz" has no digit and gives 0, and "1g" stops at the g and
  // gives 1.
  EXPECT_EQ(dataFromHexString("zz1g"), (std::vector<uint8_t>{0x00, 0x01}));
  EXPECT_EQ(dataFromHexString(""), std::vector<uint8_t>{});
  EXPECT_EQ(hexString({0x00, 0xab, 0xff}), "00abff");
}

TEST(TunnelSecretsHex, StrictReaderTakesWholePairsOfEitherCase) {
  struct Case {
    const char *text;
    bool ok;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"", true, {}},
      {"00aBfF", true, {0x00, 0xab, 0xff}},
      {"abc", false, {0}},         // odd length: nothing written
      {"ab0g", false, {0, 0}},     // a non-digit: what was written is wiped
      {" 0ab", false, {0, 0}},
  };
  for (const auto &c : cases) {
    // The buffer starts zeroed, with one byte per whole pair. For "ab0g" the first pair decodes to
    // 0xab before the second fails, so a zero there shows that it was cleared.
    std::vector<uint8_t> out(std::strlen(c.text) / 2);
    EXPECT_EQ(readHex(c.text, out.data()), c.ok) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
  }
}

// In the first case both lengths are wrong and the key error must win. In the second the key has
// its 32 bytes, so the 15-byte vector is reported.
TEST_F(TunnelSecrets, CrypterChecksKeyBeforeIv) {
  try {
    AES256Crypter c(std::vector<uint8_t>(31), std::vector<uint8_t>(15));
    FAIL();
  } catch (const AES256Crypter::Error &e) {
    EXPECT_EQ(e.kind, AES256Crypter::Error::badKeyLength);
  }
  try {
    AES256Crypter c(std::vector<uint8_t>(32), std::vector<uint8_t>(15));
    FAIL();
  } catch (const AES256Crypter::Error &e) {
    EXPECT_EQ(e.kind, AES256Crypter::Error::badInputVectorLength);
  }
}

// Each refusal has a different cause: complete content with mode 0644, a private file with a
// single entry, and a symbolic link. The link's target loads when named directly, so it is the
// link itself that is refused.
TEST_F(TunnelSecrets, KeyMaterialMustBePrivateAndComplete) {
  std::string path = home.dir + "/km";
  std::string why;
  test_env::writeFile(path, test_env::kKeyMaterial, 0644);
  EXPECT_FALSE(loadKeyMaterialFile(path, &why));
  EXPECT_NE(why.find("readable by others"), std::string::npos);
  test_env::writeFile(path, "password_salt = 0011\n", 0600);
  EXPECT_FALSE(loadKeyMaterialFile(path, &why));
  symlink((home.dir + "/key-material.conf").c_str(), (home.dir + "/link").c_str());
  EXPECT_FALSE(loadKeyMaterialFile(home.dir + "/link", &why));
  EXPECT_TRUE(loadKeyMaterialFile(home.dir + "/key-material.conf", &why)) << why;
  // Without readable key material nothing is protected or recovered.
  setenv("KOVA_KEY_MATERIAL", path.c_str(), 1);
  EXPECT_FALSE(aesEncryptedString("secret"));
  EXPECT_EQ(zarvoDecryptBuffer("0102030405060708a37e8c7bc83728aa18f82d2729539224"), nullptr);
}

// The text starts with the IV, 8 bytes or 16 for the AES variant, and the rest must be whole
// blocks. The first case has 48 digits: 8 bytes of IV and 16 of ciphertext, which give the
// 16-character key. "0102030405060708a37e8c7bc837" leaves 6 bytes after the IV and is refused.
TEST_F(TunnelSecrets, PresharedKeyDecryption) {
  struct Case {
    const char *text;
    bool aes;
    const char *expect;
  } cases[] = {
      {"0102030405060708a37e8c7bc83728aa18f82d2729539224", false, "MyPresharedKey!!"},
      {"0102030405060708A37E8C7BC83728AA18F82D2729539224", false, "MyPresharedKey!!"},
      {"101112131415161718191a1b1c1d1e1fa3742af76764c22d86859dfc8234bbf0", true, "aes-psk-value"},
      {"0102030405060708", false, ""},                     // IV only: empty key
      {"101112131415161718191a1b1c1d1e1f", true, ""},
      {"0102030405060708a37e8c7bc837", false, "<null>"},  // not a whole block
      {"1", false, "<null>"},
      {"010203040506070", false, "<null>"},               // 7 bytes: no room for the IV
      {"101112131415161718191a1b1c1d1e", true, "<null>"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(c.aes ? zarvoAESDecryptBuffer(c.text) : zarvoDecryptBuffer(c.text)), c.expect) << c.text;
}

TEST(TunnelPskHex, ConversionsAndBounds) {
  uint8_t out[8];
  EXPECT_EQ(zarvoStrToByte("a", 1, out, sizeof out), -1);
  // Two pairs do not fit a size of 2, yet the next call succeeds with 3: the output needs room for
  // one byte more than the pairs.
  EXPECT_EQ(zarvoStrToByte("aabb", 4, out, 2), -1);
  ASSERT_EQ(zarvoStrToByte("zz7f", 4, out, 3), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0x7f);
  char text[8];
  uint8_t bytes[] = {0x0a, 0xff, 0x10};
  // Three bytes need six digits and a terminating zero, so 6 is refused and 7 is just enough.
  EXPECT_EQ(zarvoByteToStr(bytes, 3, text, 6), -1);
  ASSERT_EQ(zarvoByteToStr(bytes, 3, text, 7), 0);
  EXPECT_STREQ(text, "0aff10");
}

} // namespace
