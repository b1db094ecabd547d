// With logging fully on, building, saving, loading and copying a profile never puts a
// secret into the log files.
#include <QDirIterator>

#include "profile/model/kova_profile_manager.h"
#include "profile/model/ppk_xml_helper.h"
#include "profile_test_support.h"
#include "support/log/log_writer.h"

namespace kova::profile::test {
namespace {

// Runs a profile with known secrets through building, saving, loading, copying and syncing at
// debug level, then searches the collected log files for those secrets. The logger's state is
// global, so it is reset before the run and again on teardown. The search only means something if
// logging really took place, which is checked first.
class ProfileLogTest : public ProfileTest {
protected:
  void TearDown() override {
    // Logging goes off before the logger is reset and the base fixture is torn down, so neither
    // the teardown nor a later test runs with it on.
    set_log_status(0);
    Logger::resetForTesting();
    ProfileTest::TearDown();
  }
  QByteArray allLogs() const {
    QByteArray all;
    // Searches subfolders too, so the test does not depend on where below the folder the logger
    // puts its files.
    QDirIterator it(tmp.path(), {"*.log"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile f(it.next());
      if (f.open(QIODevice::ReadOnly))
        all += f.readAll();
    }
    return all;
  }
};

TEST_F(ProfileLogTest, SecretsNeverReachTheLog) {
  Logger::resetForTesting();
  set_log_level(kLogDebug);
  set_log_status(1);

  // Has to exist before the profile is built: building imports it, as the identity and value
  // checks below show without a separate parse call.
  writeFile("PPK.xml", "<PPK_PROFILE><PPK_ID>ppk-id</PPK_ID><PPK_VAL>ppk-Secret-Value</PPK_VAL></PPK_PROFILE>");
  auto p = std::make_shared<KovaProfile>(
      KovaProfile::fromConfigData(readSourceFile(QStringLiteral("tests/profile/data/full_profile.xml"))));
  ASSERT_TRUE(p->isInititalized());
  set_log_status(1); // the fixture switches logging on anyway; keep it on whatever it says
  EXPECT_EQ(p->ppkId(), "ppk-id");
  EXPECT_EQ(p->ppkValue(), "ppk-Secret-Value");
  p->setUserName("alice");
  p->setPassword("Pa55-Secret-Word");

  KovaProfileManager store(tmp.path() + "/store.plist");
  store.setDefaultProfile(p);
  ASSERT_TRUE(store.saveProfilesToConfigStore());
  KovaProfileManager loaded(tmp.path() + "/store.plist");
  ASSERT_TRUE(loaded.loadProfilesFromConfigStore());
  loaded.setDefaultProfile(loaded.kovaProfiles().first());
  KovaProfile copy = *loaded.defaultProfile();
  copy.syncWithInternalProfile(*p);
  (void)KovaProfileManager::removeRegularyChangingKeysFromProfile(copy);

  const QByteArray logs = allLogs();
  ASSERT_FALSE(logs.isEmpty()) << "nothing was logged; the check would prove nothing";
  // Shows that the log reaches as far as the save, where the secrets are being handled, and does
  // not just hold some earlier line.
  EXPECT_TRUE(logs.contains("saveProfilesToConfigStore"));
  for (const char *secret : {"Pa55-Secret-Word", "9f8e7d6c5b4a", "0a1b2c3d4e5f", "ppk-Secret-Value"})
    EXPECT_FALSE(logs.contains(secret)) << secret;
}

} // namespace
} // namespace kova::profile::test
