// The application's session events over a private bus with a fake logind: sleep reaches the
// services in their order, lock and unlock reach the manager, the command-line notification
// from another start quits or stops the tunnel, and a second instance brings the first forward.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/app_test_support.h"
#include "app/delegate/mac_kova_app_delegate.h"
#include "app/desktop/command_line_events.h"
#include "app/desktop/external_command_handler.h"
#include "app/desktop/session_bus_names.h"
#include "app/desktop/single_instance.h"
#include "app/private_session_bus.h"
#include "app/desktop/fake_logind.h"
#include "profile/profile_test_support.h"

using namespace kova::app;
using namespace kova::app::test;

namespace {

class SessionEventsTest : public kova::profile::test::ProfileTest {
protected:
  void SetUp() override {
    ProfileTest::SetUp();
    ASSERT_TRUE(bus.ok()) << "no dbus-daemon";
    logind = std::make_unique<FakeLogind>(bus.address());
    ASSERT_TRUE(logind->ok());
    profiles = std::make_unique<kova::profile::KovaProfileManager>(tmp.path() + "/store.plist");
    journal.clock = &clock;
  }

  std::unique_ptr<MacKovaAppDelegate> makeDelegate(const QString &connectionName) {
    MacKovaAppDelegate::Collaborators c;
    c.sessionBus = bus.connect(connectionName);
    c.logindBus = c.sessionBus;
    c.userDefaults = userDefaults;
    c.createApplicationManager = [this] {
      ApplicationManager::Collaborators m;
      m.serviceFactories = recordingServices(journal);
      m.profiles = profiles.get();
      m.userDefaults = userDefaults;
      m.sharedDefaults = sharedDefaults;
      m.scheduler = &clock;
      m.connectionLog = &log;
      m.vpnStatus = [this]() -> std::optional<int> { return vpnStatus; };
      m.quitApplication = [this] { journal.add("quit"); };
      m.createUINavigator = [this](ApplicationManager &am) {
        return std::make_unique<RecordingNavigator>(journal, [&am] { return am.initializationState(); });
      };
      return std::make_unique<ApplicationManager>(std::move(m));
    };
    return std::make_unique<MacKovaAppDelegate>(std::move(c));
  }

  std::unique_ptr<MacKovaAppDelegate> startFirst() {
    auto d = makeDelegate("first");
    EXPECT_TRUE(d->awakeFromNib());
    d->applicationDidFinishLaunching();
    clock.advance(10000);
    journal.lines.clear();
    return d;
  }

  bool journalHas(const QString &line) const { return journal.lines.contains(line); }

  PrivateSessionBus bus;
  std::unique_ptr<FakeLogind> logind;
  std::unique_ptr<kova::profile::KovaProfileManager> profiles;
  VirtualScheduler clock;
  Journal journal;
  ConnectionLogStorage log;
  std::optional<int> vpnStatus = kVPNStatusConnected;
};

TEST_F(SessionEventsTest, SleepReachesTheServicesInOrderAndWakeWaitsForUnlock) {
  auto first = startFirst();
  logind->prepareForSleep(true);
  ASSERT_TRUE(waitFor([&] { return journal.lines.size() >= 4; }));
  EXPECT_EQ(journal.lines, QStringList({"t=10000 AutoUpdateService <- WorkspaceSleep", "t=10000 VPNService <- WorkspaceSleep",
                                        "t=10000 ConnectionManager <- WorkspaceSleep", "t=10000 [state 3] updateUI"}));
  journal.lines.clear();
  logind->prepareForSleep(false); // waking tells nobody: the unlock does
  logind->lock();
  ASSERT_TRUE(waitFor([&] { return first->appManager()->isDeviceLocked(); }));
  EXPECT_TRUE(journal.lines.isEmpty());
  logind->unlock();
  ASSERT_TRUE(waitFor([&] { return journal.lines.size() >= 4; }));
  EXPECT_FALSE(first->appManager()->isDeviceLocked());
  EXPECT_EQ(journal.lines, QStringList({"t=10000 AutoUpdateService <- WorkspaceWake", "t=10000 VPNService <- WorkspaceWake",
                                        "t=10000 ConnectionManager <- WorkspaceWake", "t=10000 [state 3] updateUI"}));
}

// Another start's commands, sent from a thread of their own: the poster waits for the
// running instance's answer, which the main thread gives.
bool commandsFromAnotherStart(PrivateSessionBus &bus, const QStringList &arguments, const QString &extraObject = {}) {
  bool ends = false;
  QThread *other = QThread::create([&] {
    desktop::CommandLineEvents poster(QDBusConnection::connectToBus(bus.address(), "poster"));
    if (!extraObject.isEmpty()) poster.post(extraObject);
    ends = desktop::ExternalCommandHandler::handleCommands(arguments, &poster);
  });
  other->start();
  waitFor([&] { return other->isFinished(); });
  other->wait();
  delete other;
  QDBusConnection::disconnectFromBus("poster");
  return ends;
}

TEST_F(SessionEventsTest, CommandLineRequestsFromAnotherStart) {
  auto first = startFirst();
  EXPECT_FALSE(commandsFromAnotherStart(bus, {"MacKova", "StopVPN", "CloseApplication"}));
  ASSERT_TRUE(waitFor([&] { return !journal.lines.isEmpty(); }));
  EXPECT_EQ(journal.lines, QStringList({"t=10000 VPNService <- VPNDisconnect UserDisconnectedConnectionParameter=true"}));

  journal.lines.clear();
  // "SomethingElse" is no request: ignored.
  EXPECT_TRUE(commandsFromAnotherStart(bus, {"MacKova", "PrepareUninstall", "StopVPN"}, "SomethingElse"));
  ASSERT_TRUE(waitFor([&] { return journalHas("t=10000 quit"); }));
  EXPECT_EQ(journal.lines, QStringList({"t=10000 VPNService <- VPNDisconnect UserDisconnectedConnectionParameter=true",
                                        "t=10000 quit"}));
}

TEST_F(SessionEventsTest, ArgumentsThatAreNoCommands) {
  for (const QStringList &args : {QStringList{"MacKova"}, QStringList{"MacKova", "PrepareUninstall=1"},
                                  QStringList{"MacKova", "prepareuninstall"}, QStringList{}}) {
    EXPECT_FALSE(desktop::ExternalCommandHandler::handleCommands(args, nullptr)) << args.join(' ').toStdString();
  }
  // Without a bus the request cannot be delivered, but the command still ends the process.
  EXPECT_TRUE(desktop::ExternalCommandHandler::handleCommands({"MacKova", "PrepareUninstall"}, nullptr));
}

TEST_F(SessionEventsTest, SecondInstanceBringsTheFirstForwardAndEnds) {
  auto first = startFirst();
  // The second start asks from its own thread's point of view with a blocking call; the first
  // must answer meanwhile, so the second runs on a thread of its own.
  bool secondRuns = true;
  QThread *second = QThread::create([&] {
    desktop::SingleInstance instance(QDBusConnection::connectToBus(bus.address(), "second"));
    secondRuns = instance.claim();
    if (!secondRuns) instance.activateRunningInstance();
  });
  second->start();
  ASSERT_TRUE(waitFor([&] { return second->isFinished(); }));
  delete second;
  QDBusConnection::disconnectFromBus("second");
  EXPECT_FALSE(secondRuns);
  ASSERT_TRUE(waitFor([&] { return journalHas("t=10000 [state 3] show"); }));
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
