// The assembled application started in-process, as MacKova starts it (the real assembly, window
// and services, offscreen): a locked-down profile disables the window's saved-gateway button,
// any other leaves it usable; an untrusted logo download asks first; the log bundle names the
// network; behind a captive portal the automatic login waits until detection has settled.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <QAbstractButton>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>

#include "app/assembly/application_assembly.h"
#include "app/bus/message.h"
#include "app/bus/message_types.h"
#include "gateway/test_gateway.h"
#include "profile/gateway/url_session_manager.h"
#include "support/config/app_configuration_info.h"
#include "app/delegate/mac_kova_app_delegate.h"
#include "app/diagnostics/log_helper.h"
#include "app/manager/application_manager.h"
#include "profile/model/kova_profile_manager.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"

namespace kova::app {
namespace {

QWidget *namedWidget(const QString &objectName) {
  for (QWidget *w : QApplication::allWidgets())
    if (w->objectName() == objectName) return w;
  return nullptr;
}

template <typename F> bool waitFor(F done, int ms = 20000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    QTest::qWait(20);
  }
  return done();
}

QByteArray profileXml(bool lockdown) {
  QFile f(QStringLiteral(KOVA_TEST_SOURCE_DIR "/tests/lab/app-walk/profile.xml.in"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  QByteArray xml = f.readAll();
  xml.replace("@PSK@", "00");
  xml.replace("<name>Lab</name>", QByteArray("<name>") + (lockdown ? "Locked" : "Open") +
                                      "</name>\n  <kova_lockdown_all_settings>" + (lockdown ? "TRUE" : "FALSE") +
                                      "</kova_lockdown_all_settings>");
  return xml;
}

void useFolder(const QTemporaryDir &tmp) {
  qputenv("HOME", tmp.path().toUtf8());
  qputenv("XDG_DATA_HOME", tmp.path().toUtf8() + "/data");
  qputenv("XDG_CONFIG_HOME", tmp.path().toUtf8() + "/config");
  qputenv("XDG_CACHE_HOME", tmp.path().toUtf8() + "/cache");
  set_log_status(0);
}

// The shared container (the log files among it) is one for the process: the logger keeps the
// folder it first wrote to.
QString &container() {
  static QString path;
  return path;
}

// The application's log, for a failure's message.
std::string appLog(const QTemporaryDir &, qsizetype tail = 4000) {
  QFile log(container() + "/Logs/Tarvena/KovaUI_0.log");
  return log.open(QIODevice::ReadOnly) ? log.readAll().right(tail).toStdString() : std::string("(no log)");
}

QAbstractButton *visibleButton(const QString &text) {
  for (QWidget *w : QApplication::allWidgets()) {
    auto *b = qobject_cast<QAbstractButton *>(w);
    if (b && b->isVisible() && b->isEnabled() && b->text() == text) return b;
  }
  return nullptr;
}

TEST(AssembledStart, ALockedDownProfileDisablesTheSavedGatewayButton) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  useFolder(tmp);
  for (bool lockdown : {true, false}) {
    SCOPED_TRACE(lockdown ? "locked down" : "not locked down");
    auto &store = profile::KovaProfileManager::sharedManager();
    auto profile = std::make_shared<profile::KovaProfile>(profile::KovaProfile::fromConfigData(profileXml(lockdown)));
    ASSERT_TRUE(profile->isInititalized());
    ASSERT_EQ(profile->lockdownAllSettings(), lockdown);
    profile->setDefaultController(profile->controllers().value(0));
    profile->setDefaultAuthProfile(profile->authProfiles().value(0));
    store.addNewDefaultKovaProfile(profile);

    ApplicationAssembly::Options o;
    o.resourceDir = QStringLiteral(KOVA_UI_TEST_RESOURCE_DIR);
    ApplicationAssembly assembly(std::move(o));
    ASSERT_TRUE(assembly.assemble());
    ASSERT_TRUE(assembly.start());
    ApplicationManager *manager = assembly.delegate()->appManager();
    // The services have loaded and the VPN service has taken the default profile.
    ASSERT_TRUE(waitFor([&] {
      const auto current = manager->appState()->currentConnectionProfile();
      return current && current->name() == profile->name();
    }));
    manager->updateApplicationUI();
    QWidget *button = namedWidget(QStringLiteral("multiProfileMenuButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->isEnabled(), !lockdown);
    assembly.shutdown();
  }
}

// A logo download from a gateway whose certificate is not trusted shows the server-certificate
// dialog on the connection screen; Continue accepts the certificate and downloads the logo.
TEST(AssembledStart, AnUntrustedLogoDownloadAsksAndContinueDownloadsIt) {
  if (!kova::test::TestPki::instance().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  useFolder(tmp);
  QFile logo(QStringLiteral(KOVA_TEST_SOURCE_DIR "/tests/gateway/data/logo.png"));
  ASSERT_TRUE(logo.open(QIODevice::ReadOnly));
  const QByteArray png = logo.readAll();
  QFile served(tmp.path() + "/served_logo");
  ASSERT_TRUE(served.open(QIODevice::WriteOnly));
  served.write(png);
  served.close();
  kova::test::TestGateway gateway;
  ASSERT_TRUE(gateway.start(kova::test::TestPki::instance().serverDir(), {"--logo", served.fileName()}));
  // The test authority is not among the trusted ones.
  auto &session = profile::URLSessionManager::sharedInstance();
  session.acceptedCertificates().clear();
  QDir().mkpath(tmp.path() + "/trust");
  session.setTrustFolder(tmp.path() + "/trust");

  auto profile = std::make_shared<profile::KovaProfile>(profile::KovaProfile::fromConfigData(profileXml(false)));
  ASSERT_TRUE(profile->isInititalized());
  profile->setDefaultController(profile::Controller(gateway.address(), "127.0.0.1", "Test gateway"));
  profile->setDefaultAuthProfile(profile->authProfiles().value(0));
  profile::KovaProfileManager::sharedManager().addNewDefaultKovaProfile(profile);

  ApplicationAssembly::Options o;
  o.resourceDir = QStringLiteral(KOVA_UI_TEST_RESOURCE_DIR);
  ApplicationAssembly assembly(std::move(o));
  ASSERT_TRUE(assembly.assemble());
  ASSERT_TRUE(assembly.start());
  ApplicationManager *manager = assembly.delegate()->appManager();
  ASSERT_TRUE(waitFor([&] { return manager->initializationState() == kInitFinished; }));
  const QString stored = AppConfigurationInfo::GetOEMImageFilePath();
  QFile::remove(stored);

  manager->downloadAndSaveLogo();
  QAbstractButton *proceed = nullptr;
  ASSERT_TRUE(waitFor([&] { return (proceed = visibleButton(QStringLiteral("Continue"))) != nullptr; }))
      << appLog(tmp);
  EXPECT_FALSE(QFile::exists(stored));
  proceed->click();
  ASSERT_TRUE(waitFor([&] { return QFile::exists(stored) && manager->logoFetchesRunning() == 0; })) << appLog(tmp);
  QFile got(stored);
  ASSERT_TRUE(got.open(QIODevice::ReadOnly));
  EXPECT_EQ(got.readAll(), png);
  assembly.shutdown();
}

// The log bundle's collection names the machine's network (the primary interface's values).
TEST(AssembledStart, TheLogBundleNamesTheNetwork) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  useFolder(tmp);
  Logger::resetForTesting(); // the files of this start, whatever an earlier test opened
  LogHelper::enableLogger();
  set_log_status(1);
  ApplicationAssembly::Options o;
  o.resourceDir = QStringLiteral(KOVA_UI_TEST_RESOURCE_DIR);
  ApplicationAssembly assembly(std::move(o));
  ASSERT_TRUE(assembly.assemble());
  ASSERT_TRUE(assembly.start());
  ApplicationManager *manager = assembly.delegate()->appManager();
  ASSERT_TRUE(waitFor([&] { return manager->initializationState() == kInitFinished; }));
  bool ended = false;
  manager->sendLogs(nullptr, [&](const kova::Error &) { ended = true; }, [&](const QString &) { ended = true; });
  ASSERT_TRUE(waitFor([&] { return ended; }, 60000));
  const QString log = QString::fromStdString(appLog(tmp, 1 << 20));
  const QRegularExpression line(QStringLiteral("Network Info - NetworkInfo: \\{[^}]+\\}"));
  EXPECT_TRUE(line.match(log).hasMatch()) << appLog(tmp);
  set_log_status(0);
  assembly.shutdown();
}

// A loopback TCP port that was free a moment ago; and whether something accepts on one.
uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}
bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Probe pages on loopback for the captive-portal check: "portal.html" lacks the word the check
// looks for, "success.html" has it; under "/slow/" a page comes after 1.5 s, so the trust probe
// (nothing listens on the internal address) has long failed when the check answers.
class ProbePages {
public:
  bool start(const QString &dir) {
    QFile portal(dir + "/portal.html"), ok(dir + "/success.html");
    if (!portal.open(QIODevice::WriteOnly) || !ok.open(QIODevice::WriteOnly)) return false;
    portal.write("<html><body>Welcome to the lobby network. Accept the terms to get online.</body></html>");
    ok.write("<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>");
    portal.close();
    ok.close();
    port_ = freePort();
    if (port_ == 0) return false;
    process_.setWorkingDirectory(dir);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.setStandardErrorFile(QProcess::nullDevice());
    process_.start("python3", {"-c", R"PY(
import http.server, sys, time
class Pages(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        if self.path.startswith("/slow/"):
            time.sleep(1.5)
            self.path = self.path[5:]
        return super().do_GET()
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Pages).serve_forever()
)PY", QString::number(port_)});
    if (!process_.waitForStarted(5000)) return false;
    return waitFor([&] { return accepts(port_); }, 10000);
  }
  ~ProbePages() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  QString url(const char *page) const { return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(page); }

private:
  QProcess process_;
  uint16_t port_ = 0;
};

// Behind a captive portal a profile with automatic login connects once, on the first untrusted
// verdict of a network nobody knew (the portal's verdict then stops it); never again while the
// portal stays, even when detection runs again (here: after a wake); and again once the portal is
// gone. The connects wait at the privacy page, so no provider is started.
TEST(AssembledStart, AutomaticLoginWaitsBehindACaptivePortalUntilDetectionHasSettled) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  useFolder(tmp);
  Logger::resetForTesting();
  LogHelper::enableLogger();
  set_log_status(1);
  ProbePages pages;
  ASSERT_TRUE(pages.start(tmp.path()));
  QSettings defaults(AppConfigurationInfo::GetStandardUserDefaultsPath(), QSettings::IniFormat);
  const auto probeAt = [&](const char *page) {
    defaults.setValue("CaptivePortalDetectionAddress", pages.url(page));
    defaults.setValue("CaptivePortalUserAgent", "kova-test");
    defaults.sync();
  };
  defaults.setValue("DisablePortChecking", true);
  defaults.setValue("InternalHTTPCheckTimeout", "3");
  probeAt("slow/portal.html");

  QByteArray xml = profileXml(false);
  xml.replace("<login>", "<login>\n    <kova_auto_login>TRUE</kova_auto_login>");
  auto profile = std::make_shared<profile::KovaProfile>(profile::KovaProfile::fromConfigData(xml));
  ASSERT_TRUE(profile->isInititalized());
  const QString internal = QStringLiteral("127.0.0.1:%1").arg(freePort());
  profile->setDefaultController(profile::Controller("127.0.0.1", internal, "Loopback"));
  profile->setDefaultAuthProfile(profile->authProfiles().value(0));
  profile::KovaProfileManager::sharedManager().addNewDefaultKovaProfile(profile);

  const auto log = [&] { return QString::fromStdString(appLog(tmp, 1 << 22)); };
  const auto count = [&](const QString &text) { return int(log().count(text)); };
  const QString captive = QStringLiteral("Handling network status - CaptivePortal");
  const QString untrusted = QStringLiteral("Handling network status - Untrusted");
  const QString starts = QStringLiteral("Starting vpn connection");

  ApplicationAssembly::Options o;
  o.resourceDir = QStringLiteral(KOVA_UI_TEST_RESOURCE_DIR);
  ApplicationAssembly assembly(std::move(o));
  ASSERT_TRUE(assembly.assemble());
  ASSERT_TRUE(assembly.start());
  ApplicationManager *manager = assembly.delegate()->appManager();

  // A network nobody knew: untrusted, the automatic login, then the portal's verdict stops it.
  ASSERT_TRUE(waitFor([&] { return count(captive) == 1; })) << appLog(tmp);
  EXPECT_EQ(count(untrusted), 1) << appLog(tmp);
  EXPECT_EQ(count(starts), 1) << appLog(tmp);

  // Detection again on the captive network: it settles on the portal, no untrusted on the way.
  manager->handleExternalEvent(Message::messageWithType(msg::kWorkspaceWake));
  ASSERT_TRUE(waitFor([&] { return count(captive) == 2; })) << appLog(tmp);
  QTest::qWait(500);
  EXPECT_EQ(count(untrusted), 1) << appLog(tmp);
  EXPECT_EQ(count(starts), 1) << appLog(tmp);

  // The user signed in at the portal: the next detection is untrusted, and logs in.
  probeAt("slow/success.html");
  manager->handleExternalEvent(Message::messageWithType(msg::kWorkspaceWake));
  ASSERT_TRUE(waitFor([&] { return count(untrusted) == 2; })) << appLog(tmp);
  EXPECT_TRUE(waitFor([&] { return count(starts) == 2; }, 5000)) << appLog(tmp);
  EXPECT_EQ(count(captive), 2);
  set_log_status(0);
  assembly.shutdown();
}

} // namespace
} // namespace kova::app

int main(int argc, char **argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir shared;
  kova::app::container() = shared.path();
  qputenv("KOVA_SHARED_CONTAINER", shared.path().toUtf8());
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
