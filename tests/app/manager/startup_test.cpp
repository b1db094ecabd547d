// The application manager's paced start-up on a virtual clock with a recording navigator and
// recording services: the exact order of pages, initialisation states and messages for each
// profile situation, and the facade's other operations.
#include <gtest/gtest.h>

#include <QFile>

#include "app/manager/manager_fixture.h"
#include "profile/model/string_ciphers.h"

using namespace kova::app;
using namespace kova::app::test;

namespace {

using StartupTest = ManagerTest;

// The baseline for the other start tests: with no default profile in the store, the journal ends
// with the three launch messages at 3 s. runStartup advances the clock to 10 s, so a late extra
// step would show up in the comparison.
TEST_F(StartupTest, WithoutProfileEndsAfterTheLaunchMessage) {
  runStartup();
  EXPECT_EQ(journal.lines, head());
  // The stored log is checked apart from the journal, which holds its own line for the same event.
  // The start leaves exactly one entry.
  ASSERT_EQ(log.allLogs().size(), 1);
  EXPECT_EQ(log.allLogs()[0].value("KovaMessageStatusCode").toInt(), 13);
}

// The profile has to be in the store before runStartup, because the start reads it. With a named
// default authentication profile, two messages follow the launch messages at the same 3 s:
// detection first, then the preparation. The lists are compared in order, so swapping the two
// would fail.
TEST_F(StartupTest, WithProfileStartsDetectionAndPreparesTheConnection) {
  const auto profile = storeDefaultProfile(true);
  runStartup();
  QStringList expected = head();
  expected << "t=3000 ConnectionManager <- NTStartDetection ControllerParameter=<kova::profile::Controller>"
           << QStringLiteral("t=3000 VPNService <- VPNPrepareForConnect KovaProfileNameParameter=%1").arg(profile->name());
  EXPECT_EQ(journal.lines, expected);
}

// The stored default authentication profile has an empty name. Detection still starts, but the
// list of authentication profiles is presented where the test above expects VPNPrepareForConnect.
TEST_F(StartupTest, WithoutAuthenticationProfileNamePresentsTheList) {
  const auto profile = storeDefaultProfile(false);
  runStartup();
  QStringList expected = head();
  expected << "t=3000 ConnectionManager <- NTStartDetection ControllerParameter=<kova::profile::Controller>"
           << "t=3000 [state 3] present IKEAuthenticationListViewController fromTop";
  EXPECT_EQ(journal.lines, expected);
  // This compares shared pointers, so the page must receive the very object that was put in the
  // store and not an equal copy.
  EXPECT_EQ(navigator->lastInput.value(pages::keyInputAttributeKovaProfile).value<KovaProfilePtr>(), profile);
}

// Without a readable string-cipher key the start goes on, and the user is told at once.
TEST_F(StartupTest, MissingStringCipherKeyIsShownAtStart) {
  // The key's path lives in the process environment, which other tests share, so the old value is
  // kept here and put back after the start. The key is reloaded after each change of the variable.
  const QByteArray keyFile = qgetenv(kova::profile::kStringCipherKeyEnv);
  qputenv(kova::profile::kStringCipherKeyEnv, (tmp.path() + "/no-such.key").toUtf8());
  kova::profile::reloadStringCipherKey();
  runStartup();
  qputenv(kova::profile::kStringCipherKeyEnv, keyFile);
  kova::profile::reloadStringCipherKey();
  QStringList lines = journal.lines;
  // removeAll returns how many lines it took out, so 1 proves that the banner appeared and was not
  // repeated. What remains must be the ordinary head, which shows that the start was not held up.
  EXPECT_EQ(lines.removeAll("t=0 [state 0] banner 1 Saved gateways unavailable"), 1) << lines.join("\n").toStdString();
  EXPECT_EQ(lines, head());
}

// A profile store that could not be read is kept aside; the start says so once, naming the copy.
TEST_F(StartupTest, DamagedProfileStoreIsShownAtStartWithItsCopy) {
  {
    // The inner block closes the file, and so flushes it, before the store is loaded below. The
    // text breaks off inside an element, so it cannot be parsed as XML.
    QFile store(tmp.path() + "/store.plist");
    ASSERT_TRUE(store.open(QIODevice::WriteOnly));
    store.write("<?xml version=\"1.0\"?><plist><dict><key>profiles</key><array><da");
  }
  // Loading comes before the start, so the damage and the path of the copy are already known to
  // the profile manager when the application manager begins.
  EXPECT_FALSE(profiles->loadProfilesFromConfigStore());
  const QString copy = tmp.path() + "/store.plist.damaged";
  ASSERT_EQ(profiles->damagedStoreCopy(), copy);
  runStartup();
  QStringList lines = journal.lines;
  EXPECT_EQ(lines.removeAll("t=0 [state 0] banner 1 Saved gateways could not be read"), 1)
      << lines.join("\n").toStdString();
  EXPECT_EQ(lines, head());
  EXPECT_TRUE(navigator->lastMessage.value(QString::fromLatin1(kova::kLocalizedDescriptionKey)).toString().contains(copy));
}

// This uses the same complete profile as the detection test, yet neither detection nor preparation
// follows the launch messages. The flag must be set before runStartup.
TEST_F(StartupTest, PendingSoftwareUpdateStartsNothing) {
  storeDefaultProfile(true);
  userDefaults->values["PerformAutoUpdateOnNextStart"] = true;
  runStartup();
  EXPECT_EQ(journal.lines, head());
}

// The manager is built by hand because makeManager installs a navigator and runStartup expects
// kInitFinished. Here the state stays at kInitServicesLoaded: the services exist, but even after
// 10 s none of them has heard of a launch.
TEST_F(StartupTest, NoNavigatorStopsAfterLoadingTheServices) {
  ApplicationManager::Collaborators c = recordingCollaborators();
  c.createUINavigator = [](ApplicationManager &) { return nullptr; };
  ApplicationManager m(std::move(c));
  m.initialize();
  clock.advance(10000);
  EXPECT_TRUE(journal.lines.isEmpty());
  EXPECT_NE(m.services().getService("VPNService"), nullptr);
  EXPECT_EQ(m.initializationState(), kInitServicesLoaded);
}

// Empty collaborators make the constructor throw, so a half-equipped manager never comes into
// being.
TEST(ApplicationManagerCollaborators, MissingOneIsRefused) {
  EXPECT_THROW(ApplicationManager(ApplicationManager::Collaborators{}), std::invalid_argument);
}

// Each facade test begins with a finished start without a profile and the clock at 10 s, hence the
// "t=10000 [state 3]" in the expected lines.
class FacadeTest : public StartupTest {
protected:
  void SetUp() override {
    StartupTest::SetUp();
    runStartup();
    // Clearing the journal leaves the connection log alone, so that still holds the entry from the
    // start.
    journal.lines.clear();
  }
};

// The actions are a bit mask. In 6 = 2 + 4, bit 2 opens the login page and is used up, and the
// remaining 4 is forwarded. 8 opens the settings and leaves nothing to forward, 0x400 opens no
// page and goes on as 1024, and 0 does nothing.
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
    // Advancing by zero lets work that is due now run without moving the time stamps.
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
  // The newest entry comes first, so index 0 is the logon line just added.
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

// An unforced quit brings the window forward and asks. Nothing is sent to the services until the
// dialog's callback is called with an answer.
TEST_F(FacadeTest, QuitAsksFirstAndDisconnectsAConnectedTunnel) {
  vpnStatus = kova::VpnState::Connected;
  manager->terminateApplication(false);
  EXPECT_EQ(journal.lines, QStringList({"t=10000 [state 3] show", "t=10000 [state 3] updateUI",
                                        "t=10000 [state 3] front", "t=10000 [state 3] dialog Quit"}));
  journal.lines.clear();
  // Answer 2 leaves everything as it is, while answer 1 confirms. With a connected tunnel,
  // confirming sends one combined disconnect-and-quit message and does not call quitApplication
  // itself.
  navigator->dialogCallback(2);
  EXPECT_TRUE(journal.lines.isEmpty());
  navigator->dialogCallback(1);
  EXPECT_EQ(journal.lines, QStringList({"t=10000 VPNService <- VPNDisconnectAndQuitKova UserDisconnectedConnectionParameter=true"}));

  journal.lines.clear();
  // The same callback is used again after the status has changed. It now quits directly, so the
  // tunnel's status is read when the answer arrives and not when the dialog opens.
  vpnStatus = kova::VpnState::Disconnected;
  navigator->dialogCallback(1);
  EXPECT_EQ(journal.lines, QStringList({"t=10000 quit"}));
}

// A tunnel that is still connecting is stopped too. The order matters: the disconnect message and
// the refresh messages come before the quit, which is the last step.
TEST_F(FacadeTest, ForcedQuitStopsTheTunnelWithoutAsking) {
  vpnStatus = kova::VpnState::Connecting;
  manager->terminateApplication(true);
  EXPECT_EQ(journal.lines, QStringList({"t=10000 VPNService <- VPNDisconnect UserDisconnectedConnectionParameter=true",
                                        "t=10000 [state 3] log Profile refresh initiated",
                                        "t=10000 AutoUpdateService <- ConfigDidRefreshWithXML",
                                        "t=10000 VPNService <- ConfigDidRefreshWithXML",
                                        "t=10000 ConnectionManager <- ConfigDidRefreshWithXML", "t=10000 quit"}));
}

// The disconnect and refresh steps are those of a forced quit, but the application keeps running.
// The log line, the banner and the page update come last, after the services have been told.
TEST_F(FacadeTest, ConflictingRouteStopsTheTunnelAndTellsTheUser) {
  vpnStatus = kova::VpnState::Connected;
  manager->disconnectVPNDueToConflict();
  EXPECT_EQ(journal.lines,
            QStringList({"t=10000 VPNService <- VPNDisconnect UserDisconnectedConnectionParameter=true",
                         "t=10000 [state 3] log Profile refresh initiated",
                         "t=10000 AutoUpdateService <- ConfigDidRefreshWithXML",
                         "t=10000 VPNService <- ConfigDidRefreshWithXML",
                         "t=10000 ConnectionManager <- ConfigDidRefreshWithXML",
                         "t=10000 [state 3] log Conflicting VPN route detected", "t=10000 [state 3] banner 1 VPN disconnected",
                         "t=10000 [state 3] updateUI"}));
}

} // namespace
