// The application manager's paced start-up on a virtual clock with a recording navigator and
// recording services: the exact order of pages, initialisation states and messages for each
// profile situation, and the facade's other operations.
#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "app/bus/message_types.h"
#include "app/manager/application_manager.h"
#include "app/manager/page_names.h"
#include "profile/profile_test_support.h"

using namespace kova::app;
using namespace kova::app::test;
using kova::profile::KovaProfile;
using kova::profile::KovaProfilePtr;

namespace {

class StartupTest : public kova::profile::test::ProfileTest {
protected:
  void SetUp() override {
    ProfileTest::SetUp();
    journal.clock = &clock;
    profiles = std::make_unique<kova::profile::KovaProfileManager>(tmp.path() + "/store.plist");
  }

  void makeManager() {
    ApplicationManager::Collaborators c;
    c.serviceFactories = recordingServices(journal);
    c.profiles = profiles.get();
    c.userDefaults = userDefaults;
    c.sharedDefaults = sharedDefaults;
    c.scheduler = &clock;
    c.connectionLog = &log;
    c.vpnStatus = [this]() -> std::optional<int> { return vpnStatus; };
    c.quitApplication = [this] { journal.add("quit"); };
    c.createUINavigator = [this](ApplicationManager &m) {
      auto nav = std::make_unique<RecordingNavigator>(journal, [&m] { return m.initializationState(); });
      navigator = nav.get();
      return nav;
    };
    manager = std::make_unique<ApplicationManager>(std::move(c));
  }

  KovaProfilePtr storeDefaultProfile(bool withAuthProfileName) {
    auto p = std::make_shared<KovaProfile>(
        KovaProfile::fromConfigData(readSourceFile("tests/profile/data/full_profile.xml")));
    EXPECT_TRUE(p->isInititalized());
    if (withAuthProfileName) {
      EXPECT_FALSE(p->authProfiles().isEmpty());
      if (!p->authProfiles().isEmpty()) p->setDefaultAuthProfile(p->authProfiles().first());
    } else {
      p->setDefaultAuthProfile(kova::profile::AuthProfile(QString(), QStringLiteral("none")));
    }
    profiles->setDefaultProfile(p);
    return p;
  }

  // The common head of every start: the splash at once, the connection screen at 1 s,
  // state 3 at 2 s, then the services hear of the launch at 3 s.
  QStringList head() const {
    const QString gw = QString();
    return {
        "t=0 [state 1] log Application loaded successfully",
        "t=0 [state 0] push SplashViewController -",
        "t=0 [state 0] show",
        "t=0 [state 0] updateUI",
        "t=1000 [state 2] push VPNConnectionViewController fromRight",
        "t=1000 [state 2] updateUI",
        "t=2000 [state 3] updateUI",
        "t=3000 AutoUpdateService <- ApplicationDidLaunch",
        "t=3000 VPNService <- ApplicationDidLaunch",
        "t=3000 ConnectionManager <- ApplicationDidLaunch",
    };
  }

  void runStartup() {
    makeManager();
    manager->initialize();
    EXPECT_EQ(manager->initializationState(), kInitServicesLoaded);
    clock.advance(10000);
    EXPECT_TRUE(clock.idle());
    EXPECT_EQ(manager->initializationState(), kInitFinished);
  }

  VirtualScheduler clock;
  Journal journal;
  ConnectionLogStorage log;
  std::unique_ptr<kova::profile::KovaProfileManager> profiles;
  std::unique_ptr<ApplicationManager> manager;
  RecordingNavigator *navigator = nullptr;
  std::optional<int> vpnStatus = kVPNStatusDisconnected;
};

TEST_F(StartupTest, WithoutProfileEndsAfterTheLaunchMessage) {
  runStartup();
  EXPECT_EQ(journal.lines, head());
  ASSERT_EQ(log.allLogs().size(), 1);
  EXPECT_EQ(log.allLogs()[0].value("KovaMessageStatusCode").toInt(), 13);
}

TEST_F(StartupTest, WithProfileStartsDetectionAndPreparesTheConnection) {
  const auto profile = storeDefaultProfile(true);
  runStartup();
  QStringList expected = head();
  expected << "t=3000 ConnectionManager <- NTStartDetection ControllerParameter=<kova::profile::Controller>"
           << QStringLiteral("t=3000 VPNService <- VPNPrepareForConnect KovaProfileNameParameter=%1").arg(profile->name());
  EXPECT_EQ(journal.lines, expected);
}

TEST_F(StartupTest, WithoutAuthenticationProfileNamePresentsTheList) {
  const auto profile = storeDefaultProfile(false);
  runStartup();
  QStringList expected = head();
  expected << "t=3000 ConnectionManager <- NTStartDetection ControllerParameter=<kova::profile::Controller>"
           << "t=3000 [state 3] present IKEAuthenticationListViewController fromTop";
  EXPECT_EQ(journal.lines, expected);
  EXPECT_EQ(navigator->lastInput.value(pages::keyInputAttributeKovaProfile).value<KovaProfilePtr>(), profile);
}

TEST_F(StartupTest, PendingSoftwareUpdateStartsNothing) {
  storeDefaultProfile(true);
  userDefaults->values["PerformAutoUpdateOnNextStart"] = true;
  runStartup();
  EXPECT_EQ(journal.lines, head());
}

TEST_F(StartupTest, NoNavigatorStopsAfterLoadingTheServices) {
  ApplicationManager::Collaborators c;
  c.serviceFactories = recordingServices(journal);
  c.profiles = profiles.get();
  c.userDefaults = userDefaults;
  c.sharedDefaults = sharedDefaults;
  c.scheduler = &clock;
  c.connectionLog = &log;
  c.createUINavigator = [](ApplicationManager &) { return nullptr; };
  ApplicationManager m(std::move(c));
  m.initialize();
  clock.advance(10000);
  EXPECT_TRUE(journal.lines.isEmpty());
  EXPECT_NE(m.services().getService("VPNService"), nullptr);
  EXPECT_EQ(m.initializationState(), kInitServicesLoaded);
}

TEST(ApplicationManagerCollaborators, MissingOneIsRefused) {
  EXPECT_THROW(ApplicationManager(ApplicationManager::Collaborators{}), std::invalid_argument);
}

class FacadeTest : public StartupTest {
protected:
  void SetUp() override {
    StartupTest::SetUp();
    runStartup();
    journal.lines.clear();
  }
};

TEST_F(FacadeTest, InputActionsOpenOnePageAndForwardTheRest) {
  struct Case {
    uint64_t actions;
    QStringList expected;
  } cases[] = {
      {6, {"t=10000 [state 3] push LoginViewController fromRight", "t=10000 [state 3] inputAction 4"}},
      {8, {"t=10000 [state 3] present SettingViewController fromTop"}},
      {0x400, {"t=10000 [state 3] inputAction 1024"}},
      {0, {}},
  };
  for (const auto &c : cases) {
    journal.lines.clear();
    manager->handleInputAction(c.actions);
    clock.advance(0);
    EXPECT_EQ(journal.lines, c.expected) << c.actions;
  }
}

TEST_F(FacadeTest, ConnectionLogRefreshesOnlyAContinuouslyRefreshedPage) {
  const QVariantMap entry{{"KovaMessageLocalizedConnectionLogString", "hello"}};
  manager->addConnectionLog(entry);
  EXPECT_EQ(journal.lines, QStringList({"t=10000 [state 3] log hello"}));
  navigator->continuousRefresh = true;
  journal.lines.clear();
  manager->addConnectionLog(entry);
  EXPECT_EQ(journal.lines, QStringList({"t=10000 [state 3] log hello", "t=10000 [state 3] updateUI"}));
  manager->willDisplayLogon("Mon Mar 4, 2024");
  EXPECT_EQ(log.allLogs()[0].value("KovaMessageLocalizedConnectionLogString").toString(), "Last Logon Mon Mar 4, 2024");
}

TEST_F(FacadeTest, ScreenLockAndUnlock) {
  manager->screenLocked();
  EXPECT_TRUE(manager->isDeviceLocked());
  EXPECT_TRUE(journal.lines.isEmpty()); // locking tells the services nothing
  manager->screenUnlocked();
  EXPECT_FALSE(manager->isDeviceLocked());
  EXPECT_EQ(journal.lines, QStringList({"t=10000 AutoUpdateService <- WorkspaceWake", "t=10000 VPNService <- WorkspaceWake",
                                        "t=10000 ConnectionManager <- WorkspaceWake", "t=10000 [state 3] updateUI"}));
}

TEST_F(FacadeTest, QuitAsksFirstAndDisconnectsAConnectedTunnel) {
  vpnStatus = kVPNStatusConnected;
  manager->terminateApplication(false);
  EXPECT_EQ(journal.lines, QStringList({"t=10000 [state 3] show", "t=10000 [state 3] updateUI",
                                        "t=10000 [state 3] front", "t=10000 [state 3] dialog Quit"}));
  journal.lines.clear();
  navigator->dialogCallback(2);
  EXPECT_TRUE(journal.lines.isEmpty());
  navigator->dialogCallback(1);
  EXPECT_EQ(journal.lines, QStringList({"t=10000 VPNService <- VPNDisconnectAndQuitKova UserDisconnectedConnectionParameter=true"}));

  journal.lines.clear();
  vpnStatus = kVPNStatusDisconnected;
  navigator->dialogCallback(1);
  EXPECT_EQ(journal.lines, QStringList({"t=10000 quit"}));
}

TEST_F(FacadeTest, ForcedQuitStopsTheTunnelWithoutAsking) {
  vpnStatus = kVPNStatusConnecting;
  manager->terminateApplication(true);
  EXPECT_EQ(journal.lines, QStringList({"t=10000 VPNService <- VPNDisconnect UserDisconnectedConnectionParameter=true",
                                        "t=10000 quit"}));
}

TEST_F(FacadeTest, ConflictingRouteStopsTheTunnelAndTellsTheUser) {
  vpnStatus = kVPNStatusConnected;
  manager->disconnectVPNDueToConflict();
  EXPECT_EQ(journal.lines,
            QStringList({"t=10000 VPNService <- VPNDisconnect UserDisconnectedConnectionParameter=true",
                         "t=10000 [state 3] log Conflicting VPN route detected", "t=10000 [state 3] banner 1 VPN disconnected",
                         "t=10000 [state 3] updateUI"}));
}

} // namespace
