// The connection policy over the real VPN service and VPN manager: failover between gateways,
// the reconnect budget, credential and web sign-on prompts, the certificate path and the
// configuration refresh. Where a start is needed the manager has no provider to start, so each
// start fails at once and the tunnel drops without a reason (which asks for failover).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimeZone>

#include <atomic>
#include <thread>

#include "app/bus/message_types.h"
#include "control/policy/config_refresh.h"
#include "control/policy/connection_policy.h"
#include "control/vpn/control_test_support.h"
#include "platform/core/status_mailbox.h"
#include "platform/netext/tunnel_provider_manager.h"
#include "profile/model/kova_profile_manager.h"
#include "profile/model/string_ciphers.h"
#include "tunnel/test_env.h"

using namespace kova::control;
using namespace kova::control::test;
using kova::app::Message;
using kova::profile::Controller;
namespace msg = kova::app::msg;

namespace {

bool waitFor(const std::function<bool()> &done, int ms = 8000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

bool savedConfiguration() { return QFile::exists(kova::netext::NETunnelProviderManager::preferencesPath()); }

int errorCode(int product) { return QVError::errorWithCode(product)->code; }

struct Delegate : VPNServiceDelegate {
  std::vector<int> states;
  std::vector<QString> failovers; // addresses
  std::vector<quint64> reconnects;
  std::vector<quint64> exhausted;
  std::vector<std::pair<int, QVariantMap>> prompts;
  std::vector<int> failedToStart; // error codes
  std::vector<int> operationFailed;
  int refreshOk = 0, refreshFailed = 0, xmlOk = 0, xmlFailed = 0;
  std::optional<int> lastRefreshError;
  std::vector<QString> announced;
  std::vector<QVariantMap> connectionLog;

  const kova::app::ApplicationStateInfo *appState() const override { return nullptr; }
  void addConnectionLog(const QVariantMap &e) override { connectionLog.push_back(e); }
  void vpnStateDidChange(int s) override { states.push_back(s); }
  void vpnFailedToStartConnection(int, const std::optional<kova::Error> &e) override {
    failedToStart.push_back(e ? e->code : 0);
  }
  void vpnConfigurationFailed(const std::optional<kova::Error> &) override {}
  void vpnDisconnectedWithError(const std::optional<kova::Error> &) override {}
  void vpnNeedLogonBannerAgreement(const kova::profile::KovaProfilePtr &) override {}
  void vpnConnectionMaxSessionTimeoutReached(qint64) override {}
  void vpnSessionInfoDidUpdate(const kova::vendordata::QVVPNSessionInfo &) override {}
  void vpnSessionStatisticsDidUpdate(const kova::vendordata::QVVPNSessionStats &) override {}
  bool applicationNeedSessionUpdates() const override { return false; }
  void setShouldDisplayLastLogon(bool) override {}
  void setIsSplitTunnelConnection(bool) override {}
  void presentPrivacyPage(std::function<void()> accept) override { accept(); }
  void announce(const QString &t) override { announced.push_back(t); }
  void terminateApplication() override {}
  void willFailoverTo(const Controller &c) override { failovers.push_back(c.address); }
  void reconnectAttempt(quint64 a, quint64, const std::optional<Controller> &) override { reconnects.push_back(a); }
  void vpnDisconnectedMaxReconnectAttempted(const QString &, quint64 a, const std::optional<Controller> &) override {
    exhausted.push_back(a);
  }
  void vpnNeedXauthInput(int type, const QVariantMap &input) override { prompts.emplace_back(type, input); }
  void vpnOperationFailedWithError(const kova::Error &e) override { operationFailed.push_back(e.code); }
  void vpnConfigRefreshDidFail(const std::optional<kova::Error> &e) override {
    ++refreshFailed;
    lastRefreshError = e ? std::optional<int>(e->code) : std::nullopt;
  }
  void vpnConfigRefreshDidSuccess(const kova::profile::KovaProfilePtr &) override { ++refreshOk; }
  void vpnConfigRefreshWithXMLDidFail(const std::optional<kova::Error> &) override { ++xmlFailed; }
  void vpnConfigRefreshWithXMLDidSuccess(const kova::profile::KovaProfilePtr &) override { ++xmlOk; }
};

struct FakeNetwork : NetworkTrustSource {
  bool detecting = false;
  int type = 2;
  bool isNetworksDetectionInProgress() const override { return detecting; }
  int networkType() const override { return type; }
};

struct FakeCertificates : CertificateServices {
  std::map<QByteArray, bool> keychain; // DER -> expired
  std::optional<QVariantMap> identityForCertificate(const QByteArray &der) override {
    if (!keychain.count(der))
      return std::nullopt;
    return QVariantMap{{kCertificateRefKey, der}};
  }
  bool isExpired(const QByteArray &der) override { return keychain.count(der) && keychain[der]; }
};

// Saved passwords: what was removed.
struct RecordingKeychain : kova::profile::SecretStore {
  std::vector<std::pair<QString, QString>> removed; // service, account
  bool save(const QString &, const QString &, const QString &, QString *) override { return true; }
  ReadResult read(const QString &, const QString &) override { return {ReadStatus::NotFound, {}, {}}; }
  bool remove(const QString &service, const QString &account, QString *) override {
    removed.emplace_back(service, account);
    return true;
  }
};

// Three gateways A, B, C, extra login attributes and extra profile attributes.
QString threeGateways(QString xml, const QString &login, const QString &top = {}) {
  xml.replace("<login>", top + "<login>");
  xml.replace("<num_controllers>1</num_controllers>", "<num_controllers>3</num_controllers>");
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
  Delegate delegate;
  std::unique_ptr<kova::profile::KovaProfileManager> store;
  std::unique_ptr<ZarvoVPNManager> manager;
  std::unique_ptr<VPNService> service;
  std::unique_ptr<ConnectionPolicy> policy;
  std::unique_ptr<ConfigRefresh> refresh;
  std::function<quint32(quint32)> uniform;
  ConfigRefresh::Download download;
  int cancels = 0;
  kova::profile::KovaProfilePtr profile;

  void SetUp() override {
    setenv("XDG_CONFIG_HOME", (home.dir + "/config").c_str(), 1);
    kova::profile::ProfileServices s;
    s.secrets = std::make_shared<NoSecrets>();
    s.userDefaults = std::make_shared<MemorySettings>();
    s.sharedDefaults = std::make_shared<MemorySettings>();
    s.appSupportDirectory = QString::fromStdString(home.dir);
    s.profileDirectory = QString::fromStdString(home.dir) + "/Tarvena";
    kova::profile::installProfileServices(s);
    store = std::make_unique<kova::profile::KovaProfileManager>(QString::fromStdString(home.dir) + "/store.plist");
  }
  void TearDown() override {
    refresh.reset();
    policy.reset();
    service.reset();
    manager.reset();
  }

  void make(const Fixture &f, const QString &login = {}, const QString &top = {}, const QString &password = "pw") {
    TearDown();
    store = std::make_unique<kova::profile::KovaProfileManager>(QString::fromStdString(home.dir) + "/store.plist");
    profile = std::make_shared<kova::profile::KovaProfile>(
        kova::profile::KovaProfile::fromConfigXML(threeGateways(profileXml(f), login, top)));
    ASSERT_TRUE(profile->isInititalized());
    profile->setDefaultController(profile->controllers().value(0));
    profile->setDefaultAuthProfile(profile->authProfiles().value(0));
    profile->setUserName("alice");
    profile->setPassword(password);
    store->addNewDefaultKovaProfile(profile);

    ZarvoVPNManager::Options o;
    o.providerExecutable = QString::fromStdString(home.dir + "/no-provider");
    o.userDefaults = &userDefaults;
    o.reloadDelayMs = 0;
    o.restartDelayMs = 0;
    o.checkProviderPrivileges = false;
    manager = std::make_unique<ZarvoVPNManager>(o);
    VPNService::Collaborators c;
    c.manager = manager.get();
    c.store = store.get();
    c.network = &network;
    c.userDefaults = &userDefaults;
    service = std::make_unique<VPNService>(&delegate, c);
    ConnectionPolicy::Collaborators pc;
    pc.service = service.get();
    pc.certificates = &certificates;
    pc.keychain = &keychain;
    pc.uniform = [this](quint32 n) { return uniform(n); };
    policy = std::make_unique<ConnectionPolicy>(pc);
    ConfigRefresh::Collaborators rc;
    rc.service = service.get();
    rc.network = &network;
    rc.download = [this](const Controller &g, const std::optional<kova::profile::AuthProfile> &a) { return download(g, a); };
    rc.cancelDownload = [this] { ++cancels; };
    refresh = std::make_unique<ConfigRefresh>(rc);
    policy->setConfigRefresh(refresh.get());
    Message m = Message::messageWithType(msg::kVPNPrepareForConnect);
    m.setItem(msg::kKovaProfileNameParameter, "Lab");
    service->sendMsg(m);
  }
  void status(VPNConfigurationStatus s) {
    manager->setVpnStatus(s);
    emit manager->vpnStatusUpdated(s);
  }
  void send(const Message &m) { service->sendMsg(m); }
};

const Fixture kPassword{"v1 psk", 1, "0", "0", true, false};
const Fixture kSavedPassword{"v1 psk saved", 1, "0", "0", true, true};
const Fixture kCertificate{"v2 cert", 2, "0", "2", false, true};
const Fixture kWebSignOn{"v1 saml", 1, "0", "3", true, false};

TEST_F(Policy, ThreeGatewaysFailInTurnThenTriedAll) {
  make(kPassword);
  send(Message::messageWithType(msg::kVPNConnect));
  // Each start fails (no provider) and drops without a reason: A -> B -> C -> tried all.
  ASSERT_TRUE(waitFor([&] { return std::count(delegate.states.begin(), delegate.states.end(), 1) == 3; }));
  waitFor([] { return false; }, 300); // room for a wrong fourth start to show itself
  EXPECT_EQ(delegate.failovers, (std::vector<QString>{"192.0.2.11", "192.0.2.21"}));
  EXPECT_EQ(std::count(delegate.states.begin(), delegate.states.end(), 2), 3);
  EXPECT_EQ(service->connectionFailoverAttemptedControllers().size(), 3);
  EXPECT_EQ(service->vendorData().value("serverAddress").toString(), "192.0.2.21");
  EXPECT_EQ(service->vendorData().value("internaladdr").toString(), "10.20.0.21");
  // A new request clears the list ("MsgClearFailoverControllerList") and starts over.
  send(Message::messageWithType(msg::kMsgClearFailoverControllerList));
  EXPECT_TRUE(service->connectionFailoverAttemptedControllers().isEmpty());
}

TEST_F(Policy, FailoverChoices) {
  make(kPassword, {}, "<kova_controllers_load_balance>1</kova_controllers_load_balance>");
  network.detecting = true; // requests stop before a start: only the choice is seen
  // Load balancing, A tried: draws A, A, then C; "Finding next controller" until untried.
  std::vector<quint32> draws{0, 0, 2};
  size_t next = 0;
  uniform = [&](quint32 n) {
    EXPECT_EQ(n, 3u);
    return draws[next++];
  };
  policy->handleConnectionFailover();
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(delegate.failovers, std::vector<QString>{"192.0.2.21"});
  EXPECT_EQ(profile->defaultController()->address, "192.0.2.21");

  // The manager's own stop-and-restart: absorbed once, the flag cleared.
  service->setAvoidControllerFailOverForStopAndStartTunnel(true);
  policy->handleConnectionFailover();
  EXPECT_FALSE(service->avoidControllerFailOverForStopAndStartTunnel());
  EXPECT_EQ(delegate.failovers.size(), 1u);

  // A default gateway that is not in the list counts as position 0: the second is chosen.
  make(kPassword);
  network.detecting = true;
  delegate.failovers.clear();
  profile->setDefaultController(Controller("198.51.100.9", "10.9.9.9", "Gone"));
  policy->handleConnectionFailover();
  EXPECT_EQ(delegate.failovers, std::vector<QString>{"192.0.2.11"});
  // The same default again: already tried, no failover.
  profile->setDefaultController(Controller("198.51.100.9", "10.9.9.9", "Gone"));
  policy->handleConnectionFailover();
  EXPECT_EQ(delegate.failovers.size(), 1u);
}

TEST_F(Policy, ReconnectBudget) {
  make(kPassword, "<kova_max_reconnect_attempts>3</kova_max_reconnect_attempts>");
  network.detecting = true;
  manager->setVpnStatus(VPNConfigurationStatus::Disconnected);
  for (int i = 0; i < 4; ++i)
    policy->handleVPNReconnect();
  EXPECT_EQ(delegate.reconnects, (std::vector<quint64>{1, 2, 3}));
  EXPECT_EQ(service->retryAttempt(), 3u);
  // The drop after the third attempt: the exhausted-attempts message, once per drop.
  policy->displayMaxReconnectAttemptBanner(service->retryAttempt(), profile->defaultController());
  EXPECT_EQ(delegate.exhausted, std::vector<quint64>{3});
  // A reconnect while connecting counts the attempt but starts nothing.
  service->setRetryAttempt(0);
  manager->setVpnStatus(VPNConfigurationStatus::Connecting);
  policy->handleVPNReconnect();
  EXPECT_EQ(service->retryAttempt(), 1u);
  EXPECT_EQ(delegate.reconnects.size(), 3u);

  // Without "kova_max_reconnect_attempts": no reconnect, no message.
  make(kPassword);
  network.detecting = true;
  delegate.reconnects.clear();
  delegate.exhausted.clear();
  manager->setVpnStatus(VPNConfigurationStatus::Disconnected);
  policy->handleVPNReconnect();
  policy->displayMaxReconnectAttemptBanner(0, std::nullopt);
  EXPECT_TRUE(delegate.reconnects.empty());
  EXPECT_TRUE(delegate.exhausted.empty());
}

TEST_F(Policy, CredentialPrompts) {
  make(kPassword, "<kova_max_reconnect_attempts>2</kova_max_reconnect_attempts>");
  network.detecting = true;
  // A refused XAuth, passwords not saved: the credential prompt with the user name.
  policy->handleXAuthError();
  ASSERT_EQ(delegate.prompts.size(), 1u);
  EXPECT_EQ(delegate.prompts[0].first, kPromptCredentials);
  EXPECT_EQ(delegate.prompts[0].second.value(kInputUsername).toString(), "alice");
  EXPECT_EQ(delegate.prompts[0].second.value(kInputXauthType).toInt(), 1);

  // The user's answer to the service's prompt: stored protected in the vendor data, never clear.
  Message answer = Message::messageWithType(msg::kXAuthProcessing);
  answer.setItem(msg::kUsernameParameter, "bob");
  ASSERT_TRUE(answer.setSecureItem(msg::kPasswordParameter, "s3cret"));
  send(answer);
  const QVariantMap &vendor = service->vendorData();
  EXPECT_EQ(vendor.value("xauthusername").toString(), "bob");
  EXPECT_NE(vendor.value("xauthpassword").toString(), "s3cret");
  EXPECT_EQ(kova::profile::AESDecryptedString(vendor.value("xauthpassword").toString()), "s3cret");

  // A provider prompt whose provider start has ended: the answer is dropped, not sent on and
  // not used for a new connection.
  const size_t before = delegate.states.size();
  emit manager->xAuthPromptRequested("Enter PASSCODE", manager->providerRun() + 7);
  ASSERT_EQ(delegate.prompts.size(), 2u);
  EXPECT_EQ(delegate.prompts[1].second.value(kInputXAuthMessage).toString(), "Enter PASSCODE");
  EXPECT_TRUE(service->isXauthCallBackFromProvider());
  manager->setVpnStatus(VPNConfigurationStatus::Connecting);
  Message late = Message::messageWithType(msg::kXAuthProcessing);
  late.setItem(msg::kUsernameParameter, "carol");
  late.setSecureItem(msg::kPasswordParameter, "other");
  network.detecting = false;
  send(late);
  EXPECT_FALSE(service->isXauthCallBackFromProvider());
  EXPECT_EQ(service->vendorData().value("xauthusername").toString(), "bob");
  EXPECT_EQ(delegate.states.size(), before);

  // The budget spent: the exhausted-attempts message instead of a prompt.
  service->setRetryAttempt(2);
  policy->handleXAuthError();
  EXPECT_EQ(delegate.prompts.size(), 2u);
  EXPECT_EQ(delegate.exhausted, std::vector<quint64>{2});
  EXPECT_EQ(service->lastVPNConnectionStatus(), 1);
}

TEST_F(Policy, WebSignOnGetsItsPage) {
  make(kWebSignOn, "<kova_max_reconnect_attempts>2</kova_max_reconnect_attempts>");
  policy->handleXAuthError();
  ASSERT_EQ(delegate.prompts.size(), 1u);
  EXPECT_EQ(delegate.prompts[0].first, kPromptWebSignOn);
  const QVariantMap &in = delegate.prompts[0].second;
  EXPECT_EQ(in.value(kInputAddressName).toString(), "192.0.2.1");
  EXPECT_EQ(in.value(kInputSamlProfileName).toString(), "staff");
  EXPECT_EQ(in.value(kInputIsCreatingConnection).toString(), "1");
}

TEST_F(Policy, CertificatePath) {
  make(kCertificate, "<kova_max_reconnect_attempts>2</kova_max_reconnect_attempts>");
  // No certificate known: the choice is offered.
  send(Message::messageWithType(msg::kVPNConnect));
  ASSERT_EQ(delegate.prompts.size(), 1u);
  EXPECT_EQ(delegate.prompts[0].first, kPromptCertificate);
  EXPECT_EQ(delegate.prompts[0].second, (QVariantMap{{kInputXauthType, 2}}));

  // Chosen, but gone from the keychain since: -25 and the choice again.
  Message chosen = Message::messageWithType(msg::kCertificateSelected);
  chosen.setItem(msg::kCertificateSelectedItem, QVariantMap{{kCertificateRefKey, QByteArray("DER-A")}});
  send(chosen);
  EXPECT_EQ(manager->certificateIdentityRef(), QByteArray("DER-A"));
  EXPECT_EQ(delegate.failedToStart, std::vector<int>{errorCode(-25)});
  EXPECT_EQ(delegate.prompts.size(), 2u);

  // Expired: -9 and the choice again.
  certificates.keychain[QByteArray("DER-A")] = true;
  send(Message::messageWithType(msg::kVPNConnect));
  EXPECT_EQ(delegate.failedToStart.back(), errorCode(-9));
  EXPECT_EQ(delegate.prompts.size(), 3u);

  // A certificate failure from the gateway forgets the certificate and offers the choice.
  manager->setVpnStatus(VPNConfigurationStatus::Disconnected);
  policy->handleCertificateError();
  EXPECT_FALSE(manager->certificateIdentityRef());
  EXPECT_EQ(delegate.prompts.size(), 4u);
  EXPECT_EQ(delegate.reconnects, std::vector<quint64>{1});

  // A usable certificate starts the tunnel.
  certificates.keychain[QByteArray("DER-B")] = false;
  chosen.setItem(msg::kCertificateSelectedItem, QVariantMap{{kCertificateRefKey, QByteArray("DER-B")}});
  send(chosen);
  ASSERT_TRUE(waitFor([&] { return !delegate.states.empty() && delegate.states.front() == 2; }));
  EXPECT_EQ(manager->tunnelProviderManager().protocolConfiguration.identityReference, QByteArray("DER-B"));

  // A choice without a certificate: -9, then the certificate error handling.
  Message empty = Message::messageWithType(msg::kCertificateSelected);
  empty.setItem(msg::kCertificateSelectedItem, QVariantMap{});
  send(empty);
  EXPECT_EQ(delegate.failedToStart.back(), errorCode(-9));

  // An update without a certificate fails with 10003.
  send(Message::messageWithType(msg::kCertificateUpdate));
  EXPECT_EQ(delegate.operationFailed, std::vector<int>{10003});
}

TEST_F(Policy, ConfigurationRefresh) {
  make(kPassword);
  network.detecting = true; // the failover's connect after each drop waits: nothing restarts
  const QString changedXml = threeGateways(profileXml(kPassword), {}).replace("<tos_dscp>46</tos_dscp>", "<tos_dscp>10</tos_dscp>");
  download = [&](const Controller &g, const auto &) {
    EXPECT_EQ(g.address, "192.0.2.1");
    return ConfigRefresh::DownloadResult{changedXml.toUtf8(), std::nullopt};
  };
  int finished = 0;
  QObject::connect(refresh.get(), &ConfigRefresh::refreshFinished, [&] { ++finished; });

  // After connecting: downloaded, merged, reported; the vendor data waits for the drop.
  status(VPNConfigurationStatus::Connecting);
  status(VPNConfigurationStatus::Connected);
  ASSERT_TRUE(waitFor([&] { return finished == 1; }));
  EXPECT_EQ(delegate.refreshOk, 1);
  EXPECT_TRUE(service->configDownloadSuccessful());
  EXPECT_EQ(profile->getAttributeForKey("tos_dscp").toString(), "10");
  EXPECT_EQ(service->vendorData().value("tos_dscp").toString(), "46");
  status(VPNConfigurationStatus::Disconnected);
  EXPECT_EQ(delegate.refreshOk, 2);
  EXPECT_EQ(service->vendorData().value("tos_dscp").toString(), "10");
  EXPECT_FALSE(service->configDownloadSuccessful());

  // A failed download: -5, the profile as it was.
  download = [](const Controller &, const auto &) {
    kova::Error e;
    e.code = -1004;
    return ConfigRefresh::DownloadResult{std::nullopt, e};
  };
  send(Message::messageWithType(msg::kConfigDidRefreshFromServer));
  send(Message::messageWithType(msg::kConfigDidRefreshFromServer)); // ignored: one runs
  ASSERT_TRUE(waitFor([&] { return finished == 2; }));
  waitFor([] { return false; }, 100);
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(delegate.refreshFailed, 1);
  EXPECT_EQ(delegate.lastRefreshError, errorCode(-5));
  EXPECT_EQ(profile->getAttributeForKey("tos_dscp").toString(), "10");

  // A garbled profile: reported, the profile unchanged.
  download = [](const Controller &, const auto &) {
    return ConfigRefresh::DownloadResult{QByteArray("<kova_profile><name>"), std::nullopt};
  };
  send(Message::messageWithType(msg::kConfigDidRefreshFromServer));
  ASSERT_TRUE(waitFor([&] { return finished == 3; }));
  EXPECT_EQ(delegate.refreshFailed, 2);
  EXPECT_EQ(profile->controllers().size(), 3);

  // The tunnel drops while the download runs: cancelled, and the cancel is no success.
  std::atomic<bool> release{false};
  download = [&](const Controller &, const auto &) {
    while (!release)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kova::Error e;
    e.code = -999;
    return ConfigRefresh::DownloadResult{std::nullopt, e};
  };
  status(VPNConfigurationStatus::Connecting);
  status(VPNConfigurationStatus::Connected); // starts the automatic refresh
  ASSERT_TRUE(refresh->isRunning());
  status(VPNConfigurationStatus::Disconnected);
  EXPECT_EQ(cancels, 1);
  release = true;
  ASSERT_TRUE(waitFor([&] { return finished == 4; }));
  EXPECT_EQ(delegate.refreshOk, 2);
  EXPECT_EQ(delegate.refreshFailed, 2);
  EXPECT_FALSE(service->configDownloadSuccessful());
}

TEST_F(Policy, ClearingTheProfileForgetsItsPasswordAndConfigurations) {
  make(kSavedPassword);
  // The connect saves the configuration; each gateway's start fails, then failover gives up.
  send(Message::messageWithType(msg::kVPNConnect));
  ASSERT_TRUE(waitFor([&] { return std::count(delegate.states.begin(), delegate.states.end(), 1) == 3; }));
  ASSERT_TRUE(savedConfiguration());
  send(Message::messageWithType(msg::kVPNDisconnect)); // the user's stop is remembered
  ASSERT_TRUE(service->isDisconnectedByUser());

  // Another profile's name: nothing happens.
  Message other = Message::messageWithType(msg::kConfigDidClear);
  other.setItem(msg::kKovaProfileNameParameter, "Other");
  send(other);
  EXPECT_TRUE(service->kovaConnectionProfile());
  EXPECT_TRUE(keychain.removed.empty());
  EXPECT_TRUE(savedConfiguration());

  Message clear = Message::messageWithType(msg::kConfigDidClear);
  clear.setItem(msg::kKovaProfileNameParameter, "Lab");
  send(clear);
  EXPECT_FALSE(service->kovaConnectionProfile());
  EXPECT_EQ(keychain.removed, (std::vector<std::pair<QString, QString>>{{"ZarvoKova", "alice"}}));
  EXPECT_FALSE(savedConfiguration());
  EXPECT_FALSE(service->isDisconnectedByUser());
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
