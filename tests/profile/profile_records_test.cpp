// Gateway and authentication-profile records, the truth test, and the profile's
// stored-form builder, copies, sync and keychain handling.
#include "profile/model/kova_profile.h"
#include "profile/model/profile_text.h"
#include "profile/model/string_ciphers.h"
#include "profile_test_support.h"

namespace kova::profile::test {
namespace {

// Checks the records a profile is made of, and how a profile moves between its stored map, the
// keychain and other profiles. The stored map and the keychain share the work: the map carries the
// user name and sections, the keychain the protected password, so many tests look at both after
// one call. The fixture's fake keychain can be emptied or told to fail between steps. Building
// from a stored map may already write to the keychain, and so may turning a profile back into a
// map, so the order of clearing, setting and converting matters.
class ProfileRecordsTest : public ProfileTest {};

TEST_F(ProfileRecordsTest, TruthTestAndIntegers) {
  // The table follows one rule: skip leading blanks, then at most one sign, then zeros, and let
  // the next character decide. Y, T in either case and 1 to 9 are true. So "+0007" is true through
  // its 7, "0.5" is false because a dot follows the zero, and "--1" is false because of the second
  // sign.
  struct {
    const char *text;
    bool truth;
  } cases[] = {{"YES", true},  {"yes", true},   {"true", true}, {"T", true},   {"1", true},     {"9", true},
               {" \t 1", true}, {"+0007", true}, {"-1", true},   {"0001", true}, {"0", false},    {"00", false},
               {"no", false},  {"false", false}, {"", false},    {" ", false},  {"x1", false},   {"+", false},
               {"--1", false}, {"0.5", false},  {"\n y", true}};
  for (const auto &c : cases)
    EXPECT_EQ(profileTextIsTrue(QString::fromUtf8(c.text)), c.truth) << '"' << c.text << '"';
  EXPECT_FALSE(profileValueIsTrue(QVariant()));
  EXPECT_TRUE(profileValueIsTrue(true));
  EXPECT_FALSE(profileValueIsTrue(0));
  // Reads the number at the start after blanks and stops at the first character that does not fit.
  // Text without digits gives 0, and a number too large is held at the maximum instead of
  // wrapping.
  EXPECT_EQ(profileTextInteger(" 42abc"), 42);
  EXPECT_EQ(profileTextInteger("-7"), -7);
  EXPECT_EQ(profileTextInteger("abc"), 0);
  EXPECT_EQ(profileTextInteger("99999999999999999999999"), std::numeric_limits<long long>::max());
}

TEST_F(ProfileRecordsTest, Gateways) {
  Controller c(QVariantMap{{"address", "gw1"}, {"description", ""}});
  // An empty description is replaced by the address, so a gateway always has something to show
  // here.
  EXPECT_EQ(c.controller_description, "gw1");
  const QVariantMap d = c.toDictionary();
  EXPECT_EQ(d.value("internal_ip").toString(), "");
  EXPECT_EQ(d.value("description").toString(), "gw1");
  EXPECT_EQ(d.value("address").toString(), "gw1");
  EXPECT_EQ(c.description(), "ExternalIP=gw1, InternalIP=(null), Description=gw1");

  EXPECT_TRUE(Controller().initializeWithAttributes({{"address", "a"}}));
  // The address is the one attribute a gateway cannot do without; a description alone is refused.
  EXPECT_FALSE(Controller().initializeWithAttributes({{"description", "only"}}));
  EXPECT_TRUE(Controller().toDictionary().isEmpty());
  // Gateways are compared by address only; internal IP and description may differ.
  EXPECT_EQ(Controller("a", "10.0.0.1", "One"), Controller("a", "", "Two"));
  EXPECT_FALSE(Controller("a", "", "") == Controller("b", "", ""));
  // Without an address a gateway equals nothing, not even another empty one.
  EXPECT_FALSE(Controller() == Controller());
}

TEST_F(ProfileRecordsTest, AuthenticationProfiles) {
  const AuthProfile two(QVariantMap{{"name", "n"}, {"auth_type", "2"}});
  const AuthProfile three(QVariantMap{{"name", "n"}, {"auth_type", "3"}});
  // Type 2 is not kept and falls back to 0, while 3 is. The map then writes the reduced number, so
  // the original 2 is lost on saving.
  EXPECT_EQ(two.profileType, 0);
  EXPECT_EQ(three.profileType, 3);
  EXPECT_EQ(two.toDictionary().value("auth_type").toString(), "0");
  EXPECT_EQ(three.toDictionary().value("auth_type").toString(), "3");
  EXPECT_EQ(two.profile_description, "Auth profile description not available");

  // A certificate profile loses its type and port through the stored form.
  const AuthProfile cert("c", "Certificates", "8443", AuthProfile::kTypeCertificate);
  const AuthProfile back(cert.toDictionary());
  EXPECT_EQ(back.profileType, 0);
  EXPECT_TRUE(back.portNumber.isNull());

  AuthProfile empty;
  // An empty name makes the call fail, yet the description has been filled in; a false result does
  // not mean the record is unchanged.
  EXPECT_FALSE(empty.initializeWithAttributes({{"name", ""}, {"description", "D"}}));
  EXPECT_EQ(empty.profile_description, "D");
  EXPECT_EQ(AuthProfile::defaultAuthProfile().name, "default");
  EXPECT_EQ(AuthProfile("x", "a"), AuthProfile("x", "b"));
}

// A small map that fromAttributes accepts, which the tests alter one entry at a time. It turns
// password saving on, names no default_controller, and has a download time of zero, which reads
// back as the epoch.
QVariantMap storedProfile() {
  return {{"name", "Stored"},
          {"controllers", QVariantList{QVariantMap{{"address", "gw1"}}, QVariantMap{{"address", "gw2"}}}},
          {"auth_profiles", QVariantList{QVariantMap{{"name", "ap"}}}},
          {"login", QVariantMap{{"kova_save_passwords", "1"}}},
          {"ike", QVariantList{QVariantMap{{"psk_encrypted", "x"}}}},
          {"username", "alice"},
          {"profile_download_time", "0.000000"}};
}

TEST_F(ProfileRecordsTest, StoredFormRefusesMissingSections) {
  QVariantMap noGateways = storedProfile();
  noGateways.remove("controllers");
  // Caught by hand because both texts of the exception are checked; EXPECT_THROW would look at its
  // type only.
  try {
    KovaProfile::fromAttributes(noGateways);
    FAIL() << "no exception";
  } catch (const KovaProfileException &e) {
    EXPECT_EQ(e.reason(), "Invalid kova profile in config store");
    EXPECT_EQ(e.localizedDescription(), "Controller information not found in VPN profile");
  }
  QVariantMap noAuth = storedProfile();
  // An empty list counts as a missing section, just like an absent key.
  noAuth.insert("auth_profiles", QVariantList());
  EXPECT_THROW(KovaProfile::fromAttributes(noAuth), KovaProfileException);
}

TEST_F(ProfileRecordsTest, StoredFormAndKeychain) {
  // The item pairs the user name with the encrypted password, and building the profile decrypts
  // it.
  secrets->items["ZarvoKova"] = {"alice", *fakeAesEncrypt("s3cret")};
  KovaProfile p = KovaProfile::fromAttributes(storedProfile());
  ASSERT_TRUE(p.isInititalized());
  EXPECT_EQ(p.userName(), "alice");
  EXPECT_EQ(p.password(), "s3cret");
  // The password can be asked for by key although the profile's map, checked next, does not
  // contain it.
  EXPECT_EQ(p.getAttributeForKey("password").toString(), "s3cret");
  EXPECT_FALSE(p.profile().contains("password"));
  ASSERT_EQ(p.controllers().size(), 2);
  // No default_controller key: still a selected gateway, without an address.
  ASSERT_TRUE(p.defaultController());
  EXPECT_TRUE(p.defaultController()->address.isNull());
  ASSERT_TRUE(p.downloadDate());
  EXPECT_EQ(p.downloadDate()->toMSecsSinceEpoch(), 0);

  // Saving with save-passwords on writes the protected form, never the clear text.
  secrets->items.clear();
  p.setPassword("n3w");
  // Besides returning the map, this writes the password to the keychain; the map itself leaves it
  // out.
  const QVariantMap stored = p.toDictionary();
  ASSERT_TRUE(secrets->items.contains("ZarvoKova"));
  EXPECT_EQ(secrets->items["ZarvoKova"].first, "alice");
  EXPECT_EQ(secrets->items["ZarvoKova"].second, *fakeAesEncrypt("n3w"));
  EXPECT_FALSE(stored.contains("password"));
  EXPECT_EQ(stored.value("username").toString(), "alice");
  EXPECT_EQ(stored.value("controllers").toList().size(), 2);
  EXPECT_FALSE(p.description().contains("n3w"));

  // Save-passwords off leaves the item alone.
  QVariantMap off = storedProfile();
  off.insert("login", QVariantMap{{"kova_save_passwords", "0"}});
  KovaProfile q = KovaProfile::fromAttributes(off);
  secrets->items.clear();
  q.setPassword("x");
  // The returned map is dropped on purpose: the call is made to see that it has no effect on the
  // keychain.
  q.toDictionary();
  EXPECT_TRUE(secrets->items.isEmpty());

  // Keychain failures never stop a build.
  secrets->failReads = true;
  KovaProfile r = KovaProfile::fromAttributes(storedProfile());
  EXPECT_TRUE(r.isInititalized());
  // Null and not just empty, so a failed read can be told from an empty password.
  EXPECT_TRUE(r.password().isNull());
}

TEST_F(ProfileRecordsTest, OlderStoredPasswordMovesToTheKeychain) {
  QVariantMap older = storedProfile();
  older.remove("username");
  // The old entry uses another encryption than the keychain item, so moving it means decrypting it
  // and encrypting it anew.
  older.insert("password", *encryptedString("legacy-pw"));
  KovaProfile p = KovaProfile::fromAttributes(older);
  // Building alone makes the move; no save has happened yet.
  ASSERT_TRUE(secrets->items.contains("ZarvoKova"));
  EXPECT_EQ(secrets->items["ZarvoKova"].first, "KovaUser");
  EXPECT_EQ(secrets->items["ZarvoKova"].second, *fakeAesEncrypt("legacy-pw"));
  EXPECT_EQ(p.password(), "legacy-pw");
  // Once in the keychain, the old entry is not written back to the store.
  EXPECT_FALSE(p.profile().contains("password"));
  EXPECT_FALSE(p.toDictionary().contains("password"));

  // When the keychain refuses, the entry stays so nothing is lost.
  secrets->failWrites = true;
  KovaProfile kept = KovaProfile::fromAttributes(older);
  EXPECT_TRUE(kept.profile().contains("password"));
}

TEST_F(ProfileRecordsTest, EqualityCopiesAndLookups) {
  KovaProfile a({Controller("gw1", "10.0.0.1", "One")}, {AuthProfile("ap", "")}, {{"name", "N"}});
  KovaProfile b({Controller("other", "", "")}, {}, {{"name", "N"}});
  // Both are named "N", and that decides; their gateways and authentication profiles differ.
  // Profiles without a name, as in the next check, are not equal.
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_FALSE(KovaProfile().isEqual(KovaProfile()));
  KovaProfile notInit;
  // The list can be changed through this accessor, but a gateway added this way does not make the
  // profile initialized, so its stored form stays empty.
  notInit.controllers().append(Controller("gw", "", ""));
  EXPECT_TRUE(notInit.toDictionary().isEmpty());

  writeFile("PPK.xml", "<PPK_PROFILE><PPK_ID>id1</PPK_ID><PPK_VAL>v1</PPK_VAL></PPK_PROFILE>");
  a.parsePPKXml();
  EXPECT_EQ(a.ppkId(), "id1");
  a.setPassword("pw");
  KovaProfile copy(a);
  // A copy leaves the post-quantum key behind but keeps the password. The key returns once the
  // copy calls parsePPKXml, even though the import has already consumed the file, because the
  // values were kept.
  EXPECT_TRUE(copy.ppkId().isEmpty());
  EXPECT_EQ(copy.password(), "pw");
  copy.parsePPKXml();
  EXPECT_EQ(copy.ppkId(), "id1");
  EXPECT_EQ(copy.ppkValue(), "v1");
  // A move is no copy: the key goes along (a profile built and handed to the store keeps it).
  KovaProfile moved(std::move(copy));
  EXPECT_EQ(moved.ppkValue(), "v1");

  EXPECT_EQ(a.getControllerWithAddress("gw1")->controller_description, "One");
  EXPECT_EQ(a.getControllerWithInternalIP("10.0.0.1")->address, "gw1");
  EXPECT_EQ(a.getControllerWithDescription("One")->address, "gw1");
  // Lookups match case exactly and give an empty result when nothing fits.
  EXPECT_FALSE(a.getControllerWithAddress("GW1"));
  EXPECT_TRUE(a.getAuthProfileForName("ap"));
  EXPECT_FALSE(a.getAuthProfileForName("AP"));
}

TEST_F(ProfileRecordsTest, SyncWithRefreshedProfile) {
  KovaProfile current({Controller("gw1", "", "")}, {AuthProfile("old", "")}, {{"name", "A"}});
  // "old" is not among the refreshed authentication profiles, so the sync has to choose another:
  // the first one, "new1".
  current.setDefaultAuthProfile(AuthProfile("old", ""));
  current.setConnectOnDemand(true);
  current.setUserName("u");
  KovaProfile refreshed({Controller("gw9", "", ""), Controller("gw8", "", "")},
                        {AuthProfile("new1", ""), AuthProfile("new2", "")}, {{"name", "B"}, {"mtu", "1300"}});
  // Name and lists come from the refreshed profile, while connect-on-demand and the user name
  // stay. The selected gateway becomes the first refreshed one, "gw9".
  current.syncWithInternalProfile(refreshed);
  EXPECT_EQ(current.name(), "B");
  EXPECT_EQ(current.controllers().size(), 2);
  EXPECT_TRUE(current.connectOnDemand());
  ASSERT_TRUE(current.defaultAuthProfile());
  EXPECT_EQ(current.defaultAuthProfile()->name, "new1");
  ASSERT_TRUE(current.defaultController());
  EXPECT_EQ(current.defaultController()->address, "gw9");
  EXPECT_EQ(current.userName(), "u");

  KovaProfile untouched = current;
  // An uninitialized profile as the source changes nothing, so a failed refresh cannot empty the
  // current one.
  current.syncWithInternalProfile(KovaProfile());
  EXPECT_EQ(current.name(), untouched.name());
}

TEST_F(ProfileRecordsTest, RouteMonitoringMarkerAndLegacyForm) {
  KovaProfile p({Controller("gw", "", "")}, {}, {{"enable_route_montioring", "0"}});
  EXPECT_FALSE(p.isRouteMonitorEnabled());
  // An empty file is enough, and it outweighs the stored "0". The same object answers differently
  // now, so the file is looked for at each call.
  writeFile(".enforce_route_monitoring.txt", "");
  EXPECT_TRUE(p.isRouteMonitorEnabled());

  // In this form a value sits in a map under its own key once more, and each gateway is wrapped in
  // a map of its own.
  const QVariantMap legacy = {
      {"controller_list",
       QVariantMap{{"controller_list", QVariantList{QVariantMap{{"c", QVariantMap{{"address", "g1"}}}},
                                                    QVariantMap{{"c", QVariantMap{{"address", "g2"},
                                                                                  {"description", "Two"}}}}}}}},
      {"UserDefault", QVariantMap{{"UserDefault", "Two"}}},
      {"support_email_address", QVariantMap{{"support_email_address", "a@b"}}}};
  KovaProfile old = KovaProfile::fromLegacyAttributes(legacy);
  // Gateways and map entries are filled in, but the profile does not count as initialized; that is
  // why name() is null below although the map holds "Two".
  EXPECT_FALSE(old.isInititalized());
  ASSERT_EQ(old.controllers().size(), 2);
  ASSERT_TRUE(old.defaultController());
  // The default "Two" is matched against the gateway descriptions, which selects "g2", the second
  // entry.
  EXPECT_EQ(old.defaultController()->address, "g2");
  EXPECT_EQ(old.profile().value("name").toString(), "Two");
  EXPECT_EQ(old.profile().value("support_email_address").toString(), "a@b");
  EXPECT_TRUE(old.name().isNull());
  EXPECT_THROW(KovaProfile::fromLegacyAttributes({}), KovaProfileException);
}

} // namespace
} // namespace kova::profile::test
