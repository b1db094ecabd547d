// The assembled application started in-process, as MacKova starts it (the real assembly, window
// and services, offscreen): a locked-down profile disables the window's saved-gateway button,
// any other leaves it usable.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <QAbstractButton>
#include <QDir>
#include <QRegularExpression>

#include "app/assembly/application_assembly.h"
#include "gateway/test_gateway.h"
#include "profile/gateway/url_session_manager.h"
#include "support/config/app_configuration_info.h"
#include "app/delegate/mac_kova_app_delegate.h"
#include "app/diagnostics/log_helper.h"
#include "app/manager/application_manager.h"
#include "profile/model/kova_profile_manager.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"
#include "ui/window/main_window_controller.h"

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

// The launch's window comes up under the tray icon when the icon is first placed, even if it
// was hidden meanwhile; a later placement leaves a hidden window hidden. (Offscreen there is no
// tray icon: the placement is what the tray watch runs once the icon has a place.)
TEST(AssembledStart, TheLaunchsFirstPlacementUnderTheTrayShowsTheWindowOnce) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  useFolder(tmp);
  ApplicationAssembly::Options o;
  o.resourceDir = QStringLiteral(KOVA_UI_TEST_RESOURCE_DIR);
  ApplicationAssembly assembly(std::move(o));
  ASSERT_TRUE(assembly.assemble());
  ASSERT_TRUE(assembly.start());
  MacKovaAppDelegate *delegate = assembly.delegate();
  ApplicationManager *manager = delegate->appManager();
  ASSERT_TRUE(waitFor([&] { return manager->initializationState() == kInitFinished; }));
  auto *navigator = dynamic_cast<ui::MainWindowController *>(manager->uiNavigator());
  ASSERT_NE(navigator, nullptr);
  QWidget *window = navigator->window();
  ASSERT_TRUE(waitFor([&] { return window->isVisible(); })) << "the start shows the window";
  EXPECT_TRUE(delegate->isFirstAppLaunch) << "no placement under a tray icon yet";

  manager->hideApplicationWindow();
  ASSERT_TRUE(waitFor([&] { return !window->isVisible(); }));
  navigator->positionMainWindow(window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(delegate->isFirstAppLaunch);

  manager->hideApplicationWindow();
  ASSERT_TRUE(waitFor([&] { return !window->isVisible(); }));
  navigator->positionMainWindow(window);
  EXPECT_FALSE(window->isVisible());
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
