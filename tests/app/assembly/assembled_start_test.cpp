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

#include "app/assembly/assembled_app_fixture.h"
#include "gateway/test_gateway.h"
#include "profile/gateway/url_session_manager.h"
#include "support/config/app_configuration_info.h"
#include "app/delegate/mac_kova_app_delegate.h"
#include "app/diagnostics/log_helper.h"
#include "app/manager/application_manager.h"
#include "profile/model/kova_profile_manager.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"

namespace kova::app::test {
namespace {

QWidget *namedWidget(const QString &objectName) {
  for (QWidget *w : QApplication::allWidgets())
    if (w->objectName() == objectName) return w;
  return nullptr;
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

QAbstractButton *visibleButton(const QString &text) {
  for (QWidget *w : QApplication::allWidgets()) {
    auto *b = qobject_cast<QAbstractButton *>(w);
    if (b && b->isVisible() && b->isEnabled() && b->text() == text) return b;
  }
  return nullptr;
}

using AssembledStart = AssembledAppTest;

TEST_F(AssembledStart, ALockedDownProfileDisablesTheSavedGatewayButton) {
  for (bool lockdown : {true, false}) {
    SCOPED_TRACE(lockdown ? "locked down" : "not locked down");
    auto &store = profile::KovaProfileManager::sharedManager();
    auto profile = std::make_shared<profile::KovaProfile>(profile::KovaProfile::fromConfigData(profileXml(lockdown)));
    ASSERT_TRUE(profile->isInititalized());
    ASSERT_EQ(profile->lockdownAllSettings(), lockdown);
    profile->setDefaultController(profile->controllers().value(0));
    profile->setDefaultAuthProfile(profile->authProfiles().value(0));
    store.addNewDefaultKovaProfile(profile);

    ASSERT_TRUE(startApplication());
    ApplicationManager *manager = this->manager();
    // The services have loaded and the VPN service has taken the default profile.
    ASSERT_TRUE(waitFor([&] {
      const auto current = manager->appState()->currentConnectionProfile();
      return current && current->name() == profile->name();
    }));
    manager->updateApplicationUI();
    QWidget *button = namedWidget(QStringLiteral("multiProfileMenuButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->isEnabled(), !lockdown);
    stopApplication();
  }
}

// A logo download from a gateway whose certificate is not trusted shows the server-certificate
// dialog on the connection screen; Continue accepts the certificate and downloads the logo.
TEST_F(AssembledStart, AnUntrustedLogoDownloadAsksAndContinueDownloadsIt) {
  if (!kova::test::TestPki::instance().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
  const QTemporaryDir &tmp = home;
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

  ASSERT_TRUE(startApplication());
  ApplicationManager *manager = this->manager();
  const QString stored = AppConfigurationInfo::GetOEMImageFilePath();
  QFile::remove(stored);

  manager->downloadAndSaveLogo();
  QAbstractButton *proceed = nullptr;
  ASSERT_TRUE(waitFor([&] { return (proceed = visibleButton(QStringLiteral("Continue"))) != nullptr; }))
      << appLog().toStdString();
  EXPECT_FALSE(QFile::exists(stored));
  proceed->click();
  ASSERT_TRUE(waitFor([&] { return QFile::exists(stored) && manager->logoFetchesRunning() == 0; })) << appLog().toStdString();
  QFile got(stored);
  ASSERT_TRUE(got.open(QIODevice::ReadOnly));
  EXPECT_EQ(got.readAll(), png);
}

// The log bundle's collection names the machine's network (the primary interface's values).
TEST_F(AssembledStart, TheLogBundleNamesTheNetwork) {
  Logger::resetForTesting(); // the files of this start, whatever an earlier test opened
  LogHelper::enableLogger();
  set_log_status(1);
  ASSERT_TRUE(startApplication());
  ApplicationManager *manager = this->manager();
  bool ended = false;
  manager->sendLogs(nullptr, [&](const kova::Error &) { ended = true; }, [&](const QString &) { ended = true; });
  ASSERT_TRUE(waitFor([&] { return ended; }, 60000));
  const QString log = appLog(1 << 20);
  const QRegularExpression line(QStringLiteral("Network Info - NetworkInfo: \\{[^}]+\\}"));
  EXPECT_TRUE(line.match(log).hasMatch()) << appLog().toStdString();
  set_log_status(0);
}

} // namespace
} // namespace kova::app::test

int main(int argc, char **argv) { return kova::app::test::runAssembledTests(argc, argv); }
