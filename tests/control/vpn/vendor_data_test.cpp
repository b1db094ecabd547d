// The vendor-data dictionary over both sides: profile fixtures give a golden dictionary, and
// the provider's configuration reader turns that same dictionary into the expected
// connection record. The shared key list is checked against what each side really writes
// and reads.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QStringList>

#include <set>

#include "control/vpn/vendor_data.h"
#include "ike_double/ike_double.h"
#include "platform/core/poll_event_loop.h"
#include "profile/model/kova_profile.h"
#include "profile/model/profile_services.h"
#include "support/secrets/aes256_crypter.h"
#include "support/vendordata/vendor_data_keys.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/engine/vpn_connection.h"
#include "tunnel/test_env.h"
#include "control/vpn/control_test_support.h"

using kova::control::buildVendorData;
using kova::control::VendorDataInputs;
using kova::profile::AuthProfile;
using kova::profile::KovaProfile;
namespace vd = kova::vendordata;

using namespace kova::control::test;

namespace {

// Follows a profile from its XML through the dictionary built for the provider and into the
// engine's connection record, so that the two sides cannot drift apart. The golden test compares
// the dictionary key by key, feeds the same data to the configuration reader, and notes through an
// observer which keys are read. The other tests check that each listed engine key is read, how odd
// profiles are handled, and that secrets stay out of the log. The engine keeps its state in
// globals and uses a recording IKE double, so each test sets up the loop, the provider hooks and
// the descriptors first and disposes of the connection afterwards.
class VendorDataOverBothSides : public ::testing::Test {
protected:
  test_env::Home home;
  kova::platform::PollEventLoop loop;
  MemorySettings userDefaults;
  // A socket pair takes the place of the tunnel device: the first descriptor goes to the engine
  // and the second keeps the other end open. Starting from -1 keeps TearDown from closing a real
  // descriptor if SetUp stops early.
  int tun[2] = {-1, -1};
  struct NoProvider : PacketTunnelProviderHooks {
    // Collects the disconnect codes the engine reports. The golden test expects none, so a
    // configuration that is turned down shows up here with its code.
    std::vector<long> codes;
    bool configureQVTunnelSettings(const QVVPNConnectionModel &) override { return true; }
    void sendDisconnectStatusToUI(long code, const std::string &) override { codes.push_back(code); }
    void askXAuthCredentailsToUI(const std::optional<std::string> &) override {}
  } provider;

  void SetUp() override {
    kova::profile::ProfileServices s;
    s.secrets = std::make_shared<NoSecrets>();
    s.userDefaults = std::make_shared<MemorySettings>();
    s.sharedDefaults = std::make_shared<MemorySettings>();
    s.appSupportDirectory = QString::fromStdString(home.dir);
    s.profileDirectory = QString::fromStdString(home.dir) + QStringLiteral("/Tarvena");
    kova::profile::installProfileServices(s);
    kova::platform::setMainLoop(&loop);
    PacketTunnelBridge::setTunnelSharedInstance(&provider);
    ike_double::reset();
    // Datagram sockets keep packet boundaries, as a tunnel device does, and the non-blocking flag
    // keeps a read without data from stalling the loop.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, tun), 0);
  }
  void TearDown() override {
    // The observer refers to a set that is local to the test body. If an assertion ended the test
    // early the observer is still installed while that set is gone, so it is removed before
    // anything else can read a key.
    kova::tunnel::setConfigReadObserver(nullptr);
    // Disposed while the provider hooks and the descriptors still exist, because the engine was
    // given both.
    Plugin_VPNTunnelDispose();
    PacketTunnelBridge::setTunnelSharedInstance(nullptr);
    close(tun[0]);
    close(tun[1]);
  }

  KovaProfile profileFor(const Fixture &f) {
    KovaProfile p = KovaProfile::fromConfigXML(profileXml(f));
    // An EXPECT is used because a fatal assertion cannot appear in a function that returns a
    // value.
    EXPECT_TRUE(p.isInititalized()) << f.name << ": " << p.error().localizedDescription.toStdString();
    p.setDefaultController(p.controllers().value(0));
    p.setDefaultAuthProfile(p.authProfiles().value(0));
    p.setUserName(QStringLiteral("alice"));
    // The letter ä takes two bytes in UTF-8, so a conversion through a narrower character set on
    // the way to the record would change the password and fail the comparison.
    p.setPassword(QStringLiteral("pässword")); // beyond ASCII on purpose
    return p;
  }

  // The provider's side: what it adds at start, then the configuration reader.
  kova::tunnel::ConfigDict providerDict(const QVariantMap &vendor) {
    kova::tunnel::ConfigDict d;
    // Booleans stay booleans and everything else becomes text, so the reader meets the two forms
    // the key list knows. OnDemandEnabled, for example, arrives as false and not as the word
    // "false".
    for (auto it = vendor.begin(); it != vendor.end(); ++it) {
      if (it.value().typeId() == QMetaType::Bool)
        d[it.key().toStdString()] = it.value().toBool();
      else
        d[it.key().toStdString()] = it.value().toString().toStdString();
    }
    // The descriptor differs from run to run, so it is added here and is no part of the golden
    // dictionary.
    d["TUNInterfaceFD"] = std::to_string(tun[0]);
    if (vendor.value("AuthenticationMethod") == QLatin1String("Certificate"))
      d["certificateRef"] = kova::tunnel::ConfigBytes{0x30, 0x82, 0x01, 0x0a};
    return d;
  }
};

// Keys every fixture writes the same way.
QVariantMap commonKeys() {
  // Lists what does not depend on the fixture. The lifetimes 14400 and 3600 are those of the first
  // IKE and IPsec sets, not the 86400 and 7200 of the second ones. Repeated items get a number
  // from 1 and a separate count, as with transformName1, transformName2 and numTransforms. The rdn
  // parts the profile lacks are still written, as empty text, and the log level is 5 because the
  // tests that use this list store none.
  return {
      {"internaladdr", "10.20.0.1"},
      {"serverAddress", "192.0.2.1"},
      {"VPNPluginVersion", "1.0.0"},
      {"maxsessiontime", "720"},
      {"LogLevel", "5"},
      {"DPDCheckTimerInterval", "10"},
      {"DPDPingRetryCount", "7"},
      {"dnssuffix", "corp.example.com"},
      {"OnDemandEnabled", false},
      {"enablefips", "0"},
      {"enablekovacclog", "1"},
      {"kova_mtu", "1400"},
      {"tos_dscp", "46"},
      {"client_netmask", "255.255.255.0"},
      {"KovaEncryptionAlgorithm", "32"},
      {"IKEAuthentication", "2"},
      {"KovaDHGroupType", "14"},
      {"IkeLifeTime", "14400"},
      {"ishex_psk", "0"},
      {"mapname", "lab-map"},
      {"map_number", "10"},
      {"enablepfs", "14"},
      {"IPSecLifeTime", "3600"},
      {"numTransforms", "2"},
      {"transformName1", "ts-aes256"},
      {"transformEncryption1", "3"},
      {"transformHash1", "2"},
      {"transformName2", "ts-3des"},
      {"transformEncryption2", "1"},
      {"transformHash2", "1"},
      {"enableocsp", "1"},
      {"ocsp_fallback", "0"},
      {"SplitEnabled", "1"},
      {"tunneladdr1", "10.20.0.0"},
      {"tunnelmask1", "255.255.255.0"},
      {"protectedtunnels", "1"},
      {"xauthusername", "alice"},
      {"blockSelectorAddress1", "10.20.0.99"},
      {"blockSelectorMask1", "255.255.255.255"},
      {"NumberOfBlockSelectors", "1"},
      {"rdn_cn1", "gw.lab.test"},
      {"rdn_o1", ""},
      {"rdn_ou1", ""},
      {"rdn_c1", ""},
      {"NumberOfRDNS", "1"},
  };
}

TEST_F(VendorDataOverBothSides, GoldenDictionariesAndTheRecordsTheProviderReads) {
  // The rows differ in IKE version, authentication and saved passwords. The same SHA2_256 is
  // expected as 4 for IKEv1 and as 12 for IKEv2, and enablesuiteb only for IKEv2. The IKEv2
  // certificate row has a preshared key in its profile but lists none as expected, so writing it
  // would fail as an unexpected key. The web sign-on row allows saved passwords in the profile,
  // yet expects the flag 0 and no password.
  struct Case {
    Fixture fixture;
    QVariantMap expected; // beyond commonKeys(); a null value: the key must be absent
    // What the engine's record holds after reading that dictionary.
    int authType, ikeVersion, hash;
    // The clear text after decryption; none skips the check of the record's key.
    std::optional<std::string> psk;
    bool password; // the XAuth password reached the record
  } cases[] = {
      {{"IKEv1 preshared key + XAuth password", 1, "0", "0", true, true},
       {{"ikeversion", "1"},
        {"KovaHashAlgorithm", "4"},
        {"psk_encrypted", kPsk3des},
        {"authentication", "1"},
        {"AuthenticationMethod", "Password"},
        {"isSavePasswordEnabled", "1"},
        {"transforms", "TRANSFORMS"}},
       1, 1, 4, "MyPresharedKey!!", true},
      {{"IKEv1 certificate", 1, "0", "2", false, false},
       {{"ikeversion", "1"},
        {"KovaHashAlgorithm", "4"},
        {"authentication", "2"},
        {"AuthenticationMethod", "Certificate"},
        {"isSavePasswordEnabled", "0"},
        {"transforms", "TRANSFORMS"}},
       2, 1, 4, std::nullopt, false},
      {{"IKEv2 certificate", 2, "0", "2", true, true},
       {{"ikeversion", "2"},
        {"KovaHashAlgorithm", "12"},
        {"enablesuiteb", "0"},
        {"authentication", "2"},
        {"AuthenticationMethod", "Certificate"},
        {"isSavePasswordEnabled", "1"},
        {"transforms", "TRANSFORMS"}},
       2, 2, 12, std::nullopt, true},
      {{"IKEv2 EAP-MSCHAPv2 password", 2, "26", "0", false, true},
       {{"ikeversion", "2"},
        {"KovaHashAlgorithm", "12"},
        {"enablesuiteb", "0"},
        {"authentication", "26"},
        {"AuthenticationMethod", "Password"},
        {"isSavePasswordEnabled", "1"},
        {"transforms", "TRANSFORMS"}},
       26, 2, 12, std::nullopt, true},
      {{"IKEv2 web sign-on", 2, "26", "3", false, true},
       {{"ikeversion", "2"},
        {"KovaHashAlgorithm", "12"},
        {"enablesuiteb", "0"},
        {"authentication", "26"},
        {"AuthenticationMethod", "Password"},
        {"isSavePasswordEnabled", "0"},
        {"transforms", "TRANSFORMS"}},
       26, 2, 12, std::nullopt, false},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.fixture.name);
    KovaProfile profile = profileFor(c.fixture);
    auto built = buildVendorData(profile, {&userDefaults, QStringLiteral("1.0.0")});
    ASSERT_TRUE(built.ok()) << built.failure->toStdString();

    // The row's own keys are laid over the common ones, so a row may also replace a common value.
    QVariantMap expected = commonKeys();
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
      expected.insert(it.key(), it.value());
    // The accumulated transform value comes from the shared algorithm table.
    expected["transforms"] = built.data.value("transforms");
    // The expected value was just copied from the result, so comparing the two proves nothing
    // about it. This check at least makes sure that some transform was recognised.
    EXPECT_NE(expected["transforms"].toString(), "0");
    // A copy, because the password is taken out of it below while the untouched dictionary goes on
    // to the provider's side.
    QVariantMap got = built.data;
    // The protected password differs in form only; it must open to the clear text.
    if (c.password) {
      // take removes the key from the copy, so the comparisons below need no entry for a value
      // that is checked by decrypting it.
      ASSERT_TRUE(got.contains("xauthpassword"));
      EXPECT_EQ(kova::secrets::aesDecryptedString(got.take("xauthpassword").toString().toStdString()),
                std::optional<std::string>("pässword"));
    } else {
      EXPECT_FALSE(got.contains("xauthpassword"));
    }
    // This loop finds missing keys and wrong values, and the next one finds keys nobody expected.
    // Only both together make the dictionary exact.
    for (auto it = expected.begin(); it != expected.end(); ++it)
      EXPECT_TRUE(got.value(it.key()) == it.value())
          << it.key().toStdString() << ": " << got.value(it.key()).toString().toStdString() << " expected "
          << it.value().toString().toStdString();
    for (auto it = got.begin(); it != got.end(); ++it)
      EXPECT_TRUE(expected.contains(it.key())) << "unexpected key " << it.key().toStdString();

    // Every key written is a listed key of the right form.
    for (auto it = built.data.begin(); it != built.data.end(); ++it) {
      // Numbered keys such as transformName2 have to be found as well, although the list holds one
      // entry for the whole family.
      const vd::KeyInfo *k = vd::findKey(it.key().toStdString());
      ASSERT_NE(k, nullptr) << "unlisted key " << it.key().toStdString();
      EXPECT_EQ(k->writer, vd::Writer::Service) << it.key().toStdString();
      // Only flags are real booleans. Numbers travel as text, so a value stored as an integer
      // would fail here even if it printed the same.
      if (k->type == vd::ValueType::Flag)
        EXPECT_EQ(it.value().typeId(), QMetaType::Bool) << it.key().toStdString();
      else
        EXPECT_EQ(it.value().typeId(), QMetaType::QString) << it.key().toStdString();
      // The text must parse as a whole: "14400" passes, while an empty string or a number with a
      // unit does not.
      if (k->type == vd::ValueType::DecimalText) {
        bool ok = false;
        it.value().toString().toLongLong(&ok);
        EXPECT_TRUE(ok) << it.key().toStdString() << " = " << it.value().toString().toStdString();
      }
    }

    // The provider's side: the configuration step adds the authentication profile's name.
    QVariantMap vendor = built.data;
    vendor.insert("authprofile", "staff");
    // Gathers the keys the engine asks for in this row. It is declared inside the loop, so a key
    // read for an earlier row cannot hide one that is no longer read.
    std::set<std::string> read;
    kova::tunnel::setConfigReadObserver([&read](const std::string &key) { read.insert(key); });
    // Clears the calls of the previous row, so the count of one connect below belongs to this row
    // alone.
    ike_double::reset();
    provider.codes.clear();
    kova::tunnel::ConfigDict dict = providerDict(vendor);
    // The configuration is read before the connect. If it is refused the test stops here, since
    // there would be no record to inspect.
    ASSERT_TRUE(initializeNEData(dict));
    zarvoPacketTunnelConnect(dict);
    kova::tunnel::setConfigReadObserver(nullptr);
    // The message is built only when the check fails, so front is never called on an empty list.
    EXPECT_TRUE(provider.codes.empty()) << provider.codes.front();
    ASSERT_EQ(ike_double::calls().connect, 1);
    VpnConnection *r = g_vpnconnection;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->m_server, "192.0.2.1");
    // The address as one 32-bit number with its first octet on top: 192 is the C0 at the start and
    // the final 1 is the 01 at the end.
    EXPECT_EQ(r->m_gateway_addr.addr.v4, 0xC0000201u);
    EXPECT_EQ(r->m_internal_addr, "10.20.0.1");
    EXPECT_EQ(r->m_auth_type, c.authType);
    EXPECT_EQ(r->m_ike_version, c.ikeVersion);
    // Comes from IKEAuthentication, which is the same in each row, and not from the authentication
    // key that sets the type checked above.
    EXPECT_EQ(r->m_ike_auth, 2);
    EXPECT_EQ(r->m_p1_encryption, 32);
    EXPECT_EQ(r->m_p1_hash, c.hash);
    EXPECT_EQ(r->m_p1_dh_group, 14);
    EXPECT_EQ(r->m_pfs, 14);
    EXPECT_EQ(r->m_ike_lifetime, 14400);
    EXPECT_EQ(r->m_ipsec_lifetime, 3600);
    // Compares with the number the service wrote, so both sides have to agree on the accumulated
    // value whatever the table makes of it.
    EXPECT_EQ(r->m_transforms, expected["transforms"].toInt());
    EXPECT_EQ(r->m_num_transforms, 2);
    // The numbered keys are gathered in the order of their numbers: transformEncryption1 is "3"
    // and transformEncryption2 is "1". The hashes follow the same order, so equal positions belong
    // to the same transform.
    EXPECT_EQ(r->m_transform_encryptions, (std::vector<std::string>{"3", "1"}));
    EXPECT_EQ(r->m_transform_hashes, (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(r->m_split_addrs, std::vector<std::string>{"10.20.0.0"});
    EXPECT_EQ(r->m_split_masks, std::vector<std::string>{"255.255.255.0"});
    EXPECT_EQ(r->m_dns_suffix, "corp.example.com");
    EXPECT_EQ(r->m_auth_profile, "staff");
    EXPECT_EQ(r->m_fips, 0);
    EXPECT_EQ(r->m_suiteb, 0);
    // This switch is a global and not a member of the connection record.
    EXPECT_EQ(m_bEnableCCLog, 1);
    EXPECT_EQ(r->m_ocsp, 1);
    EXPECT_EQ(r->m_ocsp_fallback, 0);
    EXPECT_EQ(r->m_mtu, 1400);
    EXPECT_EQ(r->m_tos, 46);
    EXPECT_EQ(r->m_client_netmask, "255.255.255.0");
    EXPECT_EQ(r->m_dpd_interval, 10);
    EXPECT_EQ(r->m_ping_retry_limit, 7);
    EXPECT_EQ(r->m_log_level, 5);
    // Works out the flag from the fixture: the EAP row saves passwords with type "0" and gives 1,
    // while the web sign-on row also saves them but has type "3" and gives 0.
    EXPECT_EQ(r->m_save_password, c.fixture.savePasswords && std::string(c.fixture.authType) != "3" ? 1 : 0);
    EXPECT_EQ(r->m_xauth_user, "alice");
    if (c.password)
      EXPECT_EQ(r->m_xauth_password, "pässword");
    else
      EXPECT_FALSE(r->m_xauth_password);
    if (c.psk) {
      EXPECT_EQ(r->m_psk, *c.psk);
    }
    // Checked fatally because the next line indexes the first entry.
    ASSERT_EQ(arrayRDNSValues.size(), 1u);
    EXPECT_EQ(arrayRDNSValues[0]["rdn_cn"], "gw.lab.test");

    // Each key the service writes is read by the engine, unless the list says who else does.
    for (auto it = vendor.begin(); it != vendor.end(); ++it) {
      // Goes over the dictionary with authprofile added, so the key from the provider's
      // configuration step is held to the same rule. The check works both ways: a key listed for
      // another reader must not be read by the engine either.
      const vd::KeyInfo *k = vd::findKey(it.key().toStdString());
      ASSERT_NE(k, nullptr);
      if (k->reader == vd::Reader::Engine)
        EXPECT_TRUE(read.count(it.key().toStdString())) << "written, never read: " << it.key().toStdString();
      else
        EXPECT_FALSE(read.count(it.key().toStdString())) << "read, but listed as unread: " << it.key().toStdString();
    }
    // ... and each key the engine reads is on the list.
    for (const std::string &key : read)
      EXPECT_TRUE(vd::isKnownKey(key)) << "the reader reads an unlisted key: " << key;
    // Ends this row's connection before the next one starts, and the record pointer must not be
    // used after it. TearDown disposes again, so a second call has to be harmless.
    Plugin_VPNTunnelDispose();
  }
}

TEST_F(VendorDataOverBothSides, EveryEngineKeyOfTheListIsRead) {
  // A dictionary holding every listed key (one member per family): the reader must read each
  // one the list gives to the engine.
  kova::tunnel::ConfigDict d;
  // Flags get true and everything else the filler "1", which is enough to make a key present. The
  // lines below replace the filler where the reader needs a usable value.
  for (const vd::KeyInfo &k : vd::kKeys) {
    std::string name(k.name);
    if (k.family)
      name += "1";
    d[name] = k.type == vd::ValueType::Flag ? kova::tunnel::ConfigValue(true) : kova::tunnel::ConfigValue("1");
  }
  // Each family has a single member here, so each count has to be 1 for the reader to look for
  // exactly that member.
  for (const char *count : {"protectedtunnels", "NumberOfBlockSelectors", "NumberOfRDNS", "numTransforms"})
    d[count] = "1";
  d["TUNInterfaceFD"] = std::to_string(tun[0]);
  d["serverAddress"] = "192.0.2.1";
  d["internaladdr"] = "10.20.0.1";
  d["tunneladdr1"] = "10.30.0.0";  // a split network the tunnel can route
  d["tunnelmask1"] = "255.255.0.0";
  // A certificate connection needs neither a password nor a preshared key, which is why the three
  // secrets can be erased below.
  d["AuthenticationMethod"] = "Certificate";
  d["certificateRef"] = kova::tunnel::ConfigBytes{0x30};
  d["KovaEncryptionAlgorithm"] = "7";  // 1 (DES) is refused: the engines do not offer it
  // The filler "1" is not protected text, so the secrets are left out instead of being offered to
  // the decryption.
  d.erase("psk_encrypted");
  d.erase("ak_psk_encrypted");
  d.erase("xauthpassword");
  std::set<std::string> read;
  kova::tunnel::setConfigReadObserver([&read](const std::string &key) { read.insert(key); });
  ASSERT_TRUE(initializeNEData(d));
  zarvoPacketTunnelConnect(d);
  kova::tunnel::setConfigReadObserver(nullptr);
  // The secrets are read on their own paths (a password connection); see the golden test.
  for (const vd::KeyInfo &k : vd::kKeys) {
    // Builds the name as the filling loop did, so the lookup uses the key that was really put in
    // the dictionary.
    std::string name(k.name);
    if (k.family)
      name += "1";
    // Passes over keys meant for another reader and the secrets, which this connection was not
    // given.
    if (k.reader != vd::Reader::Engine || k.secret || name == "certificateRef")
      continue;
    EXPECT_TRUE(read.count(name)) << "listed for the engine, never read: " << name;
  }
}

TEST_F(VendorDataOverBothSides, ProfileRulesAndRefusals) {
  // With this fixture the first IKE set is version 1 and the second version 2, and the profile has
  // a preshared key in its first form. The edits below rely on that text.
  const Fixture v1{"v1", 1, "0", "0", true, true};
  struct Case {
    const char *name;
    // Edits the finished XML as text. An edit whose search text is not found changes nothing, so a
    // change to the template has to be carried over to these rows.
    std::function<QString(QString)> edit;
    std::function<void(const kova::control::VendorDataBuild &)> check;
  } cases[] = {
      {"unknown DH group refuses the profile",
       [](QString x) { return x.replace("<group>MODP_2048</group>", "<group>MODP_999</group>"); },
       [](const auto &b) {
         // A failed fatal check leaves only this lambda, and the remaining rows still run. It
         // guards the next line, which dereferences the failure text.
         ASSERT_FALSE(b.ok());
         EXPECT_TRUE(b.failure->contains("MODP_999"));
         EXPECT_FALSE(b.data.contains("KovaDHGroupType"));
         EXPECT_FALSE(b.data.contains("SplitEnabled")); // later builders did not run
       }},
      {"IKEv2 wanted, only IKEv1 sets: version 1 with its preshared key",
       [](QString x) {
         // The first IKE set is already version 1, so turning the second one into version 1 leaves
         // no set that matches the wanted version.
         return x.replace("<kova_enable_ikev2>FALSE</kova_enable_ikev2>", "<kova_enable_ikev2>TRUE</kova_enable_ikev2>")
             .replace("<ike_version>2</ike_version>", "<ike_version>1</ike_version>");
       },
       [](const auto &b) {
         ASSERT_TRUE(b.ok());
         EXPECT_EQ(b.data.value("ikeversion"), "1"); // the last set, with its own version
       }},
      {"only the aes-protected key",
       [](QString x) {
         // Moves the profile from one protected form of the key to the other by emptying the first
         // element and filling the second, so exactly one key is present.
         return x.replace(QString("<psk_encrypted>%1</psk_encrypted>").arg(kPsk3des), "<psk_encrypted></psk_encrypted>")
             .replace("<ak_psk_encrypted></ak_psk_encrypted>", QString("<ak_psk_encrypted>%1</ak_psk_encrypted>").arg(kPskAes));
       },
       [](const auto &b) {
         EXPECT_EQ(b.data.value("ak_psk_encrypted"), kPskAes);
         EXPECT_FALSE(b.data.contains("psk_encrypted"));
         EXPECT_EQ(b.data.value("authentication"), "1");
       }},
      {"split tunnelling off",
       [](QString x) { return x.replace("<kova_split_tunneling>1<", "<kova_split_tunneling>0<"); },
       [](const auto &b) {
         // The switch is still written, as "0", while the networks and their count are left out
         // even though the profile lists one.
         EXPECT_EQ(b.data.value("SplitEnabled"), "0");
         EXPECT_FALSE(b.data.contains("tunneladdr1"));
         EXPECT_FALSE(b.data.contains("protectedtunnels"));
       }},
      {"no IPsec set paired with the IKE set",
       [](QString x) {
         int a = x.indexOf("<ipsec>");
         // lastIndexOf gives the start of the closing tag, and the 8 characters of that tag are
         // added so the cut ends behind it. Everything from the first opening tag to there goes,
         // which takes out both IPsec sets.
         int e = x.lastIndexOf("</ipsec>") + 8;
         return x.remove(a, e - a);
       },
       [](const auto &b) {
         ASSERT_FALSE(b.ok());
         EXPECT_TRUE(b.failure->contains("Invalid IPSEC Attributes"));
       }},
      {"truth test of flags", [](QString x) { return x.replace("<ocsp_fallback>0<", "<ocsp_fallback>  +0001<"); },
       [](const auto &b) { EXPECT_EQ(b.data.value("ocsp_fallback"), "1"); }},
      {"no flag attribute, no key", [](QString x) { return x.replace("<enableocsp>Yes</enableocsp>", ""); },
       [](const auto &b) { EXPECT_FALSE(b.data.contains("enableocsp")); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    KovaProfile p = KovaProfile::fromConfigXML(c.edit(profileXml(v1)));
    // The odd profiles must still parse, so a refusal in a row comes from the dictionary builder
    // and not from reading the XML.
    ASSERT_TRUE(p.isInititalized()) << p.error().localizedDescription.toStdString();
    p.setDefaultController(p.controllers().value(0));
    p.setDefaultAuthProfile(p.authProfiles().value(0));
    c.check(buildVendorData(p, {&userDefaults, {}}));
  }
  // Set after the table because the stored value would stay for later builds in this test. It
  // shows that a stored level wins over the 5 used when none is stored.
  userDefaults.values["LogLevel"] = "7";
  KovaProfile p = profileFor(v1);
  EXPECT_EQ(buildVendorData(p, {&userDefaults, {}}).data.value("LogLevel"), "7");
}

TEST_F(VendorDataOverBothSides, LoggedDictionaryShowsNoSecret) {
  KovaProfile p = profileFor({"v1", 1, "0", "0", true, true});
  QVariantMap data = buildVendorData(p, {&userDefaults, {}}).data;
  // Put in by hand because the builder does not write this key for the fixtures here; the log has
  // to hide it all the same.
  data.insert("PPK_VAL", "quantum-secret");
  const QString text = kova::control::vendorDataLogText(data);
  EXPECT_TRUE(text.startsWith("Vendor Data - "));
  EXPECT_FALSE(text.contains("quantum-secret"));
  EXPECT_FALSE(text.contains(kPsk3des));
  // The protected form must not appear either. A missing password would fail this check too,
  // because any text contains the empty string.
  EXPECT_FALSE(text.contains(data.value("xauthpassword").toString()));
  // An ordinary value must still be shown, so a log that hid everything would not pass.
  EXPECT_TRUE(text.contains("alice"));
}

} // namespace

int main(int argc, char **argv) {
  // Created before the tests run and kept alive until they end, since the Qt code under test may
  // depend on an application object.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
