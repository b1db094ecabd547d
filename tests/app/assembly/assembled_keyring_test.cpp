// The assembled application started in-process against a private Secret Service (run by
// tests/keychain/run-with-keyring): clearing all profiles deletes the saved smart-card PIN item.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

#include "app/assembly/application_assembly.h"
#include "app/delegate/mac_kova_app_delegate.h"
#include "app/manager/application_manager.h"
#include "support/keychain/qv_keychain_wrapper.h"
#include "support/log/logger.h"

namespace kova::app {
namespace {

template <typename F> bool waitFor(F done, int ms = 20000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    QTest::qWait(20);
  }
  return done();
}

TEST(AssembledKeyring, ClearingAllProfilesDeletesTheSavedPin) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  qputenv("XDG_DATA_HOME", tmp.path().toUtf8() + "/data");
  qputenv("XDG_CONFIG_HOME", tmp.path().toUtf8() + "/config");
  qputenv("KOVA_SHARED_CONTAINER", tmp.path().toUtf8() + "/container");
  set_log_status(0);
  const QVKeychainWrapper pin(QVKeychainConstants::pinServiceNameKey(), "", QVKeychainConstants::sharedKeychainGroupKey());
  KeychainError error;
  ASSERT_TRUE(pin.savePasswordInKeychain("123456", &error)) << error.description();
  ASSERT_EQ(pin.readPassword().value_or(""), "123456");

  ApplicationAssembly::Options o;
  o.resourceDir = QStringLiteral(KOVA_UI_TEST_RESOURCE_DIR);
  ApplicationAssembly assembly(std::move(o));
  ASSERT_TRUE(assembly.assemble());
  ASSERT_TRUE(assembly.start());
  ApplicationManager *manager = assembly.delegate()->appManager();
  ASSERT_TRUE(waitFor([&] { return manager->initializationState() == kInitFinished; }));
  // Another item of the same store is left alone.
  const QVKeychainWrapper other("KovaAssemblyTestOther", "", std::nullopt);
  ASSERT_TRUE(other.savePasswordInKeychain("keep"));

  EXPECT_TRUE(manager->handleClearAllKovaProfiles(false));
  EXPECT_FALSE(pin.readPassword().has_value());
  EXPECT_EQ(other.readPassword().value_or(""), "keep");
  other.deletePassword();
  assembly.shutdown();
}

} // namespace
} // namespace kova::app

int main(int argc, char **argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
