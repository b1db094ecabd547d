// The profile XML build: a realistic profile read field by field, and a table of
// small documents for the reader's edge cases and failures.
#include <functional>

#include "profile/model/kova_profile.h"
#include "profile/model/profile_parser.h"
#include "profile_test_support.h"

namespace kova::profile::test {
namespace {

// Builds profiles from XML bytes and checks the model that comes out or the error that comes back.
// One test reads a full sample document; the table test wraps small fragments with doc() and runs
// a check per row. The remaining tests cover the logging switch, rebuilding an existing profile
// and the separate version document. The base fixture supplies the services a build writes to. A
// build can also switch logging for the whole process, so the tests that check this turn it off
// again at the end.
class ProfileXmlTest : public ProfileTest {};

// Entry i as a map. An index past the end gives an invalid QVariant and so an empty map, which
// makes an expectation fail on empty text instead of crashing the test.
QVariantMap at(const QVariantList &l, int i) { return l.value(i).toMap(); }

TEST_F(ProfileXmlTest, FullProfileReadsIntoTheModel) {
  const QByteArray xml = readSourceFile(QStringLiteral("tests/profile/data/full_profile.xml"));
  // readSourceFile gives empty bytes when the file cannot be opened, for instance without
  // KOVA_SOURCE_DIR set; stopping here keeps that apart from a document the build refuses.
  ASSERT_FALSE(xml.isEmpty());
  KovaProfile p = KovaProfile::fromConfigData(xml);
  ASSERT_TRUE(p.isInititalized()) << p.error().code;
  EXPECT_TRUE(p.error().isNull());

  // Gateways: the second "Main" is numbered, the third takes its address as description.
  ASSERT_EQ(p.controllers().size(), 3);
  EXPECT_EQ(p.controllers()[0].controller_description, "Main");
  EXPECT_EQ(p.controllers()[1].controller_description, "Main 2");
  EXPECT_EQ(p.controllers()[1].address, "gw2.example.com");
  EXPECT_EQ(p.controllers()[1].internal_ip, "10.0.0.2");
  EXPECT_EQ(p.controllers()[2].controller_description, "192.0.2.10");
  ASSERT_TRUE(p.defaultController());
  EXPECT_EQ(p.defaultController()->address, "gw1.example.com");

  // Two authentication profiles: none selected; type 3 from auth_type, default description.
  ASSERT_EQ(p.authProfiles().size(), 2);
  EXPECT_FALSE(p.defaultAuthProfile());
  EXPECT_EQ(p.authProfiles()[0].name, "employees");
  EXPECT_EQ(p.authProfiles()[0].profileType, 0);
  EXPECT_EQ(p.authProfiles()[1].profileType, 3);
  EXPECT_EQ(p.authProfiles()[1].profile_description, "Auth profile description not available");

  // General attributes, untrimmed, entities decoded.
  EXPECT_EQ(p.name(), "Corp HQ");
  EXPECT_EQ(p.profile().value("user").toString(), "alice");
  EXPECT_EQ(p.profile().value("kova_banner_message").toString(), "Authorised use only & monitored <always>");
  EXPECT_EQ(p.profile().value("kova_banner_message_reappear_timeout").toString(), "120");
  EXPECT_EQ(p.profile().value("dns_suffix_list").toString(), "corp.example.com,lab.example.com");
  EXPECT_EQ(p.profile().value("kova_mtu").toString(), "1400");
  EXPECT_EQ(p.profile().value("tos_dscp").toString(), "46");
  EXPECT_EQ(p.profile().value("kova_ikev2_auth").toString(), "EAP-MSCHAPv2");
  EXPECT_TRUE(p.isKovaMinimized());
  EXPECT_FALSE(p.isFipsEnabled());
  EXPECT_FALSE(p.lockdownAllSettings());
  EXPECT_TRUE(p.isRouteMonitorEnabled());
  EXPECT_FALSE(p.connectOnDemand());
  EXPECT_EQ(p.profile().value("on_demand_enabled").typeId(), QMetaType::Bool);
  ASSERT_TRUE(p.downloadDate());
  // The document gives the time as seconds with a fraction, 1765000000.500000; times 1000 that is
  // 1765000000500 milliseconds, so the half second must not be rounded away.
  EXPECT_EQ(p.downloadDate()->toMSecsSinceEpoch(), 1765000000500LL);
  static const char *const kGeneral[] = {
      "name", "user", "role", "num_wlan_profiles", "auth_user_idle_timeout", "allow_user_disconnect",
      "validate_server_cert", "block_traffic_till_connect", "enablefips", "num_whitelist_rules",
      "support_email_address", "ext_download_url", "dns_suffix_list", "client_netmask",
      "ssl_fallback_enable", "force_ssl_fallback", "minimized", "kova_enable_ikev2", "kova_enable_suiteb",
      "kova_ikev2_auth", "kova_lockdown_all_settings", "kova_controllers_load_balance",
      "kova_domain_pre_connect", "kova_auth_domain_suffix", "kova_banner_message_reappear_timeout",
      "kova_banner_message", "kova_enable_supplicant", "profile_download_time", "certificate_criteria",
      "kova_cc_log_enable", "enableocsp", "ocsp_fallback", "kova_mtu", "tos_dscp", "enable_route_montioring"};
  for (const char *k : kGeneral)
    EXPECT_FALSE(p.profile().value(k).toString().isEmpty()) << k;

  const QVariantMap login = p.loginAttributes();
  EXPECT_EQ(login.value("kova_max_reconnect_attempts").toString(), "3");
  EXPECT_EQ(login.value("kova_max_timeout").toString(), "720");
  EXPECT_EQ(login.value("kova_auto_login").toString(), "1");
  EXPECT_EQ(login.value("kova_auto_upgrade").toString(), "0");
  EXPECT_EQ(login.value("kova_split_tunneling").toString(), "1");
  EXPECT_TRUE(p.isSavePasswordEnabled());

  const QVariantList ike = p.ikeAttributes();
  ASSERT_EQ(ike.size(), 2);
  EXPECT_EQ(at(ike, 0).value("ike_version").toString(), "2");
  EXPECT_EQ(at(ike, 0).value("ishex_psk").toString(), "1");
  EXPECT_EQ(at(ike, 0).value("psk_encrypted").toString(), "9f8e7d6c5b4a");
  EXPECT_EQ(at(ike, 0).value("ak_psk_encrypted").toString(), "0a1b2c3d4e5f");
  EXPECT_EQ(at(ike, 0).value("authentication").toString(), "PRE_SHARED");
  // The second section leaves these elements out. The version then falls back to 1 and ishex_psk
  // to 0, while a missing key reads as empty; nothing is taken over from the first section, which
  // has 2 and 1.
  EXPECT_EQ(at(ike, 1).value("ike_version").toString(), "1"); // default
  EXPECT_EQ(at(ike, 1).value("ishex_psk").toString(), "0");   // default FALSE
  EXPECT_EQ(at(ike, 1).value("psk_encrypted").toString(), "");

  const QVariantList ipsec = p.ipsecAttributes();
  ASSERT_EQ(ipsec.size(), 2);
  EXPECT_EQ(at(ipsec, 0).value("mapname").toString(), "corp-map");
  const QVariantList sets0 = at(ipsec, 0).value("transform_sets").toList();
  ASSERT_EQ(sets0.size(), 2);
  EXPECT_EQ(at(sets0, 1).value("encryption").toString(), "esp-aes256-gcm");
  const QVariantList sets1 = at(ipsec, 1).value("transform_sets").toList();
  ASSERT_EQ(sets1.size(), 1);
  EXPECT_EQ(at(sets1, 0).value("name").toString(), "ts-3des");

  ASSERT_EQ(p.splitTunnels().size(), 2);
  EXPECT_EQ(at(p.splitTunnels(), 1).value("netmask").toString(), "255.240.0.0");
  ASSERT_EQ(p.dstBlockSelectors().size(), 1);
  EXPECT_EQ(at(p.dstBlockSelectors(), 0).value("block_address").toString(), "198.51.100.0");
  ASSERT_EQ(p.rdnsAttributes().size(), 2);
  EXPECT_EQ(at(p.rdnsAttributes(), 1).value("rdn_c").toString(), "DE");

  // Logging switch: on in this process and handed to the provider.
  EXPECT_EQ(get_log_status(), 1);
  EXPECT_EQ(sharedDefaults->values.value("LogStatus").toString(), "1");
  set_log_status(0);
}

// ---- small documents ----

// A minimal valid profile with `extra` appended inside the root.
QByteArray doc(const QByteArray &extra, bool withGateway = true, bool withIke = true) {
  // With both flags on, doc("") gives a profile named P with one gateway, gw, and one ike section
  // with hash SHA. A flag set to false leaves that section out, so a case can supply its own or
  // show that the build fails without it.
  QByteArray d = "<kova_profile><name>P</name>";
  if (withGateway)
    d += "<num_controllers>1</num_controllers><controllers><controller><address>gw</address></controller></controllers>";
  if (withIke)
    d += "<ike><hash>SHA</hash></ike>";
  return d + extra + "</kova_profile>";
}

// One row of the table. A row with expectedError 0 may have a check, run on the built profile; the
// failing rows pass nullptr, as there is no model to look at.
struct DocCase {
  const char *name;
  // Bytes rather than text, because one row starts with a zero byte; it passes its length
  // explicitly, since a C string would end there.
  QByteArray xml;
  int expectedError; // 0: builds
  std::function<void(const KovaProfile &)> check;
};

// The counted sections answer a wrong count differently. Gateways are required: a count that is
// absent, 0 or above the elements present gives -20. With num_rdns 3 and two rdn elements the
// build fails too, but with no rdns section it reads nothing. Authentication profiles fall back to
// one named default, and surplus split tunnels are ignored.
TEST_F(ProfileXmlTest, SmallDocuments) {
  // In the repaired-markup row, chopped(15) cuts exactly the 15 characters of the closing root
  // tag, so both role and the root are left open and user must still read as carol.
  const std::vector<DocCase> cases = {
      {"max timeout absent gives 1440", doc(""), 0,
       [](const KovaProfile &p) {
         // Without a login element the defaults apply: 1440 for the timeout, 0 for the attempts.
         // The next row shows that an element present but empty counts as given and is not
         // replaced by 1440.
         EXPECT_EQ(p.loginAttributes().value("kova_max_timeout").toString(), "1440");
         EXPECT_EQ(p.loginAttributes().value("kova_max_reconnect_attempts").toString(), "0");
         EXPECT_EQ(p.profile().value("minimized").toString(), "0");
         EXPECT_EQ(p.profile().value("kova_banner_message_reappear_timeout").toString(), "60");
         EXPECT_FALSE(p.isKovaMinimized());
       }},
      {"max timeout present but empty gives empty", doc("<login><kova_max_timeout></kova_max_timeout></login>"), 0,
       [](const KovaProfile &p) { EXPECT_EQ(p.loginAttributes().value("kova_max_timeout").toString(), ""); }},
      {"child lookups see direct children only",
       doc("<login><x><kova_max_timeout>5</kova_max_timeout></x></login>"), 0,
       [](const KovaProfile &p) { EXPECT_EQ(p.loginAttributes().value("kova_max_timeout").toString(), "1440"); }},
      {"values are untrimmed", doc("<user>  bob \n</user>"), 0,
       [](const KovaProfile &p) { EXPECT_EQ(p.profile().value("user").toString(), "  bob \n"); }},
      {"minimized no is false", doc("<minimized>no</minimized>"), 0,
       [](const KovaProfile &p) { EXPECT_FALSE(p.isKovaMinimized()); }},
      {"ishex_psk TRUE and FALSE",
       "<kova_profile><num_controllers>1</num_controllers><controllers><controller><address>g</address>"
       "</controller></controllers><ike><ishex_psk>TRUE</ishex_psk><ike_version>2</ike_version></ike>"
       "<ike><ishex_psk>FALSE</ishex_psk></ike></kova_profile>",
       0,
       [](const KovaProfile &p) {
         EXPECT_EQ(at(p.ikeAttributes(), 0).value("ishex_psk").toString(), "1");
         EXPECT_EQ(at(p.ikeAttributes(), 0).value("ike_version").toString(), "2");
         EXPECT_EQ(at(p.ikeAttributes(), 1).value("ishex_psk").toString(), "0");
       }},
      {"rdns fewer than counted fails", doc("<num_rdns>3</num_rdns><rdns><rdn/><rdn/></rdns>"), -20, nullptr},
      {"rdns counted with none present reads nothing", doc("<num_rdns>3</num_rdns>"), 0,
       [](const KovaProfile &p) { EXPECT_TRUE(p.rdnsAttributes().isEmpty()); }},
      {"a huge count allocates nothing beyond the elements",
       doc("<num_split_tunnels>999999999999999999999</num_split_tunnels>"
           "<num_dst_traffic_block_selectors>2147483648</num_dst_traffic_block_selectors>"),
       0,
       [](const KovaProfile &p) {
         // The first count is too large for 64 bits and the second, 2147483648, is one above the
         // largest 32-bit int. With no elements behind them both sections must come out empty, so
         // a count may limit the reading but must not size a buffer.
         EXPECT_TRUE(p.splitTunnels().isEmpty());
         EXPECT_TRUE(p.dstBlockSelectors().isEmpty());
       }},
      {"more elements than counted reads the count",
       doc("<num_split_tunnels>1</num_split_tunnels><split_tunnels><split_tunnel><address>a</address>"
           "</split_tunnel><split_tunnel><address>b</address></split_tunnel></split_tunnels>"),
       0,
       [](const KovaProfile &p) {
         // Count 1 with elements a and b: reading stops at the count and keeps a. Its missing
         // netmask reads as empty text.
         ASSERT_EQ(p.splitTunnels().size(), 1);
         EXPECT_EQ(at(p.splitTunnels(), 0).value("address").toString(), "a");
         EXPECT_EQ(at(p.splitTunnels(), 0).value("netmask").toString(), "");
       }},
      {"non-numeric count reads nothing", doc("<num_rdns>many</num_rdns><rdns><rdn/></rdns>"), 0,
       [](const KovaProfile &p) { EXPECT_TRUE(p.rdnsAttributes().isEmpty()); }},
      {"gateway count absent fails",
       "<kova_profile><controllers><controller><address>g</address></controller></controllers><ike/></kova_profile>",
       -20, nullptr},
      {"gateway count 0 fails",
       "<kova_profile><num_controllers>0</num_controllers><controllers><controller><address>g</address>"
       "</controller></controllers><ike/></kova_profile>",
       -20, nullptr},
      {"gateways counted but absent fail", doc("<num_controllers>2</num_controllers>", false), -20, nullptr},
      {"gateways fewer than counted fail",
       "<kova_profile><num_controllers>99999999999</num_controllers><controllers><controller><address>g"
       "</address></controller></controllers><ike/></kova_profile>",
       -20, nullptr},
      {"same address without description is numbered",
       "<kova_profile><num_controllers>2</num_controllers><controllers><controller><address>gw</address>"
       "</controller><controller><address>gw</address></controller></controllers><ike/></kova_profile>",
       0,
       [](const KovaProfile &p) {
         ASSERT_EQ(p.controllers().size(), 2);
         // Neither gateway has a description, so the address gw serves as one for both, and the
         // second is then numbered: gw, gw becomes gw, gw 2.
         EXPECT_EQ(p.controllers()[0].controller_description, "gw");
         EXPECT_EQ(p.controllers()[1].controller_description, "gw 2");
       }},
      {"three Main gateways", doc("<num_controllers>3</num_controllers><controllers>"
                                  "<controller><address>a</address><description>Main</description></controller>"
                                  "<controller><address>b</address><description>Main</description></controller>"
                                  "<controller><address>c</address><description>Main</description></controller>"
                                  "</controllers>",
                                  false),
       0,
       [](const KovaProfile &p) {
         ASSERT_EQ(p.controllers().size(), 3);
         EXPECT_EQ(p.controllers()[2].controller_description, "Main 3");
       }},
      {"no authentication profile gives default", doc(""), 0,
       [](const KovaProfile &p) {
         // A profile without an authentication section is still usable: it gets one entry named
         // default, already selected.
         ASSERT_EQ(p.authProfiles().size(), 1);
         EXPECT_EQ(p.authProfiles()[0].name, "default");
         ASSERT_TRUE(p.defaultAuthProfile());
         EXPECT_EQ(p.defaultAuthProfile()->name, "default");
       }},
      {"authentication profiles fewer than counted give default",
       doc("<num_auth_profiles>3</num_auth_profiles><auth_profiles><auth_profile><name>a</name>"
           "</auth_profile></auth_profiles>"),
       0, [](const KovaProfile &p) { EXPECT_EQ(p.authProfiles()[0].name, "default"); }},
      {"one authentication profile is selected",
       doc("<num_auth_profiles>1</num_auth_profiles><auth_profiles><auth_profile><name>only</name>"
           "<auth_type>3</auth_type></auth_profile></auth_profiles>"),
       0,
       [](const KovaProfile &p) {
         // A single entry needs no choice and is selected by the build. With two, as in the full
         // sample, or three, as in the next row, the default stays empty until someone sets it.
         ASSERT_TRUE(p.defaultAuthProfile());
         EXPECT_EQ(p.defaultAuthProfile()->name, "only");
         EXPECT_EQ(p.defaultAuthProfile()->profileType, 3);
       }},
      {"three authentication profiles select none",
       doc("<num_auth_profiles>3</num_auth_profiles><auth_profiles><auth_profile><name>a</name></auth_profile>"
           "<auth_profile><name>b</name></auth_profile><auth_profile><name>c</name></auth_profile></auth_profiles>"),
       0, [](const KovaProfile &p) { EXPECT_FALSE(p.defaultAuthProfile()); }},
      {"no ike element fails", doc("", true, false), -20, nullptr},
      {"transform count mismatch fails",
       doc("<ipsec><num_transforms>2</num_transforms><transform_sets><transform_set/></transform_sets></ipsec>"),
       -20, nullptr},
      {"transform sets per ipsec element",
       doc("<ipsec><num_transforms>0</num_transforms></ipsec><ipsec><num_transforms>1</num_transforms>"
           "<transform_sets><transform_set><hash>esp-sha-hmac</hash></transform_set></transform_sets></ipsec>"),
       0,
       [](const KovaProfile &p) {
         ASSERT_EQ(p.ipsecAttributes().size(), 2);
         EXPECT_TRUE(at(p.ipsecAttributes(), 0).value("transform_sets").toList().isEmpty());
         EXPECT_EQ(at(p.ipsecAttributes(), 1).value("transform_sets").toList().size(), 1);
       }},
      {"not XML at all fails", QByteArray("\x00\x01 this is not xml {}", 22), -20, nullptr},
      {"empty bytes fail", QByteArray(), -20, nullptr},
      {"another root element fails",
       "<other><num_controllers>1</num_controllers><controllers><controller><address>g</address>"
       "</controller></controllers><ike/></other>",
       -20, nullptr},
      {"broken markup is repaired", doc("<user>carol</user><role>x").chopped(15), 0,
       [](const KovaProfile &p) { EXPECT_EQ(p.profile().value("user").toString(), "carol"); }},
      {"external entities are never read",
       "<?xml version=\"1.0\"?><!DOCTYPE kova_profile [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
           doc("<user>&x;</user>"),
       0, [](const KovaProfile &p) { EXPECT_FALSE(p.profile().value("user").toString().contains("root")); }},
      {"FIPS refusal is -32",
       doc("<enablefips>1</enablefips><ipsec><num_transforms>0</num_transforms></ipsec>").replace(
           "<hash>SHA</hash>", "<hash>MD5</hash>"),
       -32, nullptr},
      {"FIPS with the chosen position lacking ipsec is -20", doc("<enablefips>1</enablefips>"), -20, nullptr},
      {"FIPS accepted", doc("<enablefips>1</enablefips><ipsec><num_transforms>0</num_transforms></ipsec>"), 0,
       [](const KovaProfile &p) { EXPECT_TRUE(p.isFipsEnabled()); }},
      {"Suite B with IKEv1 and SHA is -20", doc("<kova_enable_suiteb>1</kova_enable_suiteb>"), -20, nullptr},
      {"Suite B with IKEv1 and SHA2_384 builds",
       doc("<kova_enable_suiteb>1</kova_enable_suiteb>").replace("<hash>SHA</hash>", "<hash>SHA2_384</hash>"), 0,
       nullptr},
      {"Suite B with IKEv2 skips the check",
       doc("<kova_enable_suiteb>1</kova_enable_suiteb><kova_enable_ikev2>T</kova_enable_ikev2>"), 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    KovaProfile p = KovaProfile::fromConfigData(c.xml);
    if (c.expectedError == 0) {
      EXPECT_TRUE(p.isInititalized());
      EXPECT_TRUE(p.error().isNull());
      // The expectations above do not stop the loop, so a profile that failed to build must be
      // kept from its check, which may read lists by index. An ASSERT inside a check leaves just
      // that lambda, and the following rows still run.
      if (p.isInititalized() && c.check)
        c.check(p);
    } else {
      EXPECT_FALSE(p.isInititalized());
      // Two codes occur in the table: -32 when FIPS is on and the ike hash is MD5, and -20 for the
      // other failures, among them FIPS without an ipsec section and Suite B on IKEv1 with SHA
      // instead of SHA2_384.
      EXPECT_EQ(p.error().code, c.expectedError);
      EXPECT_EQ(p.error().domain, "KovaErrorDomainConfig");
      if (c.expectedError == -20) {
        EXPECT_EQ(p.error().localizedDescription, "Failed to parse VPN profile.");
      }
    }
  }
}

TEST_F(ProfileXmlTest, LoggingSwitchFollowsTheProfile) {
  // login is the fragment added to the profile, status the expected process-wide log status, and
  // stored the text expected under LogStatus. The two can differ: true is stored as written, but
  // the status stays 0, as in these rows only 1 switches logging on.
  struct Case {
    QByteArray login;
    int status;
    const char *stored;
  } cases[] = {{"", 0, ""}, {"<login><kova_client_logging>true</kova_client_logging></login>", 0, "true"},
               {"<login><kova_client_logging>1</kova_client_logging></login>", 1, "1"},
               {"<login><kova_client_logging>0</kova_client_logging></login>", 0, "0"}};
  for (const auto &c : cases) {
    // 7 is a value no row expects, so a build that left the status alone would fail even in the
    // rows that expect 0.
    set_log_status(7);
    KovaProfile p = KovaProfile::fromConfigData(doc(c.login));
    ASSERT_TRUE(p.isInititalized());
    EXPECT_EQ(get_log_status(), c.status) << c.login.constData();
    EXPECT_EQ(sharedDefaults->values.value("LogStatus").toString(), c.stored);
  }
  set_log_status(0);
}

TEST_F(ProfileXmlTest, RebuildResetsOnDemandAndFailureKeepsTheProfile) {
  KovaProfile p = KovaProfile::fromConfigData(doc(""));
  ASSERT_TRUE(p.isInititalized());
  p.setConnectOnDemand(true);
  EXPECT_TRUE(p.connectOnDemand());
  EXPECT_TRUE(p.updateKovaProfileWithConfigXML(QString::fromUtf8(doc("<name>Q</name>"))));
  ASSERT_TRUE(p.isInititalized());
  // A successful rebuild puts on-demand back to false, so a caller that wants to keep the setting
  // has to set it again afterwards.
  EXPECT_FALSE(p.connectOnDemand());
  EXPECT_EQ(p.name(), "P"); // the first `name` child counts

  // A failed rebuild reports itself and keeps what the profile was.
  EXPECT_FALSE(p.updateKovaProfileWithConfigXMLData("garbage"));
  EXPECT_TRUE(p.isInititalized());
  EXPECT_EQ(p.error().code, -20);
  EXPECT_EQ(p.name(), "P");
  EXPECT_EQ(p.controllers().size(), 1);
  const kova::Error e = p.error().toError();
  EXPECT_EQ(e.domain, "KovaErrorDomainConfig");
  EXPECT_EQ(e.userInfo.value("KovaMessageStatusCode").toInt(), -20);
  EXPECT_EQ(e.localizedRecoverySuggestion(), "Download again or contact your network administrator.");
}

TEST_F(ProfileXmlTest, VersionDocument) {
  ProfileParser v("<kova_versions><kova><platform>win</platform><version>1.0</version></kova>"
                  "<kova><platform>osx</platform><version>\n 3.2.1 \n</version></kova></kova_versions>");
  // Called without a platform, it takes the osx entry and not the first one, win with 1.0. The
  // line breaks and spaces around 3.2.1 are trimmed, unlike the values of the profile document,
  // which keep theirs.
  EXPECT_EQ(v.getKovaVersion().value_or("none"), "3.2.1");
  EXPECT_FALSE(v.getKovaVersion(QStringLiteral("linux")));
  ProfileParser bad("nope");
  // Unreadable input leaves the parser without a document; it can still be asked for the version
  // and then answers with no value.
  EXPECT_FALSE(bad.hasDocument());
  EXPECT_FALSE(bad.getKovaVersion());
}

} // namespace
} // namespace kova::profile::test
