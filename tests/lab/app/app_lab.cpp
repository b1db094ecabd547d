// kova_lab_app: the application manager over the real VPN service (with its connection policy
// and configuration refresh) starting the real provider against charon, for lab scripts. The
// manager's own timers run on a virtual clock moved by the replay; the tunnel runs in real time.
// The window is a recording navigator; the other services record the messages they get.
//
//   kova_lab_app --provider PATH --profile PROFILE.xml --user U --password P --case CASE
//                [--timeout SEC] [--dpd INTERVAL,RETRIES] [--] [drop command args...]
// Cases:
//   connected  connect, connected, the notification and the window hidden 2 s later, the logo
//              asked for over the tunnel, the route monitor 30 s later reporting a conflict,
//              which disconnects the tunnel
//   drops      the drop command is run with 1, 2, 3 while connected (its drops: the first gateway
//              silenced, then the second gateway ending the tunnel twice): failover to the second
//              gateway, one reconnect, then the maximum reached
//   banner     the logon banner declined (44: no tunnel), agreed (28: connected), and after the
//              user's disconnect not shown again (64)
// Each case checks the pages, states and notifications in order and prints "FAIL: ..." for
// each difference; then "exit N" (how the last provider run ended) and "done". Exit 0 when
// every check held.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>

#include <cstdio>

#include "app/app_test_support.h"
#include "app/bus/message_types.h"
#include "app/manager/application_manager.h"
#include "assembly/app/manager_delegates.h"
#include "assembly/app/policed_vpn_service.h"
#include "assembly/app/vpn_service_readout.h"
#include "control/policy/logon_banner_setting.h"
#include "control/vpn/control_test_support.h"
#include "lab/control/lab_driver_common.h"
#include "platform/netext/tunnel_provider_manager.h"
#include "profile/model/kova_profile_manager.h"
#include "profile/model/profile_services.h"
#include "support/log/logger.h"
#include "support/wait_for.h"

using namespace kova::app;
using namespace kova::app::test;
using kova::lab::out;
using kova::control::test::MemorySettings;
using kova::control::test::NoSecrets;

namespace {

// The real VPN service under its registry name; every message it gets is also journalled.
class JournaledVPNService final : public Service {
public:
  JournaledVPNService(ServiceHost *host, std::unique_ptr<PolicedVPNService> service, Journal &journal)
      : Service(host), service_(std::move(service)), journal_(journal) {}
  QVariant sendMsg(const Message &m) override {
    journal_.add(QStringLiteral("VPNService <- ") + m.messageType());
    return service_->sendMsg(m);
  }
  PolicedVPNService &service() { return *service_; }

private:
  std::unique_ptr<PolicedVPNService> service_;
  Journal &journal_;
};

struct Lab {
  VirtualScheduler clock;
  Journal journal;
  ConnectionLogStorage connectionLog;
  std::shared_ptr<MemorySettings> userDefaults = std::make_shared<MemorySettings>();
  std::shared_ptr<MemorySettings> sharedDefaults = std::make_shared<MemorySettings>();
  std::unique_ptr<kova::profile::KovaProfileManager> store;
  std::unique_ptr<kova::control::ZarvoVPNManager> vpnManager;
  std::unique_ptr<kova::control::LogonBannerSetting> banner;
  std::unique_ptr<ManagerVPNDelegate> vpnDelegate;
  JournaledVPNService *vpn = nullptr;
  std::unique_ptr<ApplicationManager> manager;
  RecordingNavigator *navigator = nullptr;
  std::function<void(int)> routeMonitorDone;
  QMutex logoMutex;
  QStringList logoRequests;
  int failures = 0;

  QStringList logos() {
    QMutexLocker lock(&logoMutex);
    return logoRequests;
  }

  // Real events arrive through the Qt loop; the manager's own posts run at the virtual now.
  bool waitFor(const std::function<bool()> &done, int ms) {
    return kova::test::waitFor([&] {
      clock.advance(0);
      return done();
    }, ms);
  }
  int count(const QString &what) const {
    int n = 0;
    for (const QString &l : journal.lines)
      n += l.contains(what) ? 1 : 0;
    return n;
  }
  bool waitForLine(const QString &what, int times, int ms) {
    return waitFor([&] { return count(what) >= times; }, ms);
  }
  // The journal's lines holding one of the kinds, without their time stamps.
  QStringList only(const QStringList &kinds) const {
    QStringList lines;
    for (const QString &l : journal.lines)
      for (const QString &k : kinds)
        if (l.contains(k)) {
          lines << l;
          break;
        }
    return lines;
  }
  void expect(const QString &what, const QStringList &got, const QStringList &want) {
    if (got == want) {
      out(QStringLiteral("ok: ") + what);
      return;
    }
    ++failures;
    out(QStringLiteral("FAIL: ") + what);
    out(QStringLiteral("  got:\n    ") + got.join(QStringLiteral("\n    ")));
    out(QStringLiteral("  want:\n    ") + want.join(QStringLiteral("\n    ")));
  }
  void check(const QString &what, bool held) {
    if (!held) {
      ++failures;
      out(QStringLiteral("FAIL: ") + what);
    }
  }
  int providerExit() {
    auto &tunnel = vpnManager->tunnelProviderManager();
    waitFor([&] { return tunnel.providerExitCode().has_value(); }, 10000);
    auto code = tunnel.providerExitCode();
    return code ? *code : -1000;
  }

  void make(const QString &provider, const kova::profile::KovaProfilePtr &profile) {
    journal.clock = &clock;
    kova::profile::ProfileServices services;
    services.secrets = std::make_shared<NoSecrets>();
    services.userDefaults = userDefaults;
    services.sharedDefaults = sharedDefaults;
    kova::profile::installProfileServices(services);
    store = std::make_unique<kova::profile::KovaProfileManager>(qEnvironmentVariable("XDG_CONFIG_HOME") + "/profiles.plist");
    store->addNewDefaultKovaProfile(profile);
    kova::control::ZarvoVPNManager::Options mo;
    mo.providerExecutable = provider;
    mo.userDefaults = userDefaults.get();
    vpnManager = std::make_unique<kova::control::ZarvoVPNManager>(mo);
    banner = std::make_unique<kova::control::LogonBannerSetting>(userDefaults.get());

    ApplicationManager::Collaborators m;
    m.serviceFactories = recordingServices(journal);
    m.serviceFactories[QString::fromLatin1(msg::kVPNService)] = [this](ServiceHost *host) {
      std::unique_ptr<Service> none;
      auto *owner = dynamic_cast<ApplicationManager *>(host);
      if (!owner) return none;
      vpnDelegate = std::make_unique<ManagerVPNDelegate>(*owner);
      kova::control::VPNService::Collaborators vc;
      vc.manager = vpnManager.get();
      vc.store = store.get();
      vc.userDefaults = userDefaults.get();
      vc.canDisplayLogonBanner = [this] { return banner->canDisplayLogonBanner(); };
      kova::control::ConfigRefresh::Collaborators rc;
      rc.isManualRefresh = [owner] { return owner->isManualRefreshInitiated; };
      auto service = std::make_unique<JournaledVPNService>(
          host, std::make_unique<PolicedVPNService>(vpnDelegate.get(), vc, kova::control::ConnectionPolicy::Collaborators{}, rc),
          journal);
      vpn = service.get();
      vpnManager->initialize();
      return std::unique_ptr<Service>(std::move(service));
    };
    m.vpnReadout = [this](Service *) -> VPNServiceReadout * { return vpn ? &vpn->service() : nullptr; };
    m.vpnStatus = vpnStatusOf(vpnManager.get());
    m.profiles = store.get();
    m.userDefaults = userDefaults;
    m.sharedDefaults = sharedDefaults;
    m.scheduler = &clock;
    m.connectionLog = &connectionLog;
    m.quitApplication = [this] { journal.add("quit"); };
    m.createUINavigator = [this](ApplicationManager &owner) {
      auto nav = std::make_unique<RecordingNavigator>(journal, [&owner] { return owner.initializationState(); });
      navigator = nav.get();
      return nav;
    };
    m.canDisplayLogonBanner = [this] { return banner->canDisplayLogonBanner(); };
    m.updateLogonBannerAgreement = [this] {
      journal.add("bannerAccepted");
      banner->updateUserAgreement();
    };
    m.resetLogonBannerSettings = [this] { banner->resetSettings(); };
    m.initializeLogonBanner = [this](const kova::profile::KovaProfilePtr &p) {
      if (p) banner->initializeWithKovaProfile(*p);
    };
    m.announce = [this](const QString &t) { journal.add("announce " + t); };
    m.isVoiceOverEnabled = [] { return true; };
    m.postUserNotification = [this](const QString &title, const QString &sub, const QString &) {
      journal.add(QStringLiteral("notify %1|%2").arg(title, sub));
    };
    m.fetchLogo = [this](const kova::profile::Controller &gateway, bool overTunnel) {
      // A worker thread: the request is kept aside, not in the main thread's journal.
      QMutexLocker lock(&logoMutex);
      logoRequests << QStringLiteral("logo %1 overTunnel=%2").arg(gateway.external_ip()).arg(overTunnel);
      LogoAnswer none;
      none.error = kova::Error();
      return none;
    };
    m.logoFilePath = qEnvironmentVariable("XDG_CONFIG_HOME") + "/kova_logo";
    m.startRouteMonitor = [this](bool split, std::function<void(int)> done) {
      journal.add(QStringLiteral("routeMonitor start split=%1").arg(split));
      routeMonitorDone = std::move(done);
    };
    m.stopRouteMonitor = [this] { journal.add("routeMonitor stop"); };
    manager = std::make_unique<ApplicationManager>(std::move(m));
    manager->initialize();
    clock.advance(10000); // the start-up: splash, connection screen, services told of the launch
    check("the start-up finished", manager->initializationState() == kInitFinished && vpn);
    journal.lines.clear();
  }
};

int usage() {
  std::fprintf(stderr, "usage: kova_lab_app --provider PATH --profile XML --user U --password P --case CASE\n"
                       "       [--timeout SEC] [--dpd INTERVAL,RETRIES] [--] [drop command args...]\n");
  return 2;
}

const QString kConnected = QStringLiteral("ConnectionManager <- VPNConnectionChange UserDisconnectedConnectionParameter=false VPNConnectStatus=3");
const QString kDisconnected = QStringLiteral("VPNConnectStatus=1");

// Connect, connected, the 2-second hide, the logo, the route monitor's conflict.
void connectedCase(Lab &lab, int timeoutMs) {
  lab.manager->startVPNConnectionForKovaProfile({}, {}, {});
  lab.check("connected", lab.waitForLine(kConnected, 1, timeoutMs));
  lab.waitFor([&] { return lab.manager->logoFetchesRunning() == 0 && !lab.logos().isEmpty(); }, 10000);
  lab.expect("the logo asked for over the tunnel", lab.logos(), {"logo 192.0.2.1 overTunnel=1"});
  lab.expect("connect to connected",
             lab.only({"VPNService <- VPNConnect", "ConnectionManager <- VPNConnectionChange", "log ", "notify", "hide"}),
             {"t=10000 VPNService <- VPNConnect",
              // Connecting and then connected each take the last attempt's error banner away.
              "t=10000 [state 3] hideErrorBanner",
              "t=10000 VPNService <- VPNConnectionChange",
              "t=10000 ConnectionManager <- VPNConnectionChange UserDisconnectedConnectionParameter=false VPNConnectStatus=2",
              "t=10000 [state 3] log VPN connection established succesfully",
              "t=10000 [state 3] hideErrorBanner",
              "t=10000 VPNService <- VPNConnectionChange",
              "t=10000 ConnectionManager <- VPNConnectionChange UserDisconnectedConnectionParameter=false VPNConnectStatus=3"});
  lab.journal.lines.clear();
  lab.clock.advance(2000);
  lab.expect("2 s later", lab.journal.lines, {"t=12000 notify VPN Connected|", "t=12000 [state 3] hide"});
  lab.journal.lines.clear();
  lab.clock.advance(28000);
  lab.expect("30 s later", lab.journal.lines, {"t=40000 routeMonitor start split=1"});
  if (!lab.routeMonitorDone) return;
  lab.journal.lines.clear();
  lab.routeMonitorDone(1); // a conflicting route
  lab.check("disconnected after the conflict", lab.waitForLine(kDisconnected, 1, 20000));
  lab.expect("the route conflict",
             lab.only({"routeMonitor", "VPNService <- VPNDisconnect", "log ", "banner", "ConnectionManager <- VPNConnectionChange",
                       "notify"}),
             {"t=40000 routeMonitor stop", "t=40000 VPNService <- VPNDisconnect",
              // The stop also refreshes the profile from a dropped file; there is none.
              "t=40000 [state 3] log Profile refresh initiated", "t=40000 [state 3] log Profile refresh failed",
              "t=40000 [state 3] log Conflicting VPN route detected", "t=40000 [state 3] banner 1 VPN disconnected",
              "t=40000 ConnectionManager <- VPNConnectionChange UserDisconnectedConnectionParameter=true VPNConnectStatus=4",
              "t=40000 [state 3] log VPN connection disconnected", "t=40000 notify VPN Disconnected|",
              "t=40000 routeMonitor stop",
              "t=40000 ConnectionManager <- VPNConnectionChange UserDisconnectedConnectionParameter=true VPNConnectStatus=1"});
}

// The banner declined (no tunnel), agreed (connected), then not due on the next connect.
void bannerCase(Lab &lab, int timeoutMs) {
  const QString page = QStringLiteral("present LogonBannerViewController");
  const QStringList kinds{"present", "dismiss", "VPNService <- VPNConnect", "VPNService <- VPNDisconnect", "bannerAccepted",
                          "ConnectionManager <- VPNConnectionChange", "log ", "banner "};
  lab.manager->startVPNConnectionForKovaProfile({}, {}, {});
  lab.check("the banner page", lab.waitForLine(page, 1, 10000));
  if (!lab.navigator->lastDismiss) return;
  lab.navigator->lastDismiss(QVariant(44u));
  lab.waitFor([] { return false; }, 3000); // room for a wrong start to show itself
  lab.expect("declined", lab.only(kinds),
             {"t=10000 VPNService <- VPNConnect", "t=10000 [state 3] " + page + " fromTop",
              "t=10000 [state 3] log " + QVError::errorWithCode(-19)->userInfo.value(kova::kConnectionLogStringKey).toString(),
              "t=10000 [state 3] log Profile refresh initiated", "t=10000 [state 3] log Profile refresh failed"});

  lab.journal.lines.clear();
  lab.manager->startVPNConnectionForKovaProfile({}, {}, {});
  lab.check("the banner page again", lab.waitForLine(page, 1, 10000));
  lab.navigator->lastDismiss(QVariant(28u));
  lab.check("connected after the agreement", lab.waitForLine(kConnected, 1, timeoutMs));
  lab.expect("agreed", lab.only(kinds),
             {"t=10000 VPNService <- VPNConnect", "t=10000 [state 3] " + page + " fromTop", "t=10000 [state 3] log User accepted login agreement",
              "t=10000 bannerAccepted", "t=10000 VPNService <- VPNConnect",
              "t=10000 VPNService <- VPNConnectionChange",
              "t=10000 ConnectionManager <- VPNConnectionChange UserDisconnectedConnectionParameter=false VPNConnectStatus=2",
              "t=10000 [state 3] log VPN connection established succesfully", "t=10000 VPNService <- VPNConnectionChange",
              "t=10000 ConnectionManager <- VPNConnectionChange UserDisconnectedConnectionParameter=false VPNConnectStatus=3"});
  lab.manager->stopVPNConnection();
  lab.check("disconnected by the user", lab.waitForLine(kDisconnected, 1, 20000));
  lab.providerExit();

  lab.journal.lines.clear();
  lab.manager->startVPNConnectionForKovaProfile({}, {}, {});
  lab.check("connected without the banner", lab.waitForLine(kConnected, 1, timeoutMs));
  lab.check("no banner page the second time", lab.count(page) == 0);
  lab.manager->stopVPNConnection();
  lab.check("disconnected by the user again", lab.waitForLine(kDisconnected, 1, 20000));
}

// Runs the drop command with the drop's number; false when it failed.
bool runDrop(const QStringList &command, int n) {
  if (command.isEmpty()) return false;
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  p.start(command.first(), command.mid(1) << QString::number(n));
  return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A drop, failover to the second gateway, reconnects until the maximum.
void dropsCase(Lab &lab, int timeoutMs, const QStringList &command) {
  const QStringList kinds{"VPNService <- VPNDisconnect", "ConnectionManager <- VPNConnectionChange",
                          "log ", "banner ", "notify", "dismiss"};
  auto state = [](int s) {
    return QStringLiteral("ConnectionManager <- VPNConnectionChange UserDisconnectedConnectionParameter=false VPNConnectStatus=%1").arg(s);
  };
  auto lines = [](const QStringList &what) {
    QStringList at;
    for (const QString &w : what) at << (w.startsWith("ConnectionManager") || w.startsWith("notify") ? "t=10000 " + w : "t=10000 [state 3] " + w);
    return at;
  };
  const QStringList dropped{state(4), "log VPN connection disconnected", "notify VPN Disconnected|"};
  const QStringList upAgain{state(1), state(2), "log VPN connection established succesfully", state(3)};
  const QStringList want[] = {
      // The first gateway silent: the provider's liveness check gives up; failover to the second.
      dropped + QStringList{"log Remote server not reachable", "banner 1 VPN disconnected", "notify VPN disconnected|Remote server not reachable.",
                            "log Failover: connecting to server 192.0.2.11"} + upAgain,
      // The gateway ends the tunnel: one reconnect, which succeeds (and resets the count).
      dropped + QStringList{"log IKE negotiation failed", "banner 1 VPN disconnected", "notify VPN disconnected|IKE negotiation failed.", "log Reconnecting... attempt 1 out of 1"} +
          upAgain,
      // Ended again and no new tunnel taken: the gateway takes none of our proposals, which
      // ends the reconnect at once; that is no unreachable gateway, so there is no failover,
      // and the reconnects are used up.
      dropped + QStringList{"log IKE negotiation failed", "banner 1 VPN disconnected", "notify VPN disconnected|IKE negotiation failed.", "log Reconnecting... attempt 1 out of 1",
                            state(1), state(2)} +
          dropped + QStringList{"log IKE negotiation failed", "banner 1 VPN disconnected", "notify VPN disconnected|IKE negotiation failed.",
                                "log Cannot reconnect- Maximum attempts reached", "dismiss fromTop",
                                "banner 1 VPN reconnect failed", state(1)},
  };
  lab.manager->startVPNConnectionForKovaProfile({}, {}, {});
  lab.check("connected", lab.waitForLine(kConnected, 1, timeoutMs));
  for (int n = 1; n <= 3; ++n) {
    lab.journal.lines.clear();
    lab.check(QStringLiteral("drop %1").arg(n), runDrop(command, n));
    // The third drop ends disconnected after its reconnect (twice).
    const bool last = n == 3;
    lab.check(QStringLiteral("after drop %1").arg(n),
              last ? lab.waitForLine(state(1), 2, 100000) : lab.waitForLine(kConnected, 1, 60000));
    QStringList got = lab.only(kinds);
    // The refresh after each connect reaches no server at the inner address; whether its failure
    // lands before the drop depends on timing.
    got.removeAll(QStringLiteral("t=10000 [state 3] log VPN configuration update failed"));
    lab.expect(QStringLiteral("drop %1").arg(n), got, lines(want[n - 1]));
  }
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  set_log_component(1);
  QStringList args = app.arguments().mid(1);
  kova::lab::LabOptions o;
  for (int i = 0; i < args.size(); ++i)
    if (!kova::lab::takeCommonOption(args, i, o)) return usage();
  if (o.provider.isEmpty() || o.profilePath.isEmpty() || o.kase.isEmpty()) return usage();
  const kova::profile::KovaProfilePtr profile = kova::lab::loadLabProfile(o);
  if (!profile) return 2;

  Lab lab;
  kova::lab::applyDpd(*lab.userDefaults, o.dpd);
  lab.make(o.provider, profile);

  if (o.kase == "connected") connectedCase(lab, o.timeoutMs);
  else if (o.kase == "banner") bannerCase(lab, o.timeoutMs);
  else if (o.kase == "drops") dropsCase(lab, o.timeoutMs, o.command);
  else return usage();

  out(QStringLiteral("exit %1").arg(lab.providerExit()));
  out(QStringLiteral("done"));
  return lab.failures == 0 ? 0 : 1;
}
