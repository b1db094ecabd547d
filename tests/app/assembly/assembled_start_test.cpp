// The assembled application started in-process, as MacKova starts it (the real assembly, window
// and services, offscreen): a locked-down profile disables the window's saved-gateway button,
// any other leaves it usable.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include "app/assembly/application_assembly.h"
#include "app/delegate/mac_kova_app_delegate.h"
#include "app/manager/application_manager.h"
#include "profile/model/kova_profile_manager.h"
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

TEST(AssembledStart, ALockedDownProfileDisablesTheSavedGatewayButton) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  qputenv("HOME", tmp.path().toUtf8());
  qputenv("XDG_DATA_HOME", tmp.path().toUtf8() + "/data");
  qputenv("XDG_CONFIG_HOME", tmp.path().toUtf8() + "/config");
  qputenv("XDG_CACHE_HOME", tmp.path().toUtf8() + "/cache");
  qputenv("KOVA_SHARED_CONTAINER", tmp.path().toUtf8() + "/container");
  set_log_status(0);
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

} // namespace
} // namespace kova::app

int main(int argc, char **argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
