// The installed programs as a user meets them, on a private session bus with the offscreen
// platform: MacKova's single instance and command-line commands, KovaLaunchHelper, launch at
// login, and the desktop entries that the install step puts in place.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "app/desktop/launch_at_login.h"
#include "app/desktop/session_bus_names.h"
#include "app/private_session_bus.h"
#include "support/wait_for.h"

using namespace kova::app;
using namespace kova::app::test;
using kova::test::waitFor;

namespace {

// The build folder is compiled in: a discovered test does not get every variable of its environment.
QString binary(const QString &relative) { return QStringLiteral(KOVA_TEST_BINARY_DIR) + "/" + relative; }

class ProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    ASSERT_TRUE(bus.ok()) << "no dbus-daemon";
    env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", tmp.path());
    env.insert("XDG_CONFIG_HOME", tmp.path() + "/config");
    env.insert("XDG_DATA_HOME", tmp.path() + "/data");
    env.insert("KOVA_SHARED_CONTAINER", tmp.path() + "/container");
    env.insert("KOVA_LOGIND_BUS", "session");
    env.insert("XDG_RUNTIME_DIR", tmp.path());
    // The window's resources (the icon font) of the build folder: without the font the start ends.
    env.insert("KOVA_RESOURCE_DIR", QStringLiteral(KOVA_UI_TEST_RESOURCE_DIR));
    probe = bus.connect("probe");
  }
  void TearDown() override {
    for (QProcess *p : started) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
      delete p;
    }
  }

  QProcess *start(const QString &program, const QStringList &args) {
    auto *p = new QProcess;
    started << p;
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    p->start(program, args);
    EXPECT_TRUE(p->waitForStarted(5000)) << program.toStdString();
    return p;
  }
  // Runs to the end (bounded) and answers the exit status; -1 when it crashed or hung.
  int run(const QString &program, const QStringList &args) {
    QProcess *p = start(program, args);
    if (!p->waitForFinished(20000) || p->exitStatus() != QProcess::NormalExit) return -1;
    return p->exitCode();
  }
  bool applicationRuns() {
    return probe.interface()->isServiceRegistered(QString::fromLatin1(desktop::kApplicationBusName)).value();
  }
  QString applicationLog() const {
    QFile f(tmp.path() + "/container/Logs/Tarvena/KovaUI_0.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  QTemporaryDir tmp;
  PrivateSessionBus bus;
  QProcessEnvironment env;
  QDBusConnection probe = QDBusConnection(QString());
  QList<QProcess *> started;
};

TEST_F(ProgramTest, SecondInstanceBringsTheFirstForwardAndPrepareUninstallEndsIt) {
  QProcess *first = start(binary("apps/MacKova/MacKova"), {});
  ASSERT_TRUE(waitFor([&] { return applicationRuns(); }));

  // The second start brings the first forward and waits at its alert; it never makes a manager.
  QProcess *second = start(binary("apps/MacKova/MacKova"), {});
  ASSERT_TRUE(waitFor([&] { return applicationLog().contains("Application reopen event"); }));
  ASSERT_TRUE(waitFor([&] { return applicationLog().contains("== Application Event: Application already running"); }));
  EXPECT_FALSE(second->waitForFinished(500));
  EXPECT_EQ(applicationLog().count("Initialize Application Manager"), 1);
  second->kill();
  second->waitForFinished(5000);
  EXPECT_EQ(first->state(), QProcess::Running);

  QProcess monitor;
  monitor.setProcessEnvironment(env);
  monitor.start("dbus-monitor", {"--address", bus.address(), "interface='com.zarvo.kova.CommandLine'"});
  ASSERT_TRUE(monitor.waitForStarted(5000));
  // dbus-monitor has subscribed once the bus has seen it become a monitor.
  ASSERT_TRUE(waitFor([&] {
    monitor.waitForReadyRead(50);
    return monitor.bytesAvailable() > 0 || monitor.state() != QProcess::Running;
  }));

  EXPECT_EQ(run(binary("apps/MacKova/MacKova"), {"PrepareUninstall"}), 0);
  ASSERT_TRUE(first->waitForFinished(20000));
  EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first->exitCode(), 0);

  QByteArray seen;
  waitFor([&] {
    monitor.waitForReadyRead(50);
    seen += monitor.readAll();
    return seen.contains("string \"PrepareUninstall\"");
  });
  monitor.kill();
  monitor.waitForFinished(5000);
  EXPECT_TRUE(seen.contains("member=MacKovaCommandLineNotificationCenter")) << seen.toStdString();
  EXPECT_TRUE(seen.contains("string \"PrepareUninstall\"")) << seen.toStdString();
  EXPECT_TRUE(applicationLog().contains("Processing command line event. Stopping Kova Application"));
}

// PrepareUninstall runs before any window exists: without a display it ends with status 0,
// and logs the stop before the quit request.
TEST_F(ProgramTest, PrepareUninstallWithoutADisplayEndsWithStatusZero) {
  QProcess *app = start(binary("apps/MacKova/MacKova"), {});
  ASSERT_TRUE(waitFor([&] { return applicationRuns(); }));
  const QProcessEnvironment withDisplay = env;
  env.remove("QT_QPA_PLATFORM");
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  EXPECT_EQ(run(binary("apps/MacKova/MacKova"), {"PrepareUninstall"}), 0);
  env = withDisplay;
  ASSERT_TRUE(app->waitForFinished(20000));
  EXPECT_EQ(app->exitCode(), 0);
  const QString log = applicationLog();
  const qsizetype stop = log.indexOf("Stopping vpn connection");
  ASSERT_GE(stop, 0) << log.toStdString();
  EXPECT_LT(stop, log.indexOf("Sending notification to quit application", stop)) << log.toStdString();
}

// A command for the running instance needs no display: StopVPN reaches it (it logs the stop
// request it took) and CloseApplication ends it; each start without a display then ends with 0.
TEST_F(ProgramTest, CommandsWithoutADisplayReachTheRunningInstance) {
  QProcess *app = start(binary("apps/MacKova/MacKova"), {});
  ASSERT_TRUE(waitFor([&] { return applicationRuns(); }));
  ASSERT_TRUE(waitFor([&] { return applicationLog().contains("Initialize Application Manager"); }, 20000));
  const QProcessEnvironment withDisplay = env;
  env.remove("QT_QPA_PLATFORM");
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  EXPECT_EQ(run(binary("apps/MacKova/MacKova"), {"StopVPN"}), 0);
  ASSERT_TRUE(waitFor([&] { return applicationLog().contains("Processing command line event. Stopping vpn connection"); }))
      << applicationLog().toStdString();
  ASSERT_TRUE(waitFor([&] { return applicationLog().contains("== User Event: Request to stop vpn connection"); }));
  EXPECT_EQ(app->state(), QProcess::Running);

  EXPECT_EQ(run(binary("apps/MacKova/MacKova"), {"CloseApplication"}), 0);
  ASSERT_TRUE(app->waitForFinished(20000));
  EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app->exitCode(), 0);
  EXPECT_TRUE(applicationLog().contains("Processing command line event. Stopping Kova Application"));

  // Nobody runs now: without a display the start says why and ends with a failure, no abort.
  QProcess *alone = start(binary("apps/MacKova/MacKova"), {});
  ASSERT_TRUE(alone->waitForFinished(20000));
  EXPECT_EQ(alone->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(alone->exitCode(), 1);
  env = withDisplay;
}

// --help and --version print and end, also beside a command and without a display; nothing
// is started and no running instance is asked anything.
TEST_F(ProgramTest, HelpAndVersionPrintAndEnd) {
  env.remove("QT_QPA_PLATFORM");
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  const struct {
    QStringList args;
    const char *printed;
  } cases[] = {{{"--help"}, "Usage: MacKova"},
               {{"-h"}, "StopVPN"},
               {{"--version"}, "MacKova " KOVA_TEST_VERSION "\n"},
               {{"PrepareUninstall", "--version"}, "MacKova " KOVA_TEST_VERSION}};
  for (const auto &c : cases) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(binary("apps/MacKova/MacKova"), c.args);
    ASSERT_TRUE(p.waitForFinished(20000)) << c.args.join(' ').toStdString();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << c.args.join(' ').toStdString();
    const QByteArray out = p.readAllStandardOutput();
    EXPECT_TRUE(out.contains(c.printed)) << c.args.join(' ').toStdString() << ": " << out.toStdString();
  }
  EXPECT_FALSE(applicationRuns());
  EXPECT_FALSE(applicationLog().contains("Sending notification to quit application"));
}

// The application loads its services at start (the VPN service with its connection policy
// beside it) and releases them on the way out without a fault.
TEST_F(ProgramTest, StartUpLoadsTheServicesAndTheyStopCleanly) {
  QProcess *app = start(binary("apps/MacKova/MacKova"), {});
  ASSERT_TRUE(waitFor([&] { return applicationRuns(); }));
  ASSERT_TRUE(waitFor([&] { return applicationLog().contains("Initialize Application Manager"); }));

  EXPECT_EQ(run(binary("apps/MacKova/MacKova"), {"PrepareUninstall"}), 0);
  ASSERT_TRUE(app->waitForFinished(20000));
  EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app->exitCode(), 0);
  const QString log = applicationLog();
  EXPECT_EQ(log.count("InitializeLogger: MacKova"), 1) << log.toStdString();
  for (const char *service : {"AutoUpdateService", "VPNService", "ConnectionManager"})
    EXPECT_FALSE(log.contains(QStringLiteral("Faled to create/initlaize service - ") + service)) << service;
}

// The start-up reaches the connection screen: the page is made and shown (it logs its input),
// and the tray controller is made with the window (offscreen there is no tray host; it says so).
TEST_F(ProgramTest, StartUpShowsTheConnectionScreenAndMakesTheTray) {
  QProcess *app = start(binary("apps/MacKova/MacKova"), {});
  ASSERT_TRUE(waitFor([&] { return applicationRuns(); }));
  ASSERT_TRUE(waitFor([&] { return applicationLog().contains("Page VPNConnectionViewController input"); }, 20000))
      << applicationLog().toStdString();

  EXPECT_EQ(run(binary("apps/MacKova/MacKova"), {"PrepareUninstall"}), 0);
  ASSERT_TRUE(app->waitForFinished(20000));
  EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
  const QString log = applicationLog();
  EXPECT_FALSE(log.contains("Failed to load view controller VPNConnectionViewController")) << log.toStdString();
  EXPECT_TRUE(log.contains("No system tray on this desktop")) << log.toStdString();
}

TEST_F(ProgramTest, LaunchHelperStartsTheApplicationOnlyWhenItIsNotRunning) {
  // The helper starts the MacKova beside it: here a stand-in that leaves a mark.
  const QString dir = tmp.path() + "/bin";
  ASSERT_TRUE(QDir().mkpath(dir));
  ASSERT_TRUE(QFile::copy(binary("apps/KovaLaunchHelper/KovaLaunchHelper"), dir + "/KovaLaunchHelper"));
  QFile::setPermissions(dir + "/KovaLaunchHelper", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QString mark = tmp.path() + "/started";
  QFile stand(dir + "/MacKova");
  ASSERT_TRUE(stand.open(QIODevice::WriteOnly));
  stand.write(QStringLiteral("#!/bin/sh\necho started >> '%1'\n").arg(mark).toUtf8());
  stand.close();
  stand.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  // Running: the name is owned.
  QDBusConnection owner = bus.connect("owner");
  ASSERT_EQ(owner.interface()->registerService(desktop::kApplicationBusName).value(),
            QDBusConnectionInterface::ServiceRegistered);
  EXPECT_EQ(run(dir + "/KovaLaunchHelper", {}), 0);
  // A name that only begins with the application's is somebody else.
  owner.interface()->unregisterService(desktop::kApplicationBusName);
  ASSERT_EQ(owner.interface()->registerService(QString(desktop::kApplicationBusName) + "Other").value(),
            QDBusConnectionInterface::ServiceRegistered);
  QThread::msleep(300);
  EXPECT_FALSE(QFile::exists(mark));

  EXPECT_EQ(run(dir + "/KovaLaunchHelper", {}), 0);
  ASSERT_TRUE(waitFor([&] { return QFile::exists(mark); }));
}

TEST_F(ProgramTest, LaunchAtLoginWritesAndRemovesAValidAutostartEntry) {
  desktop::MiscConfig::Options o;
  o.autostartDirectory = tmp.path() + "/autostart";
  o.helperExecutable = tmp.path() + "/odd dir/Kova$Helper";
  o.templatePath = QStringLiteral(KOVA_TEST_SOURCE_DIR) + "/apps/KovaLaunchHelper/com.zarvo.kova.KovaLaunchHelper.desktop";
  desktop::MiscConfig config(o);
  std::optional<kova::Error> error;
  ASSERT_TRUE(config.setLaunchOnLoginWithBLaunchOnLogin(true, &error));
  EXPECT_FALSE(error.has_value());
  const QString path = config.autostartEntryPath();
  ASSERT_TRUE(QFile::exists(path));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().contains("Exec=\"" + tmp.path().toUtf8() + "/odd dir/Kova\\$Helper\"\n"));
  EXPECT_EQ(QProcess::execute("desktop-file-validate", {path}), 0);
  ASSERT_TRUE(config.setLaunchOnLoginWithBLaunchOnLogin(true, &error)); // again: still one entry
  ASSERT_TRUE(config.setLaunchOnLoginWithBLaunchOnLogin(false, &error));
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_TRUE(config.setLaunchOnLoginWithBLaunchOnLogin(false, &error)); // already off

  // A folder that cannot be made: the failure carries the product error.
  QFile blocker(tmp.path() + "/blocked");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  o.autostartDirectory = tmp.path() + "/blocked/autostart";
  desktop::MiscConfig blocked(o);
  EXPECT_FALSE(blocked.setLaunchOnLoginWithBLaunchOnLogin(true, &error));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, -1);
}

TEST_F(ProgramTest, InstalledDesktopEntriesAreValid) {
  const QString prefix = tmp.path() + "/prefix";
  ASSERT_EQ(QProcess::execute("cmake", {"--install", QStringLiteral(KOVA_TEST_BINARY_DIR), "--prefix", prefix,
                                        "--component", "desktop"}),
            0);
  const QStringList entries = {prefix + "/share/applications/com.zarvo.kova.MacKova.desktop",
                               prefix + "/share/kova/autostart/com.zarvo.kova.KovaLaunchHelper.desktop"};
  for (const QString &e : entries) {
    ASSERT_TRUE(QFile::exists(e)) << e.toStdString();
    EXPECT_EQ(QProcess::execute("desktop-file-validate", {e}), 0) << e.toStdString();
  }
  EXPECT_TRUE(QFile::exists(prefix + "/share/icons/hicolor/scalable/apps/com.zarvo.kova.MacKova.svg"));
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
