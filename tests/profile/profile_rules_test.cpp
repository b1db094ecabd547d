// FIPS (common-criteria) and Suite B checks on profiles built in memory.
#include "profile/model/kova_profile.h"
#include "profile/model/profile_parser.h"
#include "profile_test_support.h"

namespace kova::profile::test {
namespace {

// Builds small profiles in memory from ike and ipsec lists and checks which combinations the FIPS
// and Suite B rules accept. The helpers put the entries in the same map shape that the rules read,
// without going through XML. Position matters: the ike entry chosen for the FIPS check is judged
// together with the ipsec entry at the same index. The last test calls the static lookups that
// turn names in such entries into numbers or display text.
QVariantMap ike(const char *version, const char *hash, const char *group, const char *encryption,
                const char *keylen) {
  return {{"ike_version", version}, {"hash", hash}, {"group", group}, {"encryption", encryption}, {"keylen", keylen}};
}
// An empty list of pairs still gives an ipsec entry with no sets in it, which is not the same as
// having no entry at that position.
QVariantMap ipsec(std::initializer_list<std::pair<const char *, const char *>> sets) {
  QVariantList l;
  for (const auto &[enc, hash] : sets)
    l.append(QVariantMap{{"encryption", enc}, {"hash", hash}});
  return {{"transform_sets", l}};
}
// Gateway and authentication profile are fixed, so a result depends on the two lists alone.
KovaProfile profileWith(const QVariantList &ikeList, const QVariantList &ipsecList) {
  return KovaProfile({Controller("gw", "", "")}, {AuthProfile::defaultAuthProfile()},
                     {{"ike", ikeList}, {"ipsec", ipsecList}});
}

class ProfileRulesTest : public ProfileTest {};

TEST_F(ProfileRulesTest, RestrictedProfile) {
  struct Case {
    const char *name;
    QVariantList ike;
    QVariantList ipsec;
    // Passed on to the check, where it decides whether the IKEv2 or the IKEv1 entry is the chosen
    // one.
    bool ikev2;
    // 0 means accepted and -1 refused.
    int expected;
  } cases[] = {
      {"256-bit phase 1, aes256 phase 2", {ike("1", "SHA", "MODP_2048", "AES_CBC", "32")},
       {ipsec({{"esp-aes256", "esp-sha-hmac"}})}, false, 0},
      {"128-bit phase 2 under 256-bit phase 1", {ike("1", "SHA", "MODP_2048", "AES_CBC", "32")},
       {ipsec({{"esp-aes128", "esp-sha-hmac"}})}, false, -1},
      {"256-bit phase 2 under 128-bit phase 1", {ike("1", "SHA", "MODP_2048", "AES_CBC", "16")},
       {ipsec({{"esp-aes256", "esp-sha-hmac"}})}, false, -1},
      {"triple DES both phases", {ike("1", "SHA", "MODP_2048", "3DES_CBC", "24")},
       {ipsec({{"esp-3des", "esp-sha-hmac"}})}, false, 0},
      {"GCM under 32-byte key", {ike("1", "SHA", "MODP_2048", "AES_CBC", "32")},
       {ipsec({{"esp-aes256-gcm", "esp-aes-gcm"}})}, false, 0},
      {"MODP768 before the chosen entry",
       {ike("2", "SHA", "MODP_768", "AES_CBC", "32"), ike("1", "SHA", "MODP_2048", "AES_CBC", "32")},
       {ipsec({}), ipsec({{"esp-aes256", "esp-sha-hmac"}})}, false, -1},
      {"IKEv1 MD5", {ike("1", "MD5", "MODP_2048", "AES_CBC", "32")}, {ipsec({})}, false, -1},
      {"IKEv2 MD5 with the flag", {ike("2", "MD5", "MODP_2048", "AES_CBC", "32")}, {ipsec({})}, true, -1},
      {"ESP MD5", {ike("1", "SHA", "MODP_2048", "AES_CBC", "32")}, {ipsec({{"esp-aes256", "esp-md5-hmac"}})},
       false, -1},
      {"only IKEv2 entries without the flag use the last position",
       {ike("2", "SHA", "MODP_2048", "AES_CBC", "16"), ike("2", "SHA", "MODP_2048", "AES_CBC", "32")},
       {ipsec({{"esp-aes256", "esp-sha-hmac"}}), ipsec({{"esp-aes256", "esp-sha-hmac"}})}, false, 0},
      {"empty key length refuses a recognised transform", {ike("1", "SHA", "MODP_2048", "AES_CBC", "")},
       {ipsec({{"esp-aes256", "esp-sha-hmac"}})}, false, -1},
      {"empty key length accepts sets that match no row", {ike("1", "SHA", "MODP_2048", "AES_CBC", "")},
       {ipsec({{"esp-aes128-gcm", "esp-sha-hmac"}})}, false, 0},
      {"empty ike list", {}, {}, false, -1},
  };
  // Key lengths are in bytes, so 32 is 256 bits. With two IKEv2 entries and the flag off, no entry
  // fits and the last index is used: its 32 matches esp-aes256 and gives 0, where the 16 of the
  // first entry would give -1. MODP_768 refuses even in an entry that is not the chosen one. An
  // empty key length refuses a known transform, but a pair that matches no row, such as
  // esp-aes128-gcm with esp-sha-hmac, passes.
  for (const auto &c : cases)
    EXPECT_EQ(profileWith(c.ike, c.ipsec).applyCCProfileRestriction(c.ikev2), c.expected) << c.name;

  // The chosen position without an ipsec entry is a reading failure.
  EXPECT_THROW(profileWith({ike("1", "SHA", "MODP_2048", "AES_CBC", "32")}, {}).applyCCProfileRestriction(false),
               ProfileReadError);
}

TEST_F(ProfileRulesTest, SuiteBWithIkev1) {
  struct Case {
    const char *name;
    QVariantList ike;
    bool expected;
  } cases[] = {
      {"first IKEv1 decides: SHA refuses", {ike("1", "SHA", "", "", ""), ike("1", "SHA2_256", "", "", "")}, false},
      {"SHA2_384 first accepts", {ike("1", "SHA2_384", "", "", ""), ike("1", "SHA", "", "", "")}, true},
      {"IKEv2 entries are passed over", {ike("2", "MD5", "", "", ""), ike("1", "SHA2_256", "", "", "")}, true},
      {"no IKEv1 entry but a list accepts", {ike("2", "MD5", "", "", "")}, true},
      {"empty list refuses", {}, false},
  };
  // Only the first IKEv1 entry is judged. SHA followed by SHA2_256 is refused, while SHA2_384
  // followed by SHA is accepted. A list holding only IKEv2 entries passes even with MD5, but an
  // empty list is refused.
  for (const auto &c : cases)
    EXPECT_EQ(profileWith(c.ike, {}).applySuiteBconfig(), c.expected) << c.name;
}

TEST_F(ProfileRulesTest, ProfileViewOfTheNameTables) {
  // The VPN service reads the stored entries through these.
  const QVariantMap entry = {{"encryption", "AES_CBC"}, {"keylen", "24"}};
  // For AES_CBC the result is the entry's own key length, with the text "24" turned into a number.
  EXPECT_EQ(KovaProfile::IKEEncryptionAlgorithmValue(&entry, false, false), 24);
  // A null entry is allowed and gives 0, so callers need not check for one first.
  EXPECT_EQ(KovaProfile::IKEEncryptionAlgorithmValue(nullptr, false, false), 0);
  const QVariantList sets = {QVariantMap{{"encryption", "esp-aes128"}, {"hash", "esp-sha-hmac"}},
                             QVariantMap{{"encryption", "esp-aes256-gcm"}, {"hash", "esp-aes-gcm"}}};
  EXPECT_EQ(KovaProfile::getIpSecTransformValue(sets, false, 0), 0x0060u);
  EXPECT_EQ(KovaProfile::getIKEHashAlgorithmValue("SHA", 2), 7);
  EXPECT_EQ(KovaProfile::getIKEDHGrouphmValue("ECN_384"), 20);
  EXPECT_EQ(KovaProfile::getAuthenticationTypeStringForType(26), "EAP MSCHAPv2");
  // A type without a display text gives a null string and not a placeholder.
  EXPECT_TRUE(KovaProfile::getAuthenticationTypeStringForType(3).isNull());
}

} // namespace
} // namespace kova::profile::test
