// The VPN service and the VPN manager: messages and the connect sequence, the state handlers
// and disconnect reasons, provider replies and the session time. The manager runs for real;
// where a provider process is needed it is the provider over the IKE double, whose TUN device
// cannot be made here, so its start ends with the configuration error it publishes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QTimeZone>

#include "app/bus/message_types.h"
#include "control/vpn/control_test_support.h"
#include "control/vpn/recording_delegate.h"
#include "control/vpn/vpn_service.h"
#include "platform/core/shared_defaults.h"
#include "platform/core/status_mailbox.h"
#include "platform/netext/tunnel_provider_manager.h"
#include "profile/model/kova_profile_manager.h"
#include "tunnel/test_env.h"

using namespace kova::control;
using namespace kova::control::test;
using kova::app::Message;
namespace msg = kova::app::msg;
namespace vd = kova::vendordata;

namespace {

// The error code the application shows for an engine code; none when it has no error.
std::optional<int> shown(int engineCode) {
  auto e = QVError::errorWithIKECode(engineCode);
  return e ? std::optional<int>(e->code) : std::nullopt;
}

class VpnService : public ::testing::Test {
protected:
  test_env::Home home;
  MemorySettings userDefaults;
  FakeNetwork network;
  RecordingDelegate delegate;
  QDateTime clock = QDateTime::fromSecsSinceEpoch(1'800'000'000, QTimeZone::utc());
  std::unique_ptr<kova::profile::KovaProfileManager> store;
  std::unique_ptr<ZarvoVPNManager> manager;
  std::unique_ptr<VPNService> service;

  void SetUp() override {
    setenv("XDG_CONFIG_HOME", (home.dir + "/config").c_str(), 1);
    unsetenv("KOVA_VPN_CONFIG");
    installMemoryProfileServices(QString::fromStdString(home.dir));
    store = std::make_unique<kova::profile::KovaProfileManager>(QString::fromStdString(home.dir) + "/store.plist");
  }
  void TearDown() override {
    service.reset();
    manager.reset();
    unsetenv("KOVA_TUN_NAME");
  }

  void make(const QString &provider = QString()) {
    manager = std::make_unique<ZarvoVPNManager>(immediateManagerOptions(
        provider.isEmpty() ? QString::fromStdString(home.dir + "/no-provider") : provider, &userDefaults));
    VPNService::Collaborators c;
    c.manager = manager.get();
    c.store = store.get();
    c.network = &network;
    c.userDefaults = &userDefaults;
    c.clock = [this] { return clock; };
    service = std::make_unique<VPNService>(&delegate, c);
  }

  kova::profile::KovaProfilePtr addProfile(const Fixture &f, const QString &password = "pässword") {
    auto p = std::make_shared<kova::profile::KovaProfile>(kova::profile::KovaProfile::fromConfigXML(profileXml(f)));
    EXPECT_TRUE(p->isInititalized());
    p->setDefaultController(p->controllers().value(0));
    p->setDefaultAuthProfile(p->authProfiles().value(0));
    p->setUserName("alice");
    p->setPassword(password);
    store->addNewDefaultKovaProfile(p);
    return p;
  }

  // The manager reports a status the way its observation does.
  void status(kova::VpnState s) {
    manager->setVpnStatus(s);
    emit manager->vpnStatusUpdated(s);
  }
  void mailbox(const std::string &text) { kova::platform::StatusMailbox::open()->put(text); }
  void send(const char *type) { service->sendMsg(Message::messageWithType(type)); }
  QByteArray savedFile() {
    QFile f(kova::netext::NETunnelProviderManager::preferencesPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
};

const Fixture kPasswordV1{"v1 psk", 1, "0", "0", true, true};

TEST_F(VpnService, FailedStartReportsAndTheNextConnectIsNotIgnored) {
  addProfile(kPasswordV1);
  make();
  int failovers = 0, reconnects = 0;
  QObject::connect(service.get(), &VPNService::connectionFailoverRequested, [&] { ++failovers; });
  QObject::connect(service.get(), &VPNService::reconnectRequested, [&] { ++reconnects; });
  send(msg::kVPNConnect);
  ASSERT_TRUE(waitFor([&] { return !delegate.failedToStartReasons.empty(); }));
  EXPECT_TRUE(delegate.failedToStartReasons[0].contains("no provider")) << delegate.failedToStartReasons[0].toStdString();
  EXPECT_EQ(manager->vpnStatus(), kova::VpnState::Disconnected);
  EXPECT_EQ(delegate.displayLastLogon, true);
  // A failure on this computer: reported once, the screens back at disconnected, and no
  // gateway failover, reconnect or disconnect reason after it.
  EXPECT_EQ(delegate.states, (std::vector<kova::VpnState>{kova::VpnState::Connecting, kova::VpnState::Disconnected}));
  EXPECT_EQ(failovers, 0);
  EXPECT_EQ(reconnects, 0);
  EXPECT_TRUE(delegate.disconnectCodes.empty());
  EXPECT_EQ(delegate.failedToStartReasons.size(), 1u);
  // The status went 2 then 1; a second request runs the sequence again.
  send(msg::kVPNConnect);
  ASSERT_TRUE(waitFor([&] { return delegate.failedToStartReasons.size() == 2; }));
  EXPECT_EQ(failovers, 0);

  // The saved configuration holds no secret in a form that reads as one.
  const QByteArray file = savedFile();
  ASSERT_FALSE(file.isEmpty());
  EXPECT_TRUE(file.contains("\"serverAddress\""));
  for (const char *secret : {kPsk3des, "pässword", "psk_encrypted", "\"Password\":", "xauthpassword", "MyPresharedKey"})
    EXPECT_FALSE(file.contains(QByteArray(secret))) << secret;
  auto shared = kova::platform::SharedDefaults::open();
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared->value("xauthpassword"));

  // A post-quantum key and a stale shared password entry: neither rests in a file.
  shared->setValue("xauthpassword", std::string("00ff"));
  QVariantMap vendor = service->vendorData();
  vendor.insert("PPK_ID", "lab-ppk");
  vendor.insert("PPK_VAL", "quantum-secret-value");
  manager->connectZarvoVPNWithVendorDict(vendor);
  ASSERT_TRUE(waitFor([&] { return delegate.failedToStartReasons.size() == 3; }));
  EXPECT_TRUE(savedFile().contains("lab-ppk"));
  EXPECT_FALSE(savedFile().contains("quantum-secret-value"));
  EXPECT_FALSE(shared->value("xauthpassword"));
}

TEST_F(VpnService, UnknownDhGroupRefusesTheProfile) {
  auto p = std::make_shared<kova::profile::KovaProfile>(kova::profile::KovaProfile::fromConfigXML(
      profileXml(kPasswordV1).replace("<group>MODP_2048</group>", "<group>MODP_31337</group>")));
  p->setDefaultController(p->controllers().value(0));
  p->setDefaultAuthProfile(p->authProfiles().value(0));
  store->addNewDefaultKovaProfile(p);
  make();
  send(msg::kVPNConnect);
  ASSERT_EQ(delegate.configurationFailed.size(), 1u);
  EXPECT_TRUE(delegate.configurationFailed[0].contains("MODP_31337"));
  EXPECT_TRUE(savedFile().isEmpty()); // nothing was saved, nothing started
  EXPECT_TRUE(delegate.states.empty());
}

TEST_F(VpnService, NetworkDetectionHoldsBackConnectsButNeverDisconnects) {
  addProfile(kPasswordV1);
  make();
  network.detecting = true;
  send(msg::kVPNConnect);
  EXPECT_FALSE(delegate.displayLastLogon);
  status(kova::VpnState::Connected);
  send(msg::kVPNDisconnect);
  EXPECT_EQ(delegate.displayLastLogon, false);
  EXPECT_TRUE(service->isDisconnectedByUser());
}

// A stop while the start still waits for its reload (no provider yet): the connecting state
// goes back to disconnected, no provider is started later, and nothing fails over.
TEST_F(VpnService, StopBeforeTheProviderStartsEndsTheConnect) {
  struct Case {
    const char *name;
    int networkType;
    bool byUser;
  };
  for (const Case &c : {Case{"the user's disconnect", 2, true}, Case{"a captive portal's stop", 3, false}}) {
    SCOPED_TRACE(c.name);
    delegate = RecordingDelegate();
    addProfile(kPasswordV1);
    auto options = immediateManagerOptions(QString::fromStdString(home.dir + "/no-provider"), &userDefaults);
    options.reloadDelayMs = 300;
    manager = std::make_unique<ZarvoVPNManager>(options);
    VPNService::Collaborators collaborators;
    collaborators.manager = manager.get();
    collaborators.store = store.get();
    collaborators.network = &network;
    collaborators.userDefaults = &userDefaults;
    collaborators.clock = [this] { return clock; };
    service = std::make_unique<VPNService>(&delegate, collaborators);
    network.type = c.networkType;
    int failovers = 0, reconnects = 0;
    QObject::connect(service.get(), &VPNService::connectionFailoverRequested, [&] { ++failovers; });
    QObject::connect(service.get(), &VPNService::reconnectRequested, [&] { ++reconnects; });
    send(msg::kVPNConnect);
    ASSERT_EQ(manager->vpnStatus(), kova::VpnState::Connecting);
    if (c.byUser)
      send(msg::kVPNDisconnect);
    else
      service->stopConnection();
    EXPECT_EQ(manager->vpnStatus(), kova::VpnState::Disconnected);
    EXPECT_EQ(delegate.states, (std::vector<kova::VpnState>{kova::VpnState::Connecting, kova::VpnState::Disconnected}));
    // Past the reload's time: the cancelled start never runs (it would fail for the missing
    // provider and report it).
    QSignalSpy updates(manager.get(), &ZarvoVPNManager::vpnStatusUpdated);
    EXPECT_FALSE(updates.wait(1000));
    EXPECT_TRUE(delegate.failedToStartReasons.empty());
    EXPECT_EQ(manager->vpnStatus(), kova::VpnState::Disconnected);
    EXPECT_EQ(failovers, 0);
    EXPECT_EQ(reconnects, 0);
    service.reset();
    manager.reset();
  }
}

TEST_F(VpnService, StateCyclesRunEachHandlerOnce) {
  addProfile(kPasswordV1);
  make();
  service->sendMsg(prepareForConnect("Lab"));
  status(kova::VpnState::Connecting);
  status(kova::VpnState::Connecting);
  status(kova::VpnState::Connected);
  status(kova::VpnState::Connected);
  EXPECT_EQ(delegate.states, (std::vector<kova::VpnState>{kova::VpnState::Connecting, kova::VpnState::Connected}));
  EXPECT_TRUE(service->hasSessionTimer());
  EXPECT_EQ(service->lastVPNConnectionStatus(), kova::VpnState::Connected);
  // A stop-and-restart opens a new cycle and resets the session.
  status(kova::VpnState::Connecting);
  EXPECT_EQ(service->vpnAtomicState(), 1);
  EXPECT_FALSE(service->hasSessionTimer());
}

TEST_F(VpnService, DisconnectReasons) {
  struct Case {
    const char *name;
    Fixture fixture;
    std::optional<std::string> mailbox;
    bool userDisconnect;
    int network;
    std::vector<int> reported; // engine codes; 0: reported without an error
    int failovers, reconnects, xauth; // xauth: the credentials prompt comes back
    bool credentialsRequested = false; // the provider's reply: the gateway asked for them
  } cases[] = {
      {"silent gateway, certificate", {"cert", 2, "0", "2", false, true}, "-14983", false, 2, {-14983}, 1, 0, 0},
      {"silent gateway, password not saved: the time-out, no prompt", {"pw", 1, "0", "0", true, false}, "-14983",
       false, 2, {-14983}, 1, 0, 0},
      {"silent gateway, passwords saved: the time-out, no prompt", kPasswordV1, "-14983", false, 2, {-14983}, 1, 0, 0},
      {"time-out after the gateway's XAuth request, password not saved: a refused password",
       {"pw", 1, "0", "0", true, false}, "-14983", false, 2, {-14982}, 0, 0, 1, true},
      {"time-out after the gateway's XAuth request, passwords saved: the time-out", kPasswordV1, "-14983", false, 2,
       {-14983}, 1, 0, 0, true},
      {"time-out after the request, certificate: the time-out", {"cert", 2, "0", "2", false, false}, "-14983", false,
       2, {-14983}, 1, 0, 0, true},
      {"ordinary stop after the user's disconnect", kPasswordV1, "1", true, 2, {0}, 0, 0, 0},
      {"provider died after the user's disconnect", kPasswordV1, std::nullopt, true, 2, {0}, 0, 0, 0},
      {"silent gateway after the user's disconnect", kPasswordV1, "-14983", true, 2, {-14983}, 0, 0, 0},
      {"drop under a captive portal", kPasswordV1, "-14990", false, 3, {-14990}, 0, 0, 0},
      {"unexplained drop of an established tunnel", kPasswordV1, "-14990", false, 2, {-14990}, 0, 1, 0},
      {"no text at all: failover", kPasswordV1, std::nullopt, false, 2, {}, 1, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    delegate = RecordingDelegate();
    store = std::make_unique<kova::profile::KovaProfileManager>(QString::fromStdString(home.dir) + "/store.plist");
    addProfile(c.fixture);
    make();
    network.type = c.network;
    service->sendMsg(prepareForConnect("Lab"));
    int failovers = 0, reconnects = 0, xauth = 0;
    QObject::connect(service.get(), &VPNService::connectionFailoverRequested, [&] { ++failovers; });
    QObject::connect(service.get(), &VPNService::reconnectRequested, [&] { ++reconnects; });
    QObject::connect(service.get(), &VPNService::xauthErrorRaised, [&] { ++xauth; });
    status(kova::VpnState::Connecting);
    status(kova::VpnState::Connected);
    if (c.userDisconnect) {
      send(msg::kVPNDisconnect);
    }
    kova::platform::StatusMailbox::open()->clear();
    if (c.mailbox) {
      QVariantMap reply{{"code", QString::fromStdString(*c.mailbox).toLongLong()}};
      if (c.credentialsRequested)
        reply.insert("credentialsRequested", true);
      service->sendDisconnectReasonToService(reply);
      mailbox(*c.mailbox);
    }
    status(kova::VpnState::Disconnected);
    EXPECT_EQ(delegate.states.back(), kova::VpnState::Disconnected);
    std::vector<std::optional<int>> expected;
    for (int code : c.reported)
      expected.push_back(shown(code));
    EXPECT_EQ(delegate.disconnectCodes, expected);
    EXPECT_EQ(failovers, c.failovers);
    EXPECT_EQ(reconnects, c.reconnects);
    EXPECT_EQ(xauth, c.xauth);
    EXPECT_FALSE(kova::platform::StatusMailbox::open()->peek()); // read and cleared
    // A second "disconnected" of the same cycle does nothing.
    status(kova::VpnState::Disconnected);
    EXPECT_EQ(std::count(delegate.states.begin(), delegate.states.end(), kova::VpnState::Disconnected), 1);
    service.reset();
    manager.reset();
  }
}

TEST_F(VpnService, RepliesStatisticsAndSessionLimit) {
  addProfile(kPasswordV1);
  make();
  service->sendMsg(prepareForConnect("Lab"));
  status(kova::VpnState::Connecting);
  status(kova::VpnState::Connected);

  vd::QVVPNIPCCmd stats = vd::makeIPCCmd(vd::kZarvoVPNPacketStats);
  stats.m_ipcdata.sessionStats = {10, 20};
  service->handleIPCResponseFromPacketTunnelProvider(stats);
  service->handleIPCResponseFromPacketTunnelProvider(stats);
  EXPECT_EQ(delegate.statsUpdates, 1);
  vd::QVVPNIPCCmd info = vd::makeIPCCmd(vd::kZarvoVPNSessionInfo);
  vd::copyField(info.m_ipcdata.sessionInfo.m_internal_ip, "10.30.0.5");
  service->handleIPCResponseFromPacketTunnelProvider(info);
  EXPECT_EQ(vd::fieldText(service->sessionInfo().m_internal_ip), "10.30.0.5");
  vd::QVVPNIPCCmd mode = vd::makeIPCCmd(vd::kZarvoVPNTunnelType);
  mode.m_ipcdata.sessionInfo.m_mode = 1;
  service->handleIPCResponseFromPacketTunnelProvider(mode);
  EXPECT_EQ(service->sessionInfo().m_mode, 1);
  EXPECT_EQ(delegate.sessionInfoUpdates, 1); // the tunnel type is stored silently
  service->handleIPCResponseFromPacketTunnelProvider(vd::makeIPCCmd(5));

  // "Reauth in Rekey done" in the mailbox while the window is in front: one log entry.
  mailbox("20");
  service->updateTime();
  EXPECT_EQ(delegate.connectionLog.size(), 1u);
  EXPECT_FALSE(kova::platform::StatusMailbox::open()->peek());

  // The limit (720 minutes) is enforced on the first tick at or past it, once, even when
  // that tick is late.
  clock = clock.addSecs(719 * 60 + 59);
  service->updateTime();
  EXPECT_TRUE(delegate.maxSession.empty());
  clock = clock.addSecs(3);
  service->updateTime();
  service->updateTime();
  EXPECT_EQ(delegate.maxSession, std::vector<qint64>{720});
  EXPECT_TRUE(service->isDisconnectedByUser());
  EXPECT_EQ(service->vpnDisconnectReasonCode(), kErrMaxSessionTimeout);
}

TEST_F(VpnService, ProviderFailureReachesTheServiceThroughTheParkedRequest) {
  // A device name the kernel refuses: the provider publishes the configuration error.
  setenv("KOVA_TUN_NAME", "no/such%d", 1);
  addProfile(kPasswordV1);
  make(QStringLiteral(KOVA_LAB_PROVIDER));
  QSignalSpy reasons(manager.get(), &ZarvoVPNManager::disconnectReason);
  send(msg::kVPNConnect);
  ASSERT_TRUE(waitFor([&] { return !delegate.states.empty() && delegate.states.back() == kova::VpnState::Disconnected; }));
  ASSERT_TRUE(waitFor([&] { return reasons.count() > 0; }));
  EXPECT_EQ(reasons.at(0).at(0).toMap().value("code").toInt(), -14967);
  ASSERT_FALSE(delegate.disconnectCodes.empty());
  EXPECT_EQ(delegate.disconnectCodes.back(), shown(-14967));
  EXPECT_EQ(service->vpnDisconnectReasonCode(), -14967);
  EXPECT_EQ(manager->tunnelProviderManager().providerExitCode(), 0);
}

// The system's proxies go into the saved configuration entry by entry, each logged; a later
// entry overrides an earlier one, and an entry without what its type needs sets nothing.
TEST_F(VpnService, SystemProxiesAreLoggedAndSaved) {
  addProfile(kPasswordV1);
  manager = std::make_unique<ZarvoVPNManager>([&] {
    auto o = immediateManagerOptions(QString::fromStdString(home.dir + "/no-provider"), &userDefaults);
    o.systemProxies = [](const QString &, std::function<void(QList<QVariantMap>)> done) {
      done(QList<QVariantMap>{
          {{kProxyTypeKey, kProxyTypeHTTP}, {kProxyHostNameKey, "old.proxy.test"}, {kProxyPortNumberKey, 3128}},
          {{kProxyTypeKey, kProxyTypeHTTP}, {kProxyHostNameKey, "proxy.test"}, {kProxyPortNumberKey, 8080}},
          {{kProxyTypeKey, kProxyTypeHTTPS}, {kProxyHostNameKey, "tls.proxy.test"}}, // no port
          {{kProxyTypeKey, kProxyTypeAutoConfigurationURL}},                          // no URL
          {{kProxyTypeKey, kProxyTypeAutoConfigurationURL},
           {kProxyAutoConfigurationURLKey, "http://wpad.test/proxy.pac"}},
      });
    };
    return o;
  }());
  QStringList lines;
  QObject::connect(manager.get(), &ZarvoVPNManager::logMessage, [&](const QString &l) { lines << l; });
  testing::internal::CaptureStdout();
  manager->connectZarvoVPNWithVendorDict({{"serverAddress", "192.0.2.1"}});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(QString::fromStdString(out).count("Proxy Type: kCFProxyType"), 5) << out;
  EXPECT_NE(out.find("Proxy Type: kCFProxyTypeAutoConfigurationURL"), std::string::npos);
  EXPECT_EQ(lines.filter(QRegularExpression("^Proxy Info: ")).size(), 5);
  EXPECT_TRUE(lines.contains("proxy PAC url not found"));
  EXPECT_TRUE(lines.contains("proxy PAC url http://wpad.test/proxy.pac"));
  const QVariantMap proxies = manager->tunnelProviderManager().protocolConfiguration.proxySettings;
  EXPECT_EQ(proxies.value("HTTPServer").toString(), "proxy.test");
  EXPECT_EQ(proxies.value("HTTPPort").toInt(), 8080);
  EXPECT_TRUE(proxies.value("HTTPEnable").toBool());
  EXPECT_FALSE(proxies.contains("HTTPSEnable"));
  EXPECT_TRUE(proxies.value("autoProxyConfigurationEnabled").toBool());
  EXPECT_EQ(proxies.value("proxyAutoConfigurationURL").toString(), "http://wpad.test/proxy.pac");
}

TEST(VpnManagerStatus, TablesAndNames) {
  using kova::netext::NEVPNStatus;
  EXPECT_EQ(vpnStateFromSystem(NEVPNStatus::Reasserting), kova::VpnState::Connecting);
  EXPECT_EQ(vpnStateFromSystem(NEVPNStatus::Disconnecting), kova::VpnState::Disconnecting);
  EXPECT_FALSE(kova::vpnStateFromRaw(5));
  EXPECT_FALSE(kova::vpnStateFromRaw(-1));
  EXPECT_EQ(kova::vpnStateName(kova::VpnState::Connected), "VPNStatusConnected");
  // Each state survives the trip through its stored number and has a name of its own.
  QStringList names;
  for (kova::VpnState state : kova::kAllVpnStates) {
    EXPECT_EQ(kova::vpnStateFromRaw(kova::vpnStateRaw(state)), state);
    names << kova::vpnStateName(state);
  }
  EXPECT_FALSE(names.contains(QString()));
  EXPECT_EQ(names.removeDuplicates(), 0);
  EXPECT_FALSE(providerFileCapabilities("/bin/sh")); // no capability attribute
  // A file that carries only one of the two (setting them needs root and setcap).
  if (geteuid() == 0 && QFile::exists("/usr/sbin/setcap")) {
    test_env::Home home;
    const QString copy = QString::fromStdString(home.dir) + "/provider";
    ASSERT_TRUE(QFile::copy("/bin/true", copy));
    ASSERT_EQ(QProcess::execute("/usr/sbin/setcap", {"cap_net_admin+ep", copy}), 0);
    auto caps = providerFileCapabilities(copy);
    ASSERT_TRUE(caps);
    EXPECT_TRUE(caps->netAdmin);
    EXPECT_FALSE(caps->netRaw);
  }
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The words the provider sends with its code reach the person as the failure reason of that
// code's report, and never stick to a later one.
TEST_F(VpnService, ProviderDetailIsTheReportedFailureReason) {
  addProfile(kPasswordV1);
  make();
  service->sendMsg(prepareForConnect("Lab"));
  const QString why = "The gateway did not answer IKE over UDP; the TCP 443 fallback failed: the connection was refused";
  status(kova::VpnState::Connecting);
  service->sendDisconnectReasonToService({{"code", -14983}, {"reason", "kErrIKETimeout"}, {"detail", why}});
  mailbox("-14983");
  status(kova::VpnState::Disconnected);
  ASSERT_EQ(delegate.disconnectCodes, std::vector<std::optional<int>>{shown(-14983)});
  EXPECT_EQ(delegate.disconnectReasons.back(), why);

  status(kova::VpnState::Connecting);
  mailbox("-14990");
  status(kova::VpnState::Disconnected);
  ASSERT_EQ(delegate.disconnectReasons.size(), 2u);
  EXPECT_EQ(delegate.disconnectReasons.back(), QString());
}

// A refused gateway certificate is not the user's: the user's certificate is kept (no
// certificate error handling) and nothing reconnects; a refused client certificate still asks
// for another one.
TEST_F(VpnService, GatewayCertificateRefusalKeepsTheUsersCertificate) {
  struct Case {
    const char *name;
    const char *mailbox;
    int certificateErrors, failovers, reconnects;
  } cases[] = {
      {"the gateway's certificate", "-14962", 0, 0, 0},
      {"the client certificate", "-14994", 1, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    delegate = RecordingDelegate();
    store = std::make_unique<kova::profile::KovaProfileManager>(QString::fromStdString(home.dir) + "/store.plist");
    addProfile({"cert", 2, "0", "2", false, true});
    make();
    service->sendMsg(prepareForConnect("Lab"));
    int certificateErrors = 0, failovers = 0, reconnects = 0;
    QObject::connect(service.get(), &VPNService::certificateErrorRaised, [&] { ++certificateErrors; });
    QObject::connect(service.get(), &VPNService::connectionFailoverRequested, [&] { ++failovers; });
    QObject::connect(service.get(), &VPNService::reconnectRequested, [&] { ++reconnects; });
    status(kova::VpnState::Connecting);
    status(kova::VpnState::Connected);
    mailbox(c.mailbox);
    status(kova::VpnState::Disconnected);
    EXPECT_EQ(delegate.disconnectCodes, std::vector<std::optional<int>>{shown(std::stoi(c.mailbox))});
    EXPECT_EQ(certificateErrors, c.certificateErrors);
    EXPECT_EQ(failovers, c.failovers);
    EXPECT_EQ(reconnects, c.reconnects);
    service.reset();
    manager.reset();
  }
}
