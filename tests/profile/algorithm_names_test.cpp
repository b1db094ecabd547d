// Name-to-code tables as tables of cases; the transform mask over the shared table.
#include <gtest/gtest.h>
#include <string_view>
#include <vector>

#include "profile/algorithms/algorithm_names.h"
#include "support/log/logger.h"

namespace kova::profile {
namespace {

struct NameCase {
  std::string_view name;
  int expected;
};

// EXPECT_EQ does not stop at a mismatch, so one run reports all the wrong rows, each with its
// table and name.
void expectAll(int (*fn)(std::string_view), const std::vector<NameCase> &cases, const char *table) {
  for (const auto &c : cases)
    EXPECT_EQ(fn(c.name), c.expected) << table << " \"" << c.name << "\"";
}

class AlgorithmNames : public ::testing::Test {
protected:
  void SetUp() override { set_log_status(0); }
};

TEST_F(AlgorithmNames, IkeTables) {
  // Names must match exactly. Lower case, an empty name or a trailing space falls back to 2, the
  // same code as SHA1.
  expectAll(getIKEv1HashAlgorithmValue,
            {{"MD5", 1}, {"SHA", 2}, {"SHA1", 2}, {"TIGER", 3}, {"SHA2_256", 4}, {"SHA2_384", 5},
             {"SHA2_512", 6}, {"sha1", 2}, {"", 2}, {"SHA2_256 ", 2}},
            "IKEv1 hash");
  // The same name can have another code here than in the IKEv1 table: SHA2_256 is 12 instead of 4.
  // "SHA" and "SHA1" also differ, 7 against 2, and TIGER is unknown, so it gets the fallback 2.
  expectAll(getIKEv2HashAlgorithmValue,
            {{"MD5", 1}, {"SHA", 7}, {"SHA1", 2}, {"SHA2_256", 12}, {"SHA2_384", 13}, {"SHA2_512", 14},
             {"sha1", 2}, {"TIGER", 2}},
            "IKEv2 hash");
  // An unknown name gives 0, which no listed method uses, so a caller can tell it apart.
  expectAll(getIKEAuthenticationValue,
            {{"ECDSA_256", 9}, {"ECDSA_384", 10}, {"RSA", 1}, {"RSA_SIG", 1}, {"PRE_SHARED", 2},
             {"ECDSA_521", 11}, {"rsa", 0}, {"", 0}},
            "authentication");
  // The codes jump from 21 to 25, and an unknown name gives -1 instead of a usable group.
  expectAll(getIKEDHGrouphmValue,
            {{"MODP_768", 1},  {"MODP_1024", 2},  {"GP_155", 3},     {"GP_185", 4},     {"MODP_1536", 5},
             {"GF_163_1", 6},  {"GF_163_2", 7},   {"GF_283_3", 8},   {"GF_283_4", 9},   {"GF_409_5", 10},
             {"GF_409_6", 11}, {"GF_571_7", 12},  {"GF_571_8", 13},  {"MODP_2048", 14}, {"MODP_3072", 15},
             {"MODP_4096", 16}, {"MODP_6144", 17}, {"MODP_8192", 18}, {"ECN_256", 19},  {"ECN_384", 20},
             {"ECN_521", 21},  {"ECN_192", 25},   {"ECN_224", 26},   {"modp_2048", -1}, {"", -1}},
            "DH group");
  // An unknown name gives 7, the same as AES_CBC, so the result alone does not show that the name
  // was not recognised.
  expectAll(getIKEEncryptionAlgorithmValue,
            {{"DES_CBC", 1}, {"IDEA_CBC", 2}, {"BLOWFISH_CBC", 3}, {"RC5_R16_B64_CBC", 4}, {"3DES_CBC", 5},
             {"CAST_CBC", 6}, {"AES_CBC", 7}, {"CAMELLIA_CBC", 8}, {"whatever", 7}},
            "IKE encryption");
  EXPECT_EQ(getIKEHashAlgorithmValue("SHA2_256", 1), 4);
  EXPECT_EQ(getIKEHashAlgorithmValue("SHA2_256", 2), 12);
  // The second argument selects the table. Both tables give MD5 the code 1, so 2 shows that any
  // version other than 1 or 2 skips the lookup and takes the default.
  EXPECT_EQ(getIKEHashAlgorithmValue("MD5", 3), 2);
}

TEST_F(AlgorithmNames, EspTablesAndAuthenticationText) {
  // The fallback 3 is also the code of esp-aes-gcm, so esp-sha2-256-hmac and an empty name cannot
  // be told from it.
  expectAll(getIPSECHashAlgorithmValue,
            {{"esp-md5-hmac", 1}, {"esp-sha-hmac", 2}, {"esp-aes-gcm", 3}, {"esp-sha2-256-hmac", 3}, {"", 3}},
            "ESP hash");
  // An unknown name gives 2, the code of esp-aes128.
  expectAll(getIPSECEncryptionAlgorithmValue,
            {{"esp-3des", 1}, {"esp-aes128", 2}, {"esp-aes256", 3}, {"esp-aes192", 4}, {"esp-aes128-gcm", 5},
             {"esp-aes256-gcm", 6}, {"esp-null", 2}},
            "ESP encryption");
  struct {
    long type;
    const char *text;
  } auth[] = {{0, "Certificate"}, {1, "Password"}, {2, "Certificate"}, {13, "EAP TLS"}, {26, "EAP MSCHAPv2"},
              {3, nullptr},      {-1, nullptr}};
  // A null text marks a type without a name, for which the function must return a null pointer and
  // not an empty string.
  for (const auto &a : auth) {
    const char *got = getAuthenticationTypeStringForType(a.type);
    if (a.text)
      EXPECT_STREQ(got, a.text) << a.type;
    else
      EXPECT_EQ(got, nullptr) << a.type;
  }
}

// For AES_CBC a key length of 16, 24 or 32 is itself the result; other lengths, such as 20 or
// none, give the general code 7. AES_CBC_256 gives 7 even with length 32. 3DES gives 5 unless
// ikev2 and suiteB are both set, when it gives 0. A leading space in the length is tolerated.
TEST_F(AlgorithmNames, IkeEncryptionOfAProposal) {
  struct Case {
    std::string_view encryption, keylen;
    bool ikev2, suiteB;
    int expected;
  } cases[] = {
      {"3DES", "", false, false, 5},        {"3DES_CBC", "", false, false, 5},
      {"AES_CBC", "32", false, false, 32},  {"AES_CBC", "16", false, false, 16},
      {"AES_CBC", "24", true, true, 24},    {"AES_CBC", "20", false, false, 7},
      {"AES_CBC", "", false, false, 7},     {"AES_CBC_256", "32", false, false, 7},
      {"DES", "", false, false, 0},         {"3DES", "", true, true, 0},
      {"3DES", "", true, false, 5},         {"", "", false, false, 0},
      {"AES_CBC", " 32", false, false, 32},
  };
  for (const auto &c : cases) {
    const IkeEncryptionInput in{c.encryption, c.keylen};
    EXPECT_EQ(IKEEncryptionAlgorithmValue(&in, c.ikev2, c.suiteB), c.expected)
        << c.encryption << "/" << c.keylen << " v2=" << c.ikev2 << " suiteB=" << c.suiteB;
  }
  // A null proposal gives 0, like an unsupported cipher.
  EXPECT_EQ(IKEEncryptionAlgorithmValue(nullptr, false, false), 0);
}

// Each pair of names selects a row of the shared table, and the row's bits join the start mask.
// AES-128 with SHA gives 0x0040 and AES-256-GCM gives 0x0020, together 0x0060. Starting from
// 0x0001, AES-256 with SHA2-256 adds 0x8000 and gives 0x8001. Pairs without a row add nothing, and
// an empty list returns the start mask unchanged.
TEST_F(AlgorithmNames, TransformMask) {
  struct Case {
    std::vector<EspTransformNames> sets;
    bool fips;
    std::uint32_t start, expected;
  } cases[] = {
      {{{"esp-aes128", "esp-sha-hmac"}, {"esp-aes256-gcm", "esp-aes-gcm"}}, false, 0, 0x0060},
      {{{"esp-aes192", "esp-md5-hmac"}}, false, 0, 0x0404},
      {{{"esp-aes192", "esp-md5-hmac"}}, true, 0, 0x0404}, // MD5 under FIPS is logged, still counted
      {{{"esp-aes128-gcm", "esp-sha-hmac"}}, false, 0, 0},  // GCM rows carry hash 0
      {{{"esp-3des", "esp-md5-hmac"}, {"esp-3des", "esp-sha-hmac"}}, false, 0, 0x0009},
      {{{"esp-aes256", "esp-sha2-256-hmac"}}, false, 0x0001, 0x8001},
      {{{"bogus", "bogus"}}, false, 0, 0},
      {{}, false, 0x1234, 0x1234},
  };
  for (const auto &c : cases)
    EXPECT_EQ(getIpSecTransformValue(c.sets, c.fips, c.start), c.expected) << c.sets.size();
}

TEST_F(AlgorithmNames, SharedTransformTableRows) {
  // Rows and order are read back by the engine: pin them.
  const SupSaInfo expected[] = {
      {0x0000, 0, 0, 0},  {0x0001, 1, 2, 0},  {0x0008, 2, 2, 0},  {0x0010, 0, 6, 16}, {0x0020, 0, 6, 32},
      {0x0002, 2, 4, 0},  {0x0040, 2, 4, 16}, {0x0080, 2, 4, 24}, {0x0100, 2, 4, 32}, {0x0004, 1, 4, 0},
      {0x0204, 1, 4, 16}, {0x0404, 1, 4, 24}, {0x0804, 1, 4, 32}, {0x1000, 4, 4, 0},  {0x2000, 4, 4, 16},
      {0x4000, 4, 4, 24}, {0x8000, 4, 4, 32}};
  // The expected list has 17 rows, so a change in the table's length stops the build before the
  // loop could index past either array.
  static_assert(kSupSaInfoCount == 17);
  for (std::size_t i = 0; i < kSupSaInfoCount; ++i) {
    // Some rows hold two bits: 0x0204, 0x0404 and 0x0804 all include 0x0004, the bit of the row
    // without a key length. Code that looks up a row must therefore compare the whole value and
    // not test for a shared bit.
    EXPECT_EQ(g_sup_saInfo[i].transformBit, expected[i].transformBit) << i;
    EXPECT_EQ(g_sup_saInfo[i].espHash, expected[i].espHash) << i;
    EXPECT_EQ(g_sup_saInfo[i].espEncryption, expected[i].espEncryption) << i;
    EXPECT_EQ(g_sup_saInfo[i].keyLength, expected[i].keyLength) << i;
  }
}

} // namespace
} // namespace kova::profile
