// The assembled application started in-process against a private Secret Service (run by
// tests/keychain/run-with-keyring): clearing all profiles deletes the saved smart-card PIN item.
// Beside a private pcscd with the virtual reader as well (tests/piv/run-with-pcscd): the slot
// watcher keeps the PIN while a card leaves a reader that stays, and deletes it once no reader
// is left.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "app/assembly/assembled_app_fixture.h"
#include "assembly/delegate/mac_kova_app_delegate.h"
#include "app/manager/application_manager.h"
#include "piv/card_service.h"
#include "support/keychain/qv_keychain_wrapper.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"

namespace kova::app::test {
namespace {

using AssembledKeyring = AssembledAppTest;

TEST_F(AssembledKeyring, ClearingAllProfilesDeletesTheSavedPin) {
  if (!qEnvironmentVariable("KOVA_VPCD_PORT").isEmpty()) GTEST_SKIP() << "runs beside the keyring alone";
  const QVKeychainWrapper pin(QVKeychainConstants::pinServiceNameKey(), "", QVKeychainConstants::sharedKeychainGroupKey());
  KeychainError error;
  ASSERT_TRUE(pin.savePasswordInKeychain("123456", &error)) << error.description();
  ASSERT_EQ(pin.readPassword().value_or(""), "123456");

  ASSERT_TRUE(startApplication());
  ApplicationManager *manager = this->manager();
  // Another item of the same store is left alone.
  const QVKeychainWrapper other("KovaAssemblyTestOther", "", std::nullopt);
  ASSERT_TRUE(other.savePasswordInKeychain("keep"));

  EXPECT_TRUE(manager->handleClearAllKovaProfiles(false));
  EXPECT_FALSE(pin.readPassword().has_value());
  EXPECT_EQ(other.readPassword().value_or(""), "keep");
  other.deletePassword();
}

TEST_F(AssembledKeyring, TheCardWatcherKeepsThePinWhileTheReaderStaysAndDeletesItWhenNoReaderIsLeft) {
  if (qEnvironmentVariable("KOVA_VPCD_PORT").isEmpty()) GTEST_SKIP() << "needs run-with-pcscd";
  // An earlier run of this test ended the card service.
  ASSERT_TRUE(kova::test::ensureCardService()) << "no card service with the virtual reader";
  logToFreshFiles();
  const QString d = home.path();
  ASSERT_EQ(QProcess::execute("openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                                          d + "/ec.key"}),
            0);
  ASSERT_EQ(QProcess::execute("openssl", {"req", "-x509", "-key", d + "/ec.key", "-out", d + "/ec.crt", "-subj",
                                          "/CN=piv-ec", "-days", "2"}),
            0);
  const QVKeychainWrapper pin(QVKeychainConstants::pinServiceNameKey(), "", QVKeychainConstants::sharedKeychainGroupKey());
  ASSERT_TRUE(pin.savePasswordInKeychain("123456"));

  ASSERT_TRUE(startApplication());

  // A card goes into the virtual reader and out again; the reader stays, and so does the PIN.
  QProcess card;
  card.setProcessChannelMode(QProcess::ForwardedChannels);
  card.start("python3", {qEnvironmentVariable("KOVA_SOURCE_DIR") + "/tests/piv/piv_card.py", "--port",
                         qEnvironmentVariable("KOVA_VPCD_PORT"), "--key", d + "/ec.key", "--cert", d + "/ec.crt"});
  ASSERT_TRUE(card.waitForStarted(5000));
  ASSERT_TRUE(waitFor([&] { return appLog(1 << 20).contains("Smart card inserted"); }, 30000)) << appLog().toStdString();
  card.terminate();
  ASSERT_TRUE(card.waitForFinished(5000));
  ASSERT_TRUE(waitFor([&] { return appLog(1 << 20).contains("Smart card removed"); }, 30000)) << appLog().toStdString();
  waitFor([] { return false; }, 1500);
  EXPECT_EQ(pin.readPassword().value_or(""), "123456");

  // The card service ends, and every reader with it: the PIN goes.
  ASSERT_TRUE(kova::test::endCardService()) << "the card service did not end";
  EXPECT_TRUE(waitFor([&] { return !pin.readPassword().has_value(); }, 30000)) << appLog().toStdString();
  pin.deletePassword();
  set_log_status(0);
}

} // namespace
} // namespace kova::app::test

int main(int argc, char **argv) { return kova::app::test::runAssembledTests(argc, argv); }
