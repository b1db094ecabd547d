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
  // A stop also asks the services to refresh the profile from the stored file.
  const QStringList stop{"t=10000 VPNService <- VPNDisconnect UserDisconnectedConnectionParameter=true",
                         "t=10000 [state 3] log Profile refresh initiated",
                         "t=10000 AutoUpdateService <- ConfigDidRefreshWithXML",
                         "t=10000 VPNService <- ConfigDidRefreshWithXML",
                         "t=10000 ConnectionManager <- ConfigDidRefreshWithXML"};
  ASSERT_TRUE(waitFor([&] { return !journal.lines.isEmpty(); }));
  EXPECT_EQ(journal.lines, stop);

  journal.lines.clear();
  // "SomethingElse" is no request: ignored.
  EXPECT_TRUE(commandsFromAnotherStart(bus, {"MacKova", "PrepareUninstall", "StopVPN"}, "SomethingElse"));
  ASSERT_TRUE(waitFor([&] { return journalHas("t=10000 quit"); }));
  EXPECT_EQ(journal.lines, stop + QStringList{"t=10000 quit"});
}

TEST_F(SessionEventsTest, CloseApplicationQuitsTheRunningInstanceAndThisStartGoesOn) {
  auto first = startFirst();
  // This start goes on (its own single-instance check follows); the running one quits.
  EXPECT_FALSE(commandsFromAnotherStart(bus, {"MacKova", "CloseApplication"}));
  ASSERT_TRUE(waitFor([&] { return journalHas("t=10000 quit"); }));
  // The tunnel is stopped before the quit, as for an uninstall.
  EXPECT_TRUE(journalHas("t=10000 VPNService <- VPNDisconnect UserDisconnectedConnectionParameter=true"));
  EXPECT_EQ(journal.lines.last(), "t=10000 quit");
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
