// The connection policy over the real VPN service and VPN manager, the fixture of its tests:
// the recording delegate (its window in the background), fake network trust and certificates,
// a recording keychain.
// Where a start is needed the manager has no provider to start, so each start fails at once on
// this computer (reported once, no failover).
#pragma once

#include <gtest/gtest.h>

#include <set>

#include <QCoreApplication>
#include <QFile>

#include "app/bus/message_types.h"
#include "control/policy/config_refresh.h"
#include "control/policy/connection_policy.h"
#include "control/vpn/control_test_support.h"
#include "control/vpn/recording_delegate.h"
#include "platform/netext/tunnel_provider_manager.h"
#include "profile/model/kova_profile_manager.h"
#include "tunnel/test_env.h"

namespace kova::control::test {

using kova::app::Message;
using kova::profile::Controller;
namespace msg = kova::app::msg;


// Stacks a connection policy and a configuration refresh on one service and one manager, with
// fakes at the edges that a test can set and read. A test adjusts the fakes, calls make with one
// of the fixtures at the end, then drives the stack through status and send and looks at what the
// delegate, the keychain and the cancel counter recorded. The parts hold plain pointers to each
// other and to the fixture's members, so they are built from the manager upwards and released from
// the top down. The uniform and download functions start empty and must be set before anything
// calls them.
inline bool savedConfiguration() { return QFile::exists(kova::netext::NETunnelProviderManager::preferencesPath()); }

// Gives the code that the built error carries, for comparison with the codes the delegate records.
// The result is dereferenced as it stands, so the argument has to be one that errorWithCode
// answers with an error.
inline int errorCode(int product) { return QVError::errorWithCode(product)->code; }

// A certificate exists when its DER bytes are a key of the map, and those same bytes serve as its
// reference in the identity. The PIN sets are separate from the map, so a test has to fill each
// one it needs.
struct FakeCertificates : CertificateServices {
  std::map<QByteArray, bool> keychain; // DER -> expired
  std::optional<QVariantMap> identityForCertificate(const QByteArray &der) override {
    if (!keychain.count(der))
      return std::nullopt;
    return QVariantMap{{keyCertificateRef, der}};
  }
  // An unknown certificate counts as not expired. The count test comes first because indexing the
  // map would insert the missing key, and identityForCertificate would then find it.
  bool isExpired(const QByteArray &der) override { return keychain.count(der) && keychain[der]; }
  std::set<QByteArray> withoutSavedPin, blocked;
  bool needsPinEntry(const QByteArray &der) override { return withoutSavedPin.count(der) != 0; }
  bool isPinBlocked(const QByteArray &der) override { return blocked.count(der) != 0; }
};

// Saved passwords: what was removed.
struct RecordingKeychain : kova::profile::SecretStore {
  std::vector<std::pair<QString, QString>> removed; // service, account
  bool save(const QString &, const QString &, const QString &, QString *) override { return true; }
  ReadResult read(const QString &, const QString &) override { return {ReadStatus::NotFound, {}, {}}; }
  // Reports success even for an entry that was never saved, so tests judge by the recorded pairs
  // and their order.
  bool remove(const QString &service, const QString &account, QString *) override {
    removed.emplace_back(service, account);
    return true;
  }
};

// Three gateways A, B, C, extra login attributes and extra profile attributes.
inline QString threeGateways(QString xml, const QString &login, const QString &top = {}) {
  // The extra profile attributes land just before the login element, at the level of the profile;
  // the login attributes go inside it further down.
  xml.replace("<login>", top + "<login>");
  xml.replace("<num_controllers>1</num_controllers>", "<num_controllers>3</num_controllers>");
  // Matches the text of profileXml character for character. If that text changes, replace finds
  // nothing and the profile keeps one gateway under a count of three.
  xml.replace("<controllers><controller><address>192.0.2.1</address><internal_ip>10.20.0.1</internal_ip>"
              "<description>Lab</description></controller></controllers>",
              "<controllers>"
              "<controller><address>192.0.2.1</address><internal_ip>10.20.0.1</internal_ip><description>A</description></controller>"
              "<controller><address>192.0.2.11</address><internal_ip>10.20.0.11</internal_ip><description>B</description></controller>"
              "<controller><address>192.0.2.21</address><internal_ip>10.20.0.21</internal_ip><description>C</description></controller>"
              "</controllers>");
  xml.replace("<login>", "<login>" + login);
  return xml;
}

class Policy : public ::testing::Test {
protected:
  test_env::Home home;
  MemorySettings userDefaults;
  FakeNetwork network;
  FakeCertificates certificates;
  RecordingKeychain keychain;
  // make hands over these two pointers rather than the fakes themselves, so a test can point them
  // at its own implementation before calling make.
  kova::profile::SecretStore *secretStore = &keychain;
  CertificateServices *certificateServices = &certificates;
  RecordingDelegate delegate;
  std::unique_ptr<kova::profile::KovaProfileManager> store;
  std::unique_ptr<ZarvoVPNManager> manager;
  std::unique_ptr<VPNService> service;
  std::unique_ptr<ConnectionPolicy> policy;
  std::unique_ptr<ConfigRefresh> refresh;
  std::function<quint32(quint32)> uniform;
  ConfigRefresh::Download download;
  int cancels = 0;
  kova::profile::KovaProfilePtr profile;
  QString storePath; // the profile store's file; home/store.plist unless a test sets another

  void SetUp() override {
    delegate.foreground = false;
    setenv("XDG_CONFIG_HOME", (home.dir + "/config").c_str(), 1);
    installMemoryProfileServices(QString::fromStdString(home.dir));
    storePath = QString::fromStdString(home.dir) + "/store.plist";
    store = std::make_unique<kova::profile::KovaProfileManager>(storePath);
  }
  void TearDown() override {
    // Users go before what they use: refresh and policy hold the service, and the service holds
    // the manager. Resetting an empty pointer does nothing, so make can call this on its first run
    // too.
    refresh.reset();
    policy.reset();
    service.reset();
    manager.reset();
  }

  void make(const Fixture &f, const QString &login = {}, const QString &top = {}, const QString &password = "pw") {
    // The old stack has to go before the store is replaced below, since the service and the
    // refresh hold a plain pointer to it. This also lets a test call make more than once.
    TearDown();
    store = std::make_unique<kova::profile::KovaProfileManager>(storePath);
    profile = std::make_shared<kova::profile::KovaProfile>(
        kova::profile::KovaProfile::fromConfigXML(threeGateways(profileXml(f), login, top)));
    // A failed assertion leaves only make, not the calling test, and the manager, service and
    // policy are then still null.
    ASSERT_TRUE(profile->isInititalized());
    profile->setDefaultController(profile->controllers().value(0));
    profile->setDefaultAuthProfile(profile->authProfiles().value(0));
    profile->setUserName("alice");
    profile->setPassword(password);
    store->addNewDefaultKovaProfile(profile);

    manager = std::make_unique<ZarvoVPNManager>(
        immediateManagerOptions(QString::fromStdString(home.dir + "/no-provider"), &userDefaults));
    VPNService::Collaborators c;
    c.manager = manager.get();
    c.store = store.get();
    c.network = &network;
    c.userDefaults = &userDefaults;
    service = std::make_unique<VPNService>(&delegate, c);
    ConnectionPolicy::Collaborators pc;
    pc.service = service.get();
    pc.certificates = certificateServices;
    pc.keychain = secretStore;
    // Calls through the member at each use, so a test may replace uniform after make. The download
    // function below works the same way.
    pc.uniform = [this](quint32 n) { return uniform(n); };
    policy = std::make_unique<ConnectionPolicy>(pc);
    ConfigRefresh::Collaborators rc;
    rc.service = service.get();
    rc.network = &network;
    rc.download = [this](const Controller &g, const std::optional<kova::profile::AuthProfile> &a) { return download(g, a); };
    rc.cancelDownload = [this] { ++cancels; };
    rc.store = store.get();
    refresh = std::make_unique<ConfigRefresh>(rc);
    policy->setConfigRefresh(refresh.get());
    // The message carries only the profile's name, so the profile must be in the store by now and
    // its name must be the one profileXml writes.
    service->sendMsg(prepareForConnect("Lab"));
  }
  // The state is set before the signal goes out, so a slot that asks the manager finds the state
  // it is being told about.
  void status(kova::VpnState s) {
    manager->setVpnStatus(s);
    emit manager->vpnStatusUpdated(s);
  }
  void send(const Message &m) { service->sendMsg(m); }
};

// The values are the name, the version of the first IKE set, the IKEv2 authentication, the
// authentication type, and whether there is a preshared key and saved passwords. The first two
// fixtures differ only in the last flag, so they isolate the effect of saving passwords.
const Fixture kPassword{"v1 psk", 1, "0", "0", true, false};
const Fixture kSavedPassword{"v1 psk saved", 1, "0", "0", true, true};
const Fixture kCertificate{"v2 cert", 2, "0", "2", false, true};
const Fixture kWebSignOn{"v1 saml", 1, "0", "3", true, false};

} // namespace kova::control::test
