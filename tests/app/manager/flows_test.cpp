// The application manager's flows, replayed in virtual time against a recording navigator and
// recording services: connecting, the tunnel's states and what follows them (the 2-second hide,
// the logo, the route monitor, session-expiry warnings), drops with failover and reconnects,
// network categories, profile events and clearing, authentication hand-offs and the banner.
#include <gtest/gtest.h>

#include <cerrno>

#include "support/errors/connection_texts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/manager/manager_fixture.h"
#include "support/wait_for.h"

using namespace kova::app;
using namespace kova::app::test;
using kova::test::waitFor;

namespace {

// What the manager reads about the tunnel. The fixture owns the one instance and hands out its
// address, so a test changes what the manager sees by assigning the three fields; the other
// answers are fixed and mostly empty.
class FakeReadout final : public VPNServiceReadout {
public:
  KovaProfilePtr profile;
  // Seconds the connection has already lasted. The expiry warnings are reckoned from it: with a
  // limit of 720 minutes and 42800 here, 400 seconds are left.
  double seconds = 0;
  bool byUser = false;
  KovaProfilePtr kovaConnectionProfile() const override { return profile; }
  double connectionTime() const override { return seconds; }
  kova::vendordata::QVVPNSessionInfo sessionInfo() const override { return {}; }
  kova::vendordata::QVVPNSessionStats sessionStats() const override { return {}; }
  int vpnAuthenticationType() const override { return 1; }
  QString authenticationTypeString() const override { return {}; }
  QString ikeVersionString() const override { return {}; }
  bool isDisconnectedByUser() const override { return byUser; }
  std::optional<QByteArray> vpnConfigurationCertificate() const override { return std::nullopt; }
};

class FlowsTest : public ManagerTest {
protected:
  // The profile is stored and given to the readout before the start-up runs, so the manager starts
  // with a default profile. The journal is emptied last, so the tests see only what they cause
  // themselves.
  void SetUp() override {
    ManagerTest::SetUp();
    logoPath = tmp.path() + "/support/kova_logo";
    profile = storeDefaultProfile(true);
    readout.profile = profile;
    runStartup();
    journal.lines.clear();
  }

  // What a clearing removes besides the store: the logo, the last logon and the tunnel type.
  void giveProfilesTheirBelongings() {
    QDir().mkpath(tmp.path() + "/support");
    QFile logo(logoPath);
    // ASSERT_TRUE leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE: otherwise a test would go on without the logo file.
    ASSERT_TRUE(logo.open(QIODevice::WriteOnly));
    logo.write("old");
    logo.close();
    sharedDefaults->values["LastLogon"] = "x";
    userDefaults->values["tunnel_type"] = 1;
  }

  // The lambdas capture the fixture and read its fields when called, so a test can change
  // voiceOver, bannerDue, smartCard or certificates between two steps and the manager meets the
  // new value.
  void configure(ApplicationManager::Collaborators &c) override {
    c.vpnReadout = [this](Service *) -> VPNServiceReadout * { return &readout; };
    c.announce = [this](const QString &t) { journal.add("announce " + t); };
    c.isVoiceOverEnabled = [this] { return voiceOver; };
    c.postUserNotification = [this](const QString &title, const QString &sub, const QString &body) {
      // Only title and subtitle go into the journal, joined by a bar, so an empty subtitle leaves
      // the line ending in "|". The body is kept apart because it is compared on its own.
      journal.add(QStringLiteral("notify %1|%2").arg(title, sub));
      notificationBodies << body;
    };
    c.openUrl = [this](const QUrl &u) {
      journal.add("open " + u.toString());
      return true;
    };
    c.setLaunchOnLogin = [this](bool on, QString *) {
      // The flag is formatted as a number, so the journal reads "launchAtLogin 1" or
      // "launchAtLogin 0".
      journal.add(QStringLiteral("launchAtLogin %1").arg(on));
      return true;
    };
    c.canDisplayLogonBanner = [this] { return bannerDue; };
    c.updateLogonBannerAgreement = [this] { journal.add("bannerAccepted"); };
    c.resetLogonBannerSettings = [this] { journal.add("bannerReset"); };
    c.fetchLogo = [this](const kova::profile::Controller &gw, bool overTunnel) {
      // The count and the two last values are written by the fetch itself, so tests read them only
      // after waitForLogo().
      ++logoFetches;
      lastLogoGateway = gw.external_ip();
      lastLogoOverTunnel = overTunnel;
      return logoAnswer;
    };
    // Copied when this runs, unlike the lambdas: changing logoPath later would not reach the
    // manager.
    c.logoFilePath = logoPath;
    c.deleteSavedPin = [this](QString *) {
      journal.add("deletePin");
      return true;
    };
    c.clearPPKValues = [this] { journal.add("clearPPK"); };
    c.clearLocalStoredCertificateData = [this] { journal.add("clearCertificates"); };
    c.filteredCertificates = [this] { return certificates; };
    c.savedPin = [this](const QByteArray &) {
      using kova::certificates::SavedPinCheck;
      // Without a smart card the PIN question does not arise, whatever savedPin holds. With one,
      // an empty savedPin leads to asking and a filled one to going on without a page.
      if (!smartCard) return SavedPinCheck::notNeeded;
      return savedPin ? SavedPinCheck::savedPin : SavedPinCheck::askForPin;
    };
    c.startRouteMonitor = [this](bool split, std::function<void(int)> done) {
      journal.add(QStringLiteral("routeMonitor start split=%1").arg(split));
      // The callback is kept instead of being called, so the test decides when the monitor reports
      // and with what result.
      routeMonitorDone = std::move(done);
    };
    c.stopRouteMonitor = [this] { journal.add("routeMonitor stop"); };
  }

  // Lines of the journal that match a prefix of what the test watches.
  QStringList only(const QStringList &kinds) const {
    // The match is case-sensitive and may be anywhere in the line: "banner" finds "bannerReset"
    // but not "hideErrorBanner". A short kind can therefore bring in more lines than expected.
    QStringList out;
    for (const QString &line : journal.lines)
      for (const QString &k : kinds)
        if (line.contains(k)) {
          out << line;
          // A line that fits two kinds is taken once, and the journal's order is kept, so a
          // comparison with a list also checks the sequence of events.
          break;
        }
    return out;
  }

  // Logo fetches do not run on the virtual clock, so advancing it does not finish them; this waits
  // in real time for up to five seconds.
  void waitForLogo() {
    ASSERT_TRUE(waitFor([this] { return manager->logoFetchesRunning() == 0; }, 5000));
  }

  void setState(kova::VpnState state) {
    // The status is changed before the manager is told, so a look at the current state while it
    // handles the event already gives the new one.
    vpnStatus = state;
    manager->vpnStateDidChange("VPNService", state);
  }

  FakeReadout readout;
  KovaProfilePtr profile;
  QString logoPath;
  bool voiceOver = false;
  QStringList notificationBodies;
  bool bannerDue = true;
  bool smartCard = false;
  std::optional<QString> savedPin;
  QVariantList certificates;
  int logoFetches = 0;
  QString lastLogoGateway;
  bool lastLogoOverTunnel = false;
  LogoAnswer logoAnswer;
  // Empty until the route monitor has been started. Calling an empty std::function throws, so the
  // test asserts it first.
  std::function<void(int)> routeMonitorDone;
};

// QCoreApplication keeps a reference to argc and the pointer to argv, so both must outlive it and
// cannot be locals of app().
int argc = 1;
char arg0[] = "flows_test";
char *argv[] = {arg0, nullptr};
// Creates the application object on the first call and returns the same one afterwards, since a
// process may have only one. It is never deleted. Tests that wait in real time call this first,
// because their waiting needs an event loop.
QCoreApplication *app() {
  static QCoreApplication *a = new QCoreApplication(argc, argv);
  return a;
}

TEST_F(FlowsTest, ConnectTakesTheDefaultsAndStoresThemBeforeTheMessage) {
  // Three empty arguments stand for the default profile, its default gateway and its default
  // authentication profile, and the message has to carry all three by name.
  manager->startVPNConnectionForKovaProfile({}, {}, {});
  EXPECT_EQ(journal.lines,
            QStringList({"t=10000 VPNService <- VPNConnect AuthProfileNameParameter=employees "
                         "ControllerParameter=gw1.example.com KovaProfileNameParameter=Corp HQ"}));

  journal.lines.clear();
  manager->startVPNConnectionForKovaProfile("Corp HQ", "192.0.2.10", "sso");
  EXPECT_EQ(journal.lines, QStringList({"t=10000 VPNService <- VPNConnect AuthProfileNameParameter=sso "
                                        "ControllerParameter=192.0.2.10 KovaProfileNameParameter=Corp HQ"}));
  EXPECT_EQ(profiles->defaultProfile()->defaultController()->external_ip(), "192.0.2.10");
  EXPECT_EQ(profiles->defaultProfile()->defaultAuthProfile()->name, "sso");

  // Each case has one unknown name and leaves the rest empty, so the refusal can come only from
  // that name. The whole journal is compared: there is a banner and no VPNConnect.
  struct Case {
    const char *profile, *gateway, *auth;
  } refused[] = {{"Elsewhere", "", ""}, {"", "gw9.example.com", ""}, {"", "", "nobody"}};
  for (const auto &c : refused) {
    journal.lines.clear();
    manager->startVPNConnectionForKovaProfile(c.profile, c.gateway, c.auth);
    EXPECT_EQ(journal.lines, QStringList({"t=10000 [state 3] banner 1 Failed to initiate VPN connection"})) << c.profile;
  }
  // The refused attempts must leave the choice stored earlier as it was.
  EXPECT_EQ(profiles->defaultProfile()->defaultController()->external_ip(), "192.0.2.10");
}

TEST_F(FlowsTest, StopSendsOnlyWhileConnectingOrConnectedButAlwaysRefreshes) {
  for (kova::VpnState state : kova::kAllVpnStates) {
    journal.lines.clear();
    vpnStatus = state;
    // Set again for each state, so the check at the end of the loop shows that every stop clears
    // it and not just the first.
    manager->isManualRefreshInitiated = true;
    manager->stopVPNConnection();
    const bool sends = state == kova::VpnState::Connecting || state == kova::VpnState::Connected;
    // The refresh message is sent in every state; while connecting or connected the disconnect
    // comes on top, which makes two messages to the service instead of one.
    EXPECT_EQ(only({"VPNService <-"}).size(), sends ? 2 : 1) << kova::vpnStateRaw(state);
    EXPECT_TRUE(only({"VPNService <- ConfigDidRefreshWithXML"}).size() == 1) << kova::vpnStateRaw(state);
    EXPECT_FALSE(manager->isManualRefreshInitiated);
  }
}

// Connect, connected, the 2-second hide, the logo request and the route monitor 30 s later
// whose conflict ends the tunnel.
TEST_F(FlowsTest, ConnectedReplay) {
  app();
  voiceOver = true;
  setState(kova::VpnState::Connecting);
  setState(kova::VpnState::Connected);
  // Advancing by 0 runs what was put off to the next turn of the loop without moving the virtual
  // time, so these lines still carry t=10000.
  clock.advance(0);
  // The log line for Connected stands before the broadcast of status 2, the Connecting state,
  // because log entries are written at once and broadcasts wait for the next turn. Each state is
  // then sent to three services, always in the same order.
  EXPECT_EQ(only({"log ", "VPNConnectionChange", "hide", "notify", "routeMonitor"}),
            QStringList({"t=10000 [state 3] hideErrorBanner", "t=10000 [state 3] log VPN connection established succesfully",
                         "t=10000 [state 3] hideErrorBanner",
                         "t=10000 AutoUpdateService <- VPNConnectionChange UserDisconnectedConnectionParameter=false "
                         "VPNConnectStatus=2",
                         "t=10000 VPNService <- VPNConnectionChange UserDisconnectedConnectionParameter=false "
                         "VPNConnectStatus=2",
                         "t=10000 ConnectionManager <- VPNConnectionChange UserDisconnectedConnectionParameter=false "
                         "VPNConnectStatus=2",
                         "t=10000 AutoUpdateService <- VPNConnectionChange UserDisconnectedConnectionParameter=false "
                         "VPNConnectStatus=3",
                         "t=10000 VPNService <- VPNConnectionChange UserDisconnectedConnectionParameter=false "
                         "VPNConnectStatus=3",
                         "t=10000 ConnectionManager <- VPNConnectionChange UserDisconnectedConnectionParameter=false "
                         "VPNConnectStatus=3"}));
  waitForLogo();
  EXPECT_EQ(logoFetches, 1);
  EXPECT_TRUE(lastLogoOverTunnel);
  EXPECT_EQ(lastLogoGateway, "gw1.example.com");

  journal.lines.clear();
  // 10000 plus 2000 is 12000, the moment of the hide. Nothing else may happen in these two
  // seconds, as the whole journal is compared.
  clock.advance(2000);
  EXPECT_EQ(journal.lines, QStringList({"t=12000 notify VPN Connected|", "t=12000 [state 3] hide"}));
  // The body is a sentence a person reads, not a list of keys.
  ASSERT_FALSE(notificationBodies.isEmpty());
  EXPECT_EQ(notificationBodies.last().toStdString(), "Connected to the gateway gw1.example.com with the authentication profile "
                                                     "employees.");

  journal.lines.clear();
  // 2000 plus 28000 makes the 30 seconds after the connect, so the monitor starts at t=40000.
  clock.advance(28000);
  EXPECT_EQ(journal.lines, QStringList({"t=40000 routeMonitor start split=1"}));
  ASSERT_TRUE(routeMonitorDone);
  journal.lines.clear();
  // A result of 1 reports a conflict. The follow-up is awaited in real time because it is not
  // there as soon as the callback returns.
  routeMonitorDone(1);
  ASSERT_TRUE(waitFor([this] { return !only({"routeMonitor stop"}).isEmpty(); }, 5000));
  // The monitor is stopped before the tunnel, and the disconnect is sent with the user flag set to
  // true although the conflict caused it.
  EXPECT_EQ(only({"routeMonitor", "VPNDisconnect", "Conflicting", "banner"}),
            QStringList({"t=40000 routeMonitor stop",
                         "t=40000 VPNService <- VPNDisconnect UserDisconnectedConnectionParameter=true",
                         "t=40000 [state 3] log Conflicting VPN route detected",
                         "t=40000 [state 3] banner 1 VPN disconnected"}));
}

TEST_F(FlowsTest, ADropWithinTheDelaysLeavesTheWindowAndTheRoutesAlone) {
  app();
  setState(kova::VpnState::Connected);
  // One second is before both the hide at 2 seconds and the monitor at 30. The 60 seconds after
  // the drop then pass both times, so anything still armed would show up.
  clock.advance(1000);
  setState(kova::VpnState::Disconnected);
  journal.lines.clear();
  clock.advance(60000);
  EXPECT_TRUE(only({"hide", "routeMonitor start", "notify"}).isEmpty()) << journal.lines.join('\n').toStdString();
  // The fetch begun by the connect uses the fixture through its captured pointer, so it has to end
  // before the fixture is destroyed.
  waitForLogo();
}

// A drop, failover to the next gateway, reconnects up to the maximum.
TEST_F(FlowsTest, DropFailoverAndReconnectsUntilTheMaximum) {
  app();
  setState(kova::VpnState::Connected);
  // Letting the logo fetch finish before the journal is emptied keeps it out of the sequence that
  // follows.
  waitForLogo();
  journal.lines.clear();
  setState(kova::VpnState::Disconnected);
  manager->vpnDisconnectedWithError("VPNService", QVError::errorWithIKECode(-14983));
  manager->willFailoverTo("VPNService", kova::profile::Controller("gw2.example.com", "10.0.0.2", "Main"));
  manager->reconnectAttempt("VPNService", 2, 5, kova::profile::Controller("gw2.example.com", "10.0.0.2", "Main"));
  manager->vpnDisconnectedMaxReconnectAttempted("VPNService", 5, kova::profile::Controller("gw2.example.com", "", ""));
  manager->vpnDisconnectedWithError("VPNService", std::nullopt);
  // The list is also the order in which the user reads the story: the drop with its cause, the
  // failover, the attempt, the end. The expected cause is taken from the error itself, so the test
  // does not repeat its wording.
  EXPECT_EQ(only({"log ", "banner", "dismiss", "routeMonitor"}),
            QStringList({"t=10000 [state 3] log VPN connection disconnected", "t=10000 routeMonitor stop",
                         QStringLiteral("t=10000 [state 3] log %1")
                             .arg(QVError::errorWithIKECode(-14983)->userInfo.value(kova::kConnectionLogStringKey).toString()),
                         "t=10000 [state 3] banner 1 VPN disconnected",
                         "t=10000 [state 3] log Failover: connecting to server gw2.example.com",
                         "t=10000 [state 3] log Reconnecting... attempt 2 out of 5",
                         "t=10000 [state 3] log Cannot reconnect- Maximum attempts reached",
                         "t=10000 [state 3] dismiss fromTop", "t=10000 [state 3] banner 1 VPN reconnect failed"}));
}

// Warnings from this connection's own timers, 5 and 1 minutes before the profile's limit
// (720 minutes), whenever the session updates arrive; none once the tunnel went down.
TEST_F(FlowsTest, SessionExpiryWarningsComeFromTimers) {
  app();
  // 400 seconds are left of the 43200. The 5-minute warning is due when 300 are left, after 100
  // seconds, and the 1-minute warning when 60 are left, after 340.
  readout.seconds = 720 * 60 - 400;
  setState(kova::VpnState::Connected);
  waitForLogo();
  journal.lines.clear();
  // 99 seconds is one short of the first warning. The next second brings it at 10000 + 100000 =
  // 110000, and 240 more seconds bring the last one at 350000.
  clock.advance(99000);
  EXPECT_TRUE(only({"notify"}).isEmpty());
  clock.advance(1000);
  EXPECT_EQ(only({"notify"}), QStringList({"t=110000 notify VPN session will expire|Time left- 5 mins"}));
  clock.advance(240000);
  EXPECT_EQ(only({"notify"}).last(), "t=350000 notify VPN session will expire|Time left- 1 min");

  // A second connection: a drop before the warnings disarms them.
  readout.seconds = 0;
  setState(kova::VpnState::Connected);
  waitForLogo();
  journal.lines.clear();
  setState(kova::VpnState::Disconnected);
  // This passes the whole limit of 720 minutes, and with it both moments at which a warning would
  // have been due.
  clock.advance(720 * 60 * 1000);
  EXPECT_TRUE(only({"notify"}).isEmpty());
}

// Long session limits: the 5-minute warning comes at its time, however far away, never at once
// and never early (a limit past about 35,800 minutes does not fit an int of milliseconds).
TEST_F(FlowsTest, SessionExpiryWarningOfALongLimitComesAtItsTime) {
  app();
  // 720 fits an int of milliseconds. The warning of 40000 minutes is due after 2,399,700,000 ms,
  // which would wrap to a negative int and fire at once. That of 80000 minutes, 4,799,700,000 ms,
  // would wrap to 504,732,704 and fire far too early.
  const qint64 limits[] = {720, 40000, 80000, 600000};
  for (qint64 minutes : limits) {
    SCOPED_TRACE(minutes);
    // The profile is the full one with only its time limit replaced in the XML. Were the searched
    // text to change in the data file, the replacement would do nothing and the longer limits
    // would fail.
    auto p = std::make_shared<KovaProfile>(KovaProfile::fromConfigData(
        readSourceFile("tests/profile/data/full_profile.xml")
            .replace("<kova_max_timeout>720</kova_max_timeout>",
                     QByteArray("<kova_max_timeout>") + QByteArray::number(minutes) + "</kova_max_timeout>")));
    ASSERT_TRUE(p->isInititalized());
    readout.profile = p;
    readout.seconds = 0;
    setState(kova::VpnState::Connected);
    waitForLogo();
    journal.lines.clear();
    // The clock takes an int, so long waits are cut into steps of at most 1,000,000,000 ms:
    // 2,399,699,000 becomes two full steps and one of 399,699,000.
    auto advance = [this](qint64 ms) {
      while (ms > 0) {
        const int step = int(std::min<qint64>(ms, 1'000'000'000));
        clock.advance(step);
        ms -= step;
      }
    };
    // The limit in seconds, less the five minutes, in milliseconds: 720 minutes gives 42900
    // seconds, or 42,900,000 ms. The multiplication is done in 64 bits because minutes is a
    // qint64.
    const qint64 due = (minutes * 60 - 300) * 1000;
    advance(due - 1000);
    EXPECT_TRUE(only({"notify"}).isEmpty()) << only({"notify"}).join(", ").toStdString();
    advance(1000);
    // The clock runs on from one limit to the next, so the expected time is read from it and not
    // computed from 10000.
    EXPECT_EQ(only({"notify"}), QStringList({QStringLiteral("t=%1 notify VPN session will expire|Time left- 5 mins")
                                                 .arg(clock.now())}));
    // The 1-minute warning of this connection is still armed here. The drop disarms it, so it
    // cannot fire during the next limit.
    setState(kova::VpnState::Disconnected);
  }
}

TEST_F(FlowsTest, StatesWithoutEntriesStillRefreshAndBroadcast) {
  for (kova::VpnState state : {kova::VpnState::Invalid, kova::VpnState::Connecting, kova::VpnState::Disconnecting}) {
    journal.lines.clear();
    setState(state);
    // The user-interface update and the broadcasts wait for the next turn of the loop, so without
    // this both counts below would be zero.
    clock.advance(0);
    EXPECT_TRUE(only({"log "}).isEmpty());
    EXPECT_EQ(only({"updateUI"}).size(), 1);
    // One broadcast for each of the three services.
    EXPECT_EQ(only({QStringLiteral("VPNConnectStatus=%1").arg(kova::vpnStateRaw(state))}).size(), 3);
  }
}

// A disconnect with a cause: the banner, and for a screen-reader user the desktop's
// notification, say why.
TEST_F(FlowsTest, DisconnectWithACauseIsNotifiedWithIt) {
  for (bool reader : {true, false}) {
    SCOPED_TRACE(reader ? "screen reader" : "no screen reader");
    journal.lines.clear();
    voiceOver = reader;
    // The result is optional, since a code may have no error. It is asserted before the first
    // dereference.
    auto error = QVError::errorWithCode(-30);
    ASSERT_TRUE(error);
    error->userInfo.insert(QStringLiteral("NSLocalizedFailureReason"),
                           QStringLiteral("The gateway accepted none of the proposals (NO_PROPOSAL_CHOSEN)."));
    manager->vpnDisconnectedWithError("VPNService", error);
    const QString description = error->userInfo.value(QLatin1String(kova::kLocalizedDescriptionKey)).toString();
    ASSERT_FALSE(description.isEmpty());
    EXPECT_EQ(only({"banner"}), QStringList({"t=10000 [state 3] banner 1 VPN disconnected"}));
    // The banner comes either way; only the desktop notification depends on the screen reader. Its
    // subtitle is the error's own description, and the journal does not hold the body.
    EXPECT_EQ(only({"notify"}), reader ? QStringList({"t=10000 notify VPN disconnected|" + description}) : QStringList());
  }
}

// The banner's title, detail line and advice come from the one table for the error's code, not
// from the words the error arrived with; the provider's cause is the detail line. A system
// error, outside the catalogue, keeps its own words.
TEST_F(FlowsTest, TheBannersWordsComeFromTheConnectionTexts) {
  const QString description = QLatin1String(kova::kLocalizedDescriptionKey);
  const QString detail = QLatin1String(kova::kLocalizedFailureReasonKey);
  const QString advice = QLatin1String(kova::kLocalizedRecoverySuggestionErrorKey);
  const QString cause = QStringLiteral("The gateway accepted none of the proposals (NO_PROPOSAL_CHOSEN).");
  const struct {
    const char *name;
    int code;
    bool failedStart;
    bool withCause;
  } cases[] = {
      {"disconnect with the provider's cause", -30, false, true},
      {"disconnect without a cause", -30, false, false},
      {"failed start with a cause", -12, true, true},
      {"failed start without a cause", -12, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto error = QVError::errorWithCode(c.code);
    ASSERT_TRUE(error);
    // Words that the table does not contain. If one of them turned up in the message, it would
    // show that the error's text was passed on.
    error->userInfo.insert(description, QStringLiteral("words the error arrived with"));
    error->userInfo.insert(advice, QStringLiteral("advice the error arrived with"));
    if (c.withCause) error->userInfo.insert(detail, cause);
    if (c.failedStart)
      manager->vpnFailedToStartConnection("VPNService", 1, error);
    else
      manager->vpnDisconnectedWithError("VPNService", error);
    // The expected words come from the same function for both paths, with the state Disconnected
    // even for a failed start. An empty string stands for no cause, and then the detail line has
    // to be absent, not just empty.
    const kova::ConnectionTexts texts =
        kova::connectionTexts(kova::VpnState::Disconnected, c.code, c.withCause ? cause : QString());
    const QVariantMap &shown = navigator->lastMessage;
    EXPECT_EQ(shown.value(description).toString(), texts.bannerTitle);
    EXPECT_EQ(shown.value(advice).toString(), texts.bannerAdvice);
    EXPECT_NE(shown.value(advice).toString(), QStringLiteral("advice the error arrived with"));
    if (c.withCause)
      EXPECT_EQ(shown.value(detail).toString(), cause);
    else
      EXPECT_FALSE(shown.contains(detail));
    // The connection log's line stays the error's.
    EXPECT_EQ(shown.value(QLatin1String(kova::kConnectionLogStringKey)),
              error->userInfo.value(QLatin1String(kova::kConnectionLogStringKey)));
  }
  // The whole map is compared: for a system error nothing may be replaced, added or left out.
  const kova::Error system = QVError::errorWithPosixCode(EACCES);
  manager->vpnDisconnectedWithError("VPNService", system);
  EXPECT_EQ(navigator->lastMessage, system.userInfo);
}

TEST_F(FlowsTest, ErrorsAndRefreshResults) {
  // An operation that failed without an error leaves no trace in the journal.
  manager->vpnOperationFailedWitError("VPNService", std::nullopt);
  EXPECT_TRUE(journal.lines.isEmpty());
  // A refresh the user asked for: the failure is logged twice, under the general text and as the
  // answer to the request, and is announced. The flag must be cleared afterwards, or a later
  // automatic refresh would be taken for a manual one.
  manager->isManualRefreshInitiated = true;
  manager->vpnConfigRefreshDidFail("VPNService", QVError::errorWithCode(-7));
  clock.advance(0);
  EXPECT_EQ(only({"log ", "announce", "banner"}),
            QStringList({"t=10000 [state 3] log VPN configuration update failed", "t=10000 [state 3] log Profile refresh failed",
                         "t=10000 announce Profile refresh failed"}));
  EXPECT_EQ(manager->kovaProfileRefreshWithServerStatus, kRefreshFailed);
  EXPECT_FALSE(manager->isManualRefreshInitiated);

  journal.lines.clear();
  vpnStatus = kova::VpnState::Connected;
  // The same error once more, now with the tunnel connected and the manual flag cleared by the
  // first call: this time it brings a banner.
  manager->vpnConfigRefreshDidFail("VPNService", QVError::errorWithCode(-7));
  EXPECT_EQ(only({"banner"}), QStringList({"t=10000 [state 3] banner 1 VPN configuration update failed"}));

  // A refreshed profile the store could not keep is shown whoever started the refresh.
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "automatic");
    journal.lines.clear();
    vpnStatus = kova::VpnState::Disconnected;
    manager->isManualRefreshInitiated = manual;
    auto unsaved = QVError::errorWithCode(-4);
    // The reason names the folder and the cause. It has to reach the banner as its advice, since
    // the title alone would not tell the user what to change.
    unsaved->userInfo.insert(QStringLiteral("NSLocalizedFailureReason"), QStringLiteral("/home/u/.local/share: No space left"));
    manager->vpnConfigRefreshDidFail("VPNService", unsaved);
    EXPECT_EQ(only({"banner"}), QStringList({"t=10000 [state 3] banner 1 VPN configuration update failed"}));
    EXPECT_EQ(navigator->lastMessage.value(QLatin1String(kova::kLocalizedRecoverySuggestionErrorKey)).toString(),
              QStringLiteral("/home/u/.local/share: No space left"));
  }
  // The same from the dropped refresh file; its other failures stay in the log only.
  journal.lines.clear();
  // Two codes through the same call: -35 shows no banner, -4, the profile that could not be
  // stored, does.
  manager->vpnConfigRefreshWithXMLDidFail("VPNService", QVError::errorWithCode(-35));
  EXPECT_TRUE(only({"banner"}).isEmpty());
  auto unsavedFile = QVError::errorWithCode(-4);
  unsavedFile->userInfo.insert(QStringLiteral("NSLocalizedFailureReason"), QStringLiteral("/home/u/.local/share: Read-only"));
  manager->vpnConfigRefreshWithXMLDidFail("VPNService", unsavedFile);
  EXPECT_EQ(only({"banner"}), QStringList({"t=10000 [state 3] banner 1 VPN configuration update failed"}));
  EXPECT_EQ(navigator->lastMessage.value(QLatin1String(kova::kLocalizedRecoverySuggestionErrorKey)).toString(),
            QStringLiteral("/home/u/.local/share: Read-only"));

  manager->vpnConfigRefreshDidSuccess("VPNService", profile);
  EXPECT_EQ(manager->kovaProfileRefreshWithServerStatus, kRefreshSucceeded);
  journal.lines.clear();
  // The end of the session is shown as a dialog, not as a banner like the failures above.
  manager->vpnConnectionMaxSessionTimeoutReached("VPNService", 720);
  EXPECT_EQ(journal.lines, QStringList({"t=10000 [state 3] log VPN disconnected- Session timed out.",
                                        "t=10000 [state 3] dialog VPN disconnected"}));
}

// Every refresh from the gateway, the automatic one after a connect too, shows itself running.
TEST_F(FlowsTest, RefreshFromTheGatewayShowsItselfRunning) {
  app();
  // Starting from the state of a finished refresh shows that the call itself sets the running
  // state. The state changes at once, while the window is told on the next turn.
  manager->kovaProfileRefreshWithServerStatus = kRefreshSucceeded;
  manager->vpnConfigRefreshStarted("VPNService");
  EXPECT_EQ(manager->kovaProfileRefreshWithServerStatus, kRefreshRunning);
  EXPECT_TRUE(only({"updateRefresh"}).isEmpty()); // on the next turn of the loop
  clock.advance(0);
  EXPECT_EQ(only({"updateRefresh"}), QStringList({"t=10000 [state 3] updateRefresh"}));
}

TEST_F(FlowsTest, NetworkCategories) {
  struct Case {
    int type;
    QStringList expected;
  } cases[] = {
      {0, {"log Network category is unknown", "announce Detected Unknown network"}},
      {1, {"log Network category detected as Trusted", "announce Detected Trusted network"}},
      {2, {"log Network category detected as Untrusted", "announce Detected Untrusted network"}},
      {3, {"log Captive Portal Network detected", "announce Detected Captive portal"}},
      {4, {}},
  };
  for (const auto &c : cases) {
    journal.lines.clear();
    manager->didChangeReachability("ConnectionManager", c.type, "details");
    QStringList expected;
    // Journal lines that come from the window carry its state in brackets and the announcements do
    // not, so the prefix depends on the kind of entry.
    for (const QString &e : c.expected) expected << (e.startsWith("log") ? "t=10000 [state 3] " + e : "t=10000 " + e);
    // The broadcasts and the window update follow every change, even for type 4, which has no text
    // of its own.
    expected << "t=10000 AutoUpdateService <- NTNetwrokStatus" << "t=10000 VPNService <- NTNetwrokStatus"
             << "t=10000 ConnectionManager <- NTNetwrokStatus" << "t=10000 [state 3] updateUI";
    EXPECT_EQ(journal.lines, expected) << c.type;
  }
  EXPECT_TRUE(manager->shouldStartCaptiveDetection());
  // With the tunnel up there is nothing to detect, so the same question is now answered with no.
  vpnStatus = kova::VpnState::Connected;
  EXPECT_FALSE(manager->shouldStartCaptiveDetection());
}

TEST_F(FlowsTest, CaptivePortalOpensOnlyWebAddresses) {
  struct Case {
    const char *address;
    bool opened;
  } cases[] = {{"http://portal.example.net/login", true}, {"https://portal.example.net/", true},
               {"file:///etc/passwd", false},           {"javascript:alert(1)", false},
               {"portal.example.net", false},           {"ftp://portal.example.net/", false}};
  for (const auto &c : cases) {
    journal.lines.clear();
    // An address without a scheme, such as portal.example.net, is refused as well; it is not
    // completed to an http address.
    manager->detectedCaptivePortal("ConnectionManager", c.address);
    EXPECT_EQ(only({"open "}).size(), c.opened ? 1 : 0) << c.address;
  }
}

TEST_F(FlowsTest, InstallingAnUpdateStopsDetectionBeforeTheTunnel) {
  vpnStatus = kova::VpnState::Connected;
  manager->willStartSoftwareUpdateWithInstaller("AutoUpdateService", "/tmp/x");
  // The order of the two lines is the point: detection is stopped first, so it is no longer
  // running when the tunnel goes down.
  EXPECT_EQ(only({"NTStopDetection", "VPNDisconnect"}),
            QStringList({"t=10000 ConnectionManager <- NTStopDetection",
                         "t=10000 VPNService <- VPNDisconnect UserDisconnectedConnectionParameter=true"}));
}

TEST_F(FlowsTest, DownloadWithSeveralAuthProfilesPresentsTheList) {
  app();
  ASSERT_TRUE(manager->storeKovaProfile(profile, nullptr));
  // The profile offers more than one authentication profile, so the list is shown and neither the
  // preparation of the connection nor the detection starts yet; both wait for the choice.
  manager->handleKovaProfileDownload(profile);
  waitForLogo();
  EXPECT_EQ(only({"present", "push", "VPNPrepareForConnect", "NTStartDetection", "launchAtLogin"}),
            QStringList({"t=10000 [state 3] present IKEAuthenticationListViewController fromTop",
                         "t=10000 launchAtLogin 1"}));
  journal.lines.clear();
  // The choice sets off what was held back: the service prepares, detection starts with the
  // gateway, and the connection page is pushed.
  manager->handleDefaultAuthProfileChange(kova::profile::AuthProfile("sso", ""));
  EXPECT_EQ(only({"push", "VPNPrepareForConnect", "NTStartDetection"}),
            QStringList({"t=10000 VPNService <- VPNPrepareForConnect KovaProfileNameParameter=Corp HQ "
                         "RecreateVPNConfigurationParameter=false",
                         "t=10000 ConnectionManager <- NTStartDetection ControllerParameter=<kova::profile::Controller>",
                         "t=10000 [state 3] push VPNConnectionViewController fromRight"}));
  journal.lines.clear();
  // A name the profile does not contain is ignored and nothing is prepared for it.
  manager->handleDefaultAuthProfileChange(kova::profile::AuthProfile("stranger", ""));
  EXPECT_TRUE(only({"push", "VPNPrepareForConnect"}).isEmpty());
}

// A store the disk refuses (its name taken by a folder that is not empty, which holds as root
// too): the clearing and the delete undo themselves in memory, clear nothing that belongs to the
// profiles, and say why; once the store can be written they go through.
TEST_F(FlowsTest, ClearingAndDeletingThatTheDiskRefusesKeepTheProfiles) {
  auto second = std::make_shared<KovaProfile>(
      KovaProfile::fromConfigData(readSourceFile("tests/ui/onboarding/data/named_profile.xml")));
  ASSERT_TRUE(second->isInititalized());
  ASSERT_TRUE(profiles->addKovaProfile(second));
  ASSERT_TRUE(profiles->saveProfilesToConfigStore());
  // The lists hold shared pointers and are compared by identity, so the checks below demand the
  // very same objects in the same order, not equal copies.
  const QList<KovaProfilePtr> before = profiles->kovaProfiles();
  ASSERT_EQ(before.size(), 2);
  ASSERT_NO_FATAL_FAILURE(giveProfilesTheirBelongings());
  const QString original = profiles->profilePath();
  ASSERT_TRUE(QFile::rename(original, original + ".saved"));
  ASSERT_TRUE(QDir().mkpath(original + "/keep"));

  journal.lines.clear();
  EXPECT_FALSE(manager->handleClearAllKovaProfiles(true));
  EXPECT_EQ(profiles->defaultProfile(), profile);
  EXPECT_EQ(profiles->kovaProfiles(), before);
  EXPECT_TRUE(only({"ConfigDidClear", "launchAtLogin", "bannerReset", "deletePin", "clearPPK", "push", "announce"})
                  .isEmpty())
      << journal.lines.join('\n').toStdString();
  EXPECT_TRUE(QFile::exists(logoPath));
  EXPECT_TRUE(sharedDefaults->values.contains("LastLogon"));
  EXPECT_TRUE(userDefaults->values.contains("tunnel_type"));
  EXPECT_EQ(only({"banner"}), QStringList({"t=10000 [state 3] banner 1 Failed to save VPN configuration"}));
  // The advice names the folder of the store, which is where the user has to look.
  EXPECT_TRUE(navigator->lastMessage.value(QLatin1String(kova::kLocalizedRecoverySuggestionErrorKey))
                  .toString()
                  .contains(QFileInfo(original).absolutePath()));

  // The caller that takes the cause shows it itself.
  journal.lines.clear();
  QString cause;
  EXPECT_FALSE(manager->clearProfilesFromMultiProfileScreen(&cause));
  EXPECT_TRUE(cause.contains(QFileInfo(original).absolutePath())) << cause.toStdString();
  EXPECT_TRUE(only({"banner", "ConfigDidClear"}).isEmpty());
  EXPECT_EQ(profiles->kovaProfiles(), before);

  journal.lines.clear();
  // The profile must be found by name again after the failed delete, and the default must not have
  // moved.
  manager->handleKovaProfileDeleted(second);
  EXPECT_EQ(profiles->getProfileWithName(second->name()), second);
  EXPECT_EQ(profiles->kovaProfiles(), before);
  EXPECT_EQ(profiles->defaultProfile(), profile);
  EXPECT_EQ(only({"banner", "bannerReset"}), QStringList({"t=10000 [state 3] banner 1 Failed to save VPN configuration"}));

  // The obstacle goes first, because QFile::rename does not replace something that already has the
  // name. After that the same two calls are expected to succeed.
  ASSERT_TRUE(QDir(original).removeRecursively());
  ASSERT_TRUE(QFile::rename(original + ".saved", original));
  manager->handleKovaProfileDeleted(second);
  EXPECT_EQ(profiles->getProfileWithName(second->name()), nullptr);
  EXPECT_EQ(profiles->defaultProfile(), profile);
  EXPECT_TRUE(manager->handleClearAllKovaProfiles(false));
  EXPECT_EQ(profiles->defaultProfile(), nullptr);
  EXPECT_FALSE(QFile::exists(logoPath));
  // A second manager reads the file afresh, which shows that the clearing reached the disk and not
  // just the first manager's memory.
  kova::profile::KovaProfileManager reread(original);
  reread.loadProfilesFromConfigStore();
  EXPECT_TRUE(reread.kovaProfiles().isEmpty());
}

// Clearing is refused while a tunnel is connecting, connected or disconnecting.
TEST_F(FlowsTest, ClearingAllProfiles) {
  ASSERT_NO_FATAL_FAILURE(giveProfilesTheirBelongings());
  // Connected: refused, nothing cleared.
  vpnStatus = kova::VpnState::Connected;
  EXPECT_FALSE(manager->handleClearAllKovaProfiles(true));
  EXPECT_TRUE(journal.lines.isEmpty());
  EXPECT_TRUE(QFile::exists(logoPath));

  vpnStatus = kova::VpnState::Disconnected;
  EXPECT_TRUE(manager->handleClearAllKovaProfiles(true));
  // "clear" in lower case picks up clearCertificates, clearPPK and the final announcement. The
  // order is part of the check: the services hear of the clearing first, and the announcement
  // comes when all is done.
  EXPECT_EQ(only({"<- ConfigDidClear", "<- MsgClear", "launchAtLogin", "banner", "deletePin", "clear", "push", "announce"}),
            QStringList({"t=10000 launchAtLogin 0", "t=10000 AutoUpdateService <- ConfigDidClear KovaProfileNameParameter=Corp HQ",
                         "t=10000 VPNService <- ConfigDidClear KovaProfileNameParameter=Corp HQ",
                         "t=10000 ConnectionManager <- ConfigDidClear KovaProfileNameParameter=Corp HQ",
                         "t=10000 bannerReset", "t=10000 VPNService <- MsgClearFailoverControllerList",
                         "t=10000 clearCertificates", "t=10000 deletePin",
                         "t=10000 [state 3] push VPNConnectionViewController fromRight", "t=10000 clearPPK",
                         "t=10000 announce Profile cleared"}));
  EXPECT_FALSE(QFile::exists(logoPath));
  EXPECT_EQ(profiles->defaultProfile(), nullptr);
  EXPECT_FALSE(sharedDefaults->values.contains("LastLogon"));
  EXPECT_FALSE(userDefaults->values.contains("tunnel_type"));

  journal.lines.clear();
  // Clearing when nothing is stored still succeeds. The broadcast then has no profile name to
  // carry, and this entry point pushes no page.
  EXPECT_TRUE(manager->clearProfilesFromMultiProfileScreen());
  EXPECT_EQ(only({"ConfigDidClear"}).first(), "t=10000 AutoUpdateService <- ConfigDidClear");
  EXPECT_TRUE(only({"push"}).isEmpty());

  // Connecting and disconnecting do not hold the clearing back.
  for (kova::VpnState state : {kova::VpnState::Connecting, kova::VpnState::Disconnecting}) {
    journal.lines.clear();
    vpnStatus = state;
    EXPECT_TRUE(manager->handleClearAllKovaProfiles(false)) << kova::vpnStateRaw(state);
    EXPECT_EQ(only({"VPNService <- ConfigDidClear", "announce"}),
              QStringList({"t=10000 VPNService <- ConfigDidClear", "t=10000 announce Profile cleared"}))
        << kova::vpnStateRaw(state);
  }
}

TEST_F(FlowsTest, LogonBannerAnswers) {
  struct Case {
    unsigned result;
    QStringList expected;
  } cases[] = {
      {28, {"t=10000 [state 3] log User accepted login agreement", "t=10000 bannerAccepted"}},
      {2, {"t=10000 bannerAccepted"}},
      {64, {}},
  };
  // The three results differ only in what is noted: 28 is logged and recorded as accepted, 2 is
  // recorded without a log line, 64 does neither. All three go on to connect.
  for (const auto &c : cases) {
    journal.lines.clear();
    manager->handleLogonBannerUserAgreementResult(c.result);
    QStringList expected = c.expected;
    expected << "t=10000 VPNService <- VPNConnect AuthProfileNameParameter=employees "
                "ControllerParameter=gw1.example.com KovaProfileNameParameter=Corp HQ";
    EXPECT_EQ(only({"log ", "banner", "VPNConnect"}), expected) << c.result;
  }
  journal.lines.clear();
  vpnStatus = kova::VpnState::Connecting;
  // The declining answer: it is logged, the attempt in progress is ended, and no VPNConnect may
  // follow.
  manager->handleLogonBannerUserAgreementResult(44);
  EXPECT_EQ(only({"log User", "VPNDisconnect", "VPNConnect"}),
            QStringList({"t=10000 [state 3] log User declined login agreement",
                         "t=10000 VPNService <- VPNDisconnect UserDisconnectedConnectionParameter=true"}));

  // The profile carries banner text: the page when due, a connect when not.
  journal.lines.clear();
  manager->vpnNeedLogonBannerAgreement("VPNService", profile);
  EXPECT_EQ(only({"present"}), QStringList({"t=10000 [state 3] present LogonBannerViewController fromTop"}));
  journal.lines.clear();
  // lastDismiss is the callback given with the presented page. Calling it plays the user's answer,
  // here the accepting one, and has to lead to exactly one connect.
  navigator->lastDismiss(QVariant(28u));
  EXPECT_EQ(only({"VPNConnect"}).size(), 1);
  bannerDue = false;
  journal.lines.clear();
  manager->vpnNeedLogonBannerAgreement("VPNService", profile);
  EXPECT_EQ(only({"present", "bannerAccepted", "VPNConnect"}).size(), 1);
}

TEST_F(FlowsTest, CertificatePromptAsksForAMissingOrUnreadablePin) {
  const QVariantMap cert{{"certificateRef", QByteArray("der")}, {"CertificateInfoSubjectCommonName", "alice"}};
  certificates = {cert};
  smartCard = true;
  // A single certificate on a smart card without a usable PIN: the page has to come before the
  // certificate is sent, so no CertificateSelected line may appear yet.
  savedPin.reset(); // missing, unreadable or undecryptable alike
  manager->vpnNeedXauthInput("VPNService", 2, {{"keyInputAttributeXauthType", 2}});
  EXPECT_EQ(only({"present", "CertificateSelected"}),
            QStringList({"t=10000 [state 3] present PINVerificationViewController fromTop"}));
  EXPECT_EQ(navigator->lastInput.value("keyCertCommonName").toString(), "alice");
  journal.lines.clear();
  // Closing the PIN page even with an empty value sends the certificate on.
  navigator->lastDismiss(QVariant());
  EXPECT_EQ(only({"CertificateSelected"}), QStringList({"t=10000 VPNService <- CertificateSelected CertificateSelected=<QVariantMap>"}));

  journal.lines.clear();
  savedPin = QStringLiteral("123456");
  manager->vpnNeedXauthInput("VPNService", 2, {{"keyInputAttributeXauthType", 2}});
  // One line in all, and the next check shows that it is not a page: with a saved PIN the
  // certificate is sent without asking.
  EXPECT_EQ(only({"present", "CertificateSelected"}).size(), 1);
  EXPECT_TRUE(only({"present"}).isEmpty());

  journal.lines.clear();
  // With two certificates the user has to choose first, so the list is shown and is told to ask
  // for the PIN itself where one is needed.
  certificates = {cert, cert};
  manager->vpnNeedXauthInput("VPNService", 2, {{"keyInputAttributeXauthType", 2}});
  EXPECT_EQ(only({"present"}), QStringList({"t=10000 [state 3] present XAuthViewController fromTop"}));
  EXPECT_TRUE(navigator->lastInput.value("keyInputAttributeShowPinUIIfRequired").toBool());
}

TEST_F(FlowsTest, WebSignOnResult) {
  manager->vpnNeedXauthInput("VPNService", 4, {{"addressName", "gw1.example.com"}});
  EXPECT_EQ(only({"present"}), QStringList({"t=10000 [state 3] present SAMLAuthenticationViewController fromTop"}));
  // The value holds both credentials: the part before the comma is the user name, and what follows
  // the 11 characters of "sso_cookie=" is the password, here s3cret.
  const QVariantMap cookie{{"Name", "sso_user"}, {"Value", "alice,sso_cookie=s3cret"}, {"Domain", "gw1.example.com"},
                           {"Path", "/"}};
  journal.lines.clear();
  navigator->lastDismiss(QVariantMap{{"keySAMLCookie", QVariantList{cookie}}});
  clock.advance(0);
  EXPECT_EQ(only({"XAuthProcessing"}),
            QStringList({"t=10000 VPNService <- XAuthProcessing PasswordParameter=s3cret UsernameParameter=alice"}));

  journal.lines.clear();
  // The page ended without any cookie: that is a failed connection, and no credentials are sent.
  navigator->lastDismiss(QVariantMap{{"keySAMLCookie", QVariantList{}}});
  clock.advance(0);
  EXPECT_EQ(only({"banner", "XAuth"}), QStringList({"t=10000 [state 3] banner 1 Connection failed"}));

  journal.lines.clear();
  vpnStatus = kova::VpnState::Connecting;
  // An empty value means that the page was left without a result. The user is told that it was
  // cancelled, and the attempt in progress is ended.
  navigator->lastDismiss(QVariant());
  EXPECT_EQ(only({"banner", "VPNDisconnect"}),
            QStringList({"t=10000 [state 3] banner 1 VPN connection cancelled",
                         "t=10000 VPNService <- VPNDisconnect UserDisconnectedConnectionParameter=true"}));
}

TEST(SsoCookie, OnlyTheGatewaysOwnCookieCounts) {
  const auto cookie = [](const char *value, const char *domain, const char *path) {
    return QVariantMap{{"Name", "sso_user"}, {"Value", value}, {"Domain", domain}, {"Path", path}};
  };
  // A domain may differ in case and have a leading dot, but a parent domain does not count. The
  // path has to end at a segment: /kova/sso passes and /kova/ss does not. The first 11 characters
  // of the second part are dropped unread, so exactly 11 leave an empty password and fewer give no
  // result.
  struct Case {
    const char *what;
    QVariantList cookies;
    std::optional<std::pair<QString, QString>> expected;
  } cases[] = {
      {"own host", {cookie("bob,sso_cookie=tok", "gw.example.com", "/kova/sso")}, std::pair<QString, QString>("bob", "tok")},
      {"host-only cookie", {cookie("bob,sso_cookie=tok", "", "")}, std::pair<QString, QString>("bob", "tok")},
      {"leading dot, same host", {cookie("bob,sso_cookie=tok", ".GW.example.com", "/")},
       std::pair<QString, QString>("bob", "tok")},
      {"other host", {cookie("bob,sso_cookie=tok", "evil.example.net", "/")}, std::nullopt},
      {"parent domain", {cookie("bob,sso_cookie=tok", ".example.com", "/")}, std::nullopt},
      {"wrong path", {cookie("bob,sso_cookie=tok", "gw.example.com", "/other")}, std::nullopt},
      {"path prefix but not a segment", {cookie("bob,sso_cookie=tok", "gw.example.com", "/kova/ss")}, std::nullopt},
      {"foreign first, own second",
       {cookie("eve,sso_cookie=x", "example.com", "/"), cookie("bob,sso_cookie=tok", "gw.example.com", "/")},
       std::pair<QString, QString>("bob", "tok")},
      {"prefix not compared", {cookie("bob,XXXXXXXXXXXtok", "", "/")}, std::pair<QString, QString>("bob", "tok")},
      {"exactly 11 characters", {cookie("bob,sso_cookie=", "", "/")}, std::pair<QString, QString>("bob", "")},
      {"second part too short", {cookie("bob,sso_cook", "", "/")}, std::nullopt},
      {"no comma", {cookie("bob", "", "/")}, std::nullopt},
      {"parts after the second ignored", {cookie("bob,sso_cookie=tok,extra", "", "/")},
       std::pair<QString, QString>("bob", "tok")},
      {"other name", {QVariantMap{{"Name", "session"}, {"Value", "bob,sso_cookie=tok"}}}, std::nullopt},
  };
  for (const auto &c : cases) {
    // The gateway is given with a port, which must not take part in the comparison with a cookie's
    // domain.
    const auto got = ssoCredentialsFromCookies(c.cookies, "gw.example.com:4443");
    // Stops before the dereferences below when one side has a result and the other has none.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->userName, c.expected->first) << c.what;
      EXPECT_EQ(got->password, c.expected->second) << c.what;
    }
  }
}

} // namespace
