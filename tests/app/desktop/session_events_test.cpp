// The application's session events over a private bus with a fake logind: sleep reaches the
// services in their order, lock and unlock reach the manager, the command-line notification
// from another start quits or stops the tunnel, and a second instance brings the first forward.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include "app/app_test_support.h"
#include "assembly/delegate/mac_kova_app_delegate.h"
#include "app/desktop/command_line_events.h"
#include "app/desktop/external_command_handler.h"
#include "app/desktop/session_bus_names.h"
#include "app/desktop/single_instance.h"
#include "app/private_session_bus.h"
#include "app/desktop/fake_logind.h"
#include "profile/profile_test_support.h"
#include "support/wait_for.h"

using namespace kova::app;
using namespace kova::app::test;
using kova::test::waitFor;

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
      m.vpnStatus = [this]() -> std::optional<kova::VpnState> { return vpnStatus; };
      m.quitApplication = [this] { journal.add("quit"); };
      m.createUINavigator = [this](ApplicationManager &am) {
        return std::make_unique<RecordingNavigator>(journal, [&am] { return am.initializationState(); });
      };
      return std::make_unique<ApplicationManager>(std::move(m));
    };
    c.servicesDidLoad = [this](ApplicationManager &) {
      journal.add("services loaded");
      return servicesJoin;
    };
    // Apart from the journal: a second start shows its alert on a thread of its own.
    c.showAlert = [this](const QString &message, const QString &informative) { alerts << message + " / " + informative; };
    c.loadIconFont = [this] { return iconFont; };
    c.installIconFont = [this] { journal.add("install font"); };
    c.askLocationPermission = [this](bool first) { journal.add(first ? "location request" : "location check"); };
    c.deviceLockChanged = [this](bool locked) { journal.add(locked ? "window locked" : "window unlocked"); };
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
  std::optional<kova::VpnState> vpnStatus = kova::VpnState::Connected;
  bool servicesJoin = true;
  bool iconFont = true;
  QStringList alerts;
};

TEST_F(SessionEventsTest, SleepReachesTheServicesInOrderAndWakeWaitsForUnlock) {
  auto first = startFirst();
  logind->prepareForSleep(true);
  ASSERT_TRUE(waitFor([&] { return journal.lines.size() >= 4; }));
  EXPECT_EQ(journal.lines, QStringList({"t=10000 AutoUpdateService <- WorkspaceSleep", "t=10000 VPNService <- WorkspaceSleep",
                                        "t=10000 ConnectionManager <- WorkspaceSleep", "t=10000 [state 3] updateUI"}));
  journal.lines.clear();
  logind->lock(); // the desktop locks as it goes to sleep
  ASSERT_TRUE(waitFor([&] { return first->appManager()->isDeviceLocked(); }));
  logind->prepareForSleep(false); // waking under the lock tells nobody: the unlock does
  waitFor([] { return false; }, 300);
  // The window hears of the lock too (it refuses the PIN page meanwhile).
  EXPECT_EQ(journal.lines, QStringList{"t=10000 window locked"});
  journal.lines.clear();
  logind->unlock();
  ASSERT_TRUE(waitFor([&] { return journal.lines.size() >= 5; }));
  EXPECT_FALSE(first->appManager()->isDeviceLocked());
  EXPECT_EQ(journal.lines, QStringList({"t=10000 AutoUpdateService <- WorkspaceWake", "t=10000 VPNService <- WorkspaceWake",
                                        "t=10000 ConnectionManager <- WorkspaceWake", "t=10000 [state 3] updateUI",
                                        "t=10000 window unlocked"}));
}

// A resume without a screen lock reaches the services at once, in the order a sleep does.
TEST_F(SessionEventsTest, AResumeWithoutALockWakesTheServices) {
  auto first = startFirst();
  logind->prepareForSleep(true);
  ASSERT_TRUE(waitFor([&] { return journal.lines.size() >= 4; }));
  journal.lines.clear();
  logind->prepareForSleep(false);
  ASSERT_TRUE(waitFor([&] { return journal.lines.size() >= 4; }));
  EXPECT_FALSE(first->appManager()->isDeviceLocked());
  EXPECT_EQ(journal.lines, QStringList({"t=10000 AutoUpdateService <- WorkspaceWake", "t=10000 VPNService <- WorkspaceWake",
                                        "t=10000 ConnectionManager <- WorkspaceWake", "t=10000 [state 3] updateUI"}));
}

// A desktop that only sets the session's LockedHint locks and wakes the same way; a hint that
// repeats what Lock or Unlock already said changes nothing.
TEST_F(SessionEventsTest, LockedHintLocksAndUnlockWakesTheServices) {
  auto first = startFirst();
  logind->setLockedHint(true);
  ASSERT_TRUE(waitFor([&] { return first->appManager()->isDeviceLocked(); }));
  logind->lock(); // already locked: nothing more
  logind->setLockedHint(false);
  ASSERT_TRUE(waitFor([&] { return journal.lines.size() >= 6; }));
  EXPECT_FALSE(first->appManager()->isDeviceLocked());
  logind->unlock(); // already unlocked: nothing more
  waitFor([] { return false; }, 300);
  EXPECT_EQ(journal.lines, QStringList({"t=10000 window locked", "t=10000 AutoUpdateService <- WorkspaceWake",
                                        "t=10000 VPNService <- WorkspaceWake", "t=10000 ConnectionManager <- WorkspaceWake",
                                        "t=10000 [state 3] updateUI", "t=10000 window unlocked"}));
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
  // StopVPN stops the running instance's tunnel and leaves it running; the first command
  // present decides, so CloseApplication after it asks nothing.
  EXPECT_FALSE(commandsFromAnotherStart(bus, {"MacKova", "StopVPN", "CloseApplication"}));
  ASSERT_TRUE(waitFor([&] { return journalHas("t=10000 VPNService <- VPNDisconnect UserDisconnectedConnectionParameter=true"); }))
      << journal.lines.join('\n').toStdString();
  waitFor([] { return false; }, 300);
  EXPECT_FALSE(journalHas("t=10000 quit")) << journal.lines.join('\n').toStdString();
  journal.lines.clear();

  // "SomethingElse" is no request: ignored. The quit of an uninstall leaves the tunnel alone.
  EXPECT_TRUE(commandsFromAnotherStart(bus, {"MacKova", "PrepareUninstall", "StopVPN"}, "SomethingElse"));
  ASSERT_TRUE(waitFor([&] { return journalHas("t=10000 quit"); }));
  EXPECT_EQ(journal.lines, QStringList{"t=10000 quit"});
}

TEST_F(SessionEventsTest, CloseApplicationQuitsTheRunningInstanceAndThisStartGoesOn) {
  auto first = startFirst();
  // This start goes on (its own single-instance check follows); the running one quits at once.
  EXPECT_FALSE(commandsFromAnotherStart(bus, {"MacKova", "CloseApplication"}));
  ASSERT_TRUE(waitFor([&] { return journalHas("t=10000 quit"); }));
  EXPECT_EQ(journal.lines, QStringList{"t=10000 quit"});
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

// The second start's own delegate: the alert, then the end with status 0, and nothing of it
// starts (no manager, no location permission).
TEST_F(SessionEventsTest, SecondStartShowsTheAlertAndEndsWithStatusZero) {
  auto first = startFirst();
  bool secondRuns = true;
  int status = -1;
  QThread *second = QThread::create([&] {
    auto d = makeDelegate("second");
    secondRuns = d->awakeFromNib();
    status = d->exitStatus();
    EXPECT_EQ(d->appManager(), nullptr);
  });
  second->start();
  ASSERT_TRUE(waitFor([&] { return second->isFinished(); }));
  delete second;
  QDBusConnection::disconnectFromBus("second");
  EXPECT_FALSE(secondRuns);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(alerts, QStringList{"Another instance of this application is already running / Quit the running "
                                 "instance and try again"});
}

// The start's own checks: an icon font that cannot be loaded ends it (status 0) after the alert
// and the font's hand-over; a second phase that refuses ends it with status 1. In neither case
// are the session's events watched.
TEST_F(SessionEventsTest, TheStartEndsOnAMissingIconFontOrARefusedSecondPhase) {
  iconFont = false;
  auto d = makeDelegate("first");
  EXPECT_FALSE(d->awakeFromNib());
  EXPECT_EQ(d->exitStatus(), 0);
  EXPECT_EQ(d->appManager(), nullptr);
  EXPECT_EQ(alerts, QStringList{"Failed to load application font file / Click OK to install the font file. Later "
                                 "launch the application again."});
  EXPECT_EQ(journal.lines, QStringList{"t=0 install font"});
  d.reset();
  QDBusConnection::disconnectFromBus("first");

  iconFont = true;
  servicesJoin = false;
  journal.lines.clear();
  d = makeDelegate("first");
  EXPECT_FALSE(d->awakeFromNib());
  EXPECT_EQ(d->exitStatus(), 1);
  EXPECT_TRUE(journalHas("t=0 services loaded"));
  logind->lock();
  waitFor([] { return false; }, 300);
  EXPECT_FALSE(d->appManager()->isDeviceLocked());
}

// Location permission: requested on the first launch, only read on later ones.
TEST_F(SessionEventsTest, LocationPermissionIsRequestedOnTheFirstLaunchOnly) {
  auto d = makeDelegate("first");
  ASSERT_TRUE(d->awakeFromNib());
  d->applicationDidFinishLaunching();
  d->applicationDidFinishLaunching();
  EXPECT_TRUE(journalHas("t=0 location request"));
  EXPECT_TRUE(journalHas("t=0 location check"));
  EXPECT_LT(journal.lines.indexOf("t=0 location request"), journal.lines.indexOf("t=0 location check"));
  EXPECT_EQ(userDefaults->value("isFirstLaunch").toBool(), true);
}

// A bus that lets every user connect (a session bus admits only its owner), so that a
// request can come from another user: it is refused, the owner's own is carried out.
TEST(CommandLineSender, RequestFromAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                        QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);
  QFile config(dir.path() + "/bus.conf");
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)").arg(dir.path()).toUtf8());
  config.close();
  PrivateSessionBus bus(config.fileName());
  ASSERT_TRUE(bus.ok());
  QDBusConnection connection = bus.connect("instance");
  ASSERT_EQ(connection.interface()->registerService(desktop::kApplicationBusName).value(),
            QDBusConnectionInterface::ServiceRegistered);
  desktop::CommandLineEvents events(connection);
  ASSERT_TRUE(events.registerCommandLineEvents());
  int quits = 0;
  QObject::connect(&events, &desktop::CommandLineEvents::quitRequested, [&] { ++quits; });

  auto request = [&](const QStringList &asUser) {
    QProcess p;
    QStringList args = asUser;
    args << "gdbus" << "call" << "--address" << bus.address() << "--dest" << desktop::kApplicationBusName
         << "--object-path" << desktop::kCommandLineObjectPath << "--method"
         << QString(desktop::kCommandLineInterface) + "." + desktop::kMacKovaCommandLineNotificationCenter
         << "PrepareUninstall";
    p.start(args.takeFirst(), args);
    EXPECT_TRUE(p.waitForStarted(5000));
    EXPECT_TRUE(waitFor([&] { return p.state() == QProcess::NotRunning; }));
    return p.exitCode();
  };
  EXPECT_EQ(request({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}), 0);
  waitFor([] { return false; }, 300);
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(request({"env"}), 0);
  EXPECT_TRUE(waitFor([&] { return quits == 1; }));
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
