// The saved gateways' archive and list rules, against real files and a real settings file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "profile/model/string_ciphers.h"
#include "profile/savedgateways/saved_gateways.h"

using namespace kova::profile;
using kova::profile::KovaProfile;
using kova::profile::KovaProfilePtr;

namespace {

// Every test works in a temporary folder of its own, which holds both the gateway archive and
// defaults.ini. Calling fresh() a second time stands in for a restart of the program: the new
// store knows only what the earlier one left in the archive and in the shared settings store.
class SavedGatewaysTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    defaults_ = kova::profile::makeFileSettingsStore(dir_.filePath(QStringLiteral("defaults.ini")));
  }

  // Builds a store and loads it at once. Whatever loading should see, such as junk in the archive,
  // a default gateway or a recorded current entry, must therefore be in place before the call. The
  // store gets a raw pointer to defaults_ and a callback that captures the fixture, so it must not
  // outlive the test.
  std::unique_ptr<SavedGateways> fresh() {
    SavedGateways::Options o;
    o.archivePath = archive();
    o.userDefaults = defaults_.get();
    // The callback reads defaultProfile_ when it is called, so a later setDefaultGateway() also
    // reaches a store that already exists. AutomaticEntryRules depends on this.
    o.defaultProfile = [this] { return defaultProfile_; };
    auto s = std::make_unique<SavedGateways>(o);
    s->configureProfilesData();
    return s;
  }

  // Until this is called defaultProfile_ is null, and the stores see no default profile at all.
  void setDefaultGateway(const QString &address) {
    defaultProfile_ = std::make_shared<KovaProfile>();
    defaultProfile_->setDefaultController(kova::profile::Controller(address, QString(), QString()));
  }

  QString archive() const { return dir_.filePath(QStringLiteral("MutltiProfiles.data")); }
  // A file that cannot be opened gives the same empty result as an empty file. Tests that care
  // about the difference check for existence or for non-empty bytes themselves.
  QByteArray archiveBytes() const {
    QFile f(archive());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  static QStringList names(const SavedGateways &s) {
    QStringList out;
    for (const auto &p : s.arrayProfiles())
      out << QStringLiteral("%1=%2#%3").arg(p->strVpnName, p->strVpnAddress).arg(p->vpnId);
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of its settings store before
  // the folder with defaults.ini is removed.
  QTemporaryDir dir_;
  std::shared_ptr<kova::profile::SettingsStore> defaults_;
  KovaProfilePtr defaultProfile_;
};

TEST_F(SavedGatewaysTest, ArchiveKeepsEntriesIdsAndCurrentMarkAcrossStores) {
  QString error;
  {
    auto s = fresh();
    ASSERT_TRUE(s->addProfile(QStringLiteral("gw1.example.net"), QStringLiteral("Office"), &error)) << error.toStdString();
    auto second = s->addProfile(QStringLiteral("10.0.0.1:4443"), QStringLiteral("Lab"), &error);
    ASSERT_TRUE(second);
    // Set before the save, so that the check for false after loading shows the flag does not
    // survive in the archive.
    second->isExpanded = true;
    s->setConnectedProfile(*second);
    ASSERT_TRUE(s->saveEditedProfile(second, &error));
  }
  // This is the address of the second entry, so updateProfileData() finds the default gateway
  // already listed and current. The names are compared before that call and show the list as it
  // was loaded.
  setDefaultGateway(QStringLiteral("10.0.0.1:4443"));
  auto again = fresh();
  EXPECT_EQ(names(*again), (QStringList{"Office=gw1.example.net#1", "Lab=10.0.0.1:4443#2"}));
  for (const auto &p : again->arrayProfiles())
    EXPECT_FALSE(p->isExpanded);
  again->updateProfileData();
  EXPECT_EQ(again->connectedAddressIndex(), 2);
  // The address is not in the file in clear.
  EXPECT_FALSE(archiveBytes().contains("gw1.example.net"));
  // Names stay readable in the archive; the address above does not.
  EXPECT_TRUE(archiveBytes().contains("Office"));
  EXPECT_EQ(QFile::permissions(archive()) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
}

TEST_F(SavedGatewaysTest, IdentifiersAreNeverReused) {
  QString error;
  auto s = fresh();
  for (const char *n : {"a", "b", "c"})
    ASSERT_TRUE(s->addProfile(QStringLiteral("h-%1.example").arg(QLatin1String(n)), QLatin1String(n), &error));
  // Removes the entry with identifier 3, the highest one given out.
  ASSERT_TRUE(s->deleteProfile(s->arrayProfiles().last(), &error));
  // The highest identifier still in the list is 2, so counting from the list would give 3 again.
  // Getting 4 shows that the last number used is remembered apart from the entries.
  EXPECT_EQ(s->addProfile(QStringLiteral("d.example"), QStringLiteral("d"), &error)->vpnId, 4);
  // Also after every entry is gone and in a new store.
  while (!s->arrayProfiles().isEmpty())
    ASSERT_TRUE(s->deleteProfile(s->arrayProfiles().first(), &error));
  // No default gateway is set in this test, so the empty list is not filled by an automatic entry,
  // and the next identifier, 5, can only come from stored state.
  auto again = fresh();
  EXPECT_TRUE(again->arrayProfiles().isEmpty());
  EXPECT_EQ(again->addProfile(QStringLiteral("e.example"), QStringLiteral("e"), &error)->vpnId, 5);
}

TEST_F(SavedGatewaysTest, FailedSaveIsReportedAndChangesNothingOnDisk) {
  SavedGateways::Options o;
  // The parent folder does not exist, so saving cannot create the file. The options are filled in
  // by hand because fresh() uses the writable path.
  o.archivePath = dir_.filePath(QStringLiteral("missing-folder/MutltiProfiles.data"));
  o.userDefaults = defaults_.get();
  SavedGateways s(o);
  s.configureProfilesData();
  QString error;
  EXPECT_FALSE(s.addProfile(QStringLiteral("gw.example"), QStringLiteral("gw"), &error));
  EXPECT_FALSE(error.isEmpty());
  // The entry must also be gone from memory, or the list would show a gateway that the next start
  // does not know.
  EXPECT_TRUE(s.arrayProfiles().isEmpty());
  // The automatic entry does not record itself as current when its save fails.
  setDefaultGateway(QStringLiteral("gw.example"));
  // Only the second store gets a default profile. It tries to add the automatic entry while
  // loading, and that save fails in the same missing folder.
  o.defaultProfile = [this] { return defaultProfile_; };
  SavedGateways automatic(o);
  automatic.configureProfilesData();
  EXPECT_FALSE(defaults_->value(QLatin1String(kConnectedVpnProfileKey)).isValid());
}

TEST_F(SavedGatewaysTest, DamagedArchiveIsReportedAndNotOverwritten) {
  // Three kinds of damage: plain text, a binary property list signature followed by two stray
  // bytes, and well-formed XML whose $top is a string where a keyed archive has a dictionary.
  for (const QByteArray &junk : {QByteArray("not an archive"), QByteArray("bplist00\xff\xff", 10),
                                 QByteArray("<?xml version=\"1.0\"?><plist><dict><key>$top</key><string>x</string></dict></plist>")}) {
    QFile f(archive());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(junk);
    f.close();
    // With a default gateway set, loading and updateProfileData() both have a reason to add an
    // entry. The byte comparison at the end shows that neither they nor addProfile() wrote over
    // the damaged file.
    setDefaultGateway(QStringLiteral("gw.example"));
    auto s = fresh();
    EXPECT_TRUE(s->archiveDamaged());
    EXPECT_TRUE(s->archiveError().contains(QLatin1String("damaged")));
    QString error;
    EXPECT_FALSE(s->addProfile(QStringLiteral("new.example"), QStringLiteral("n"), &error));
    s->updateProfileData();
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(archiveBytes(), junk);
  }
}

// Without a readable string-cipher key the saved gateways are neither read empty nor written
// without their addresses: a clear error, and the file stays as it was.
TEST_F(SavedGatewaysTest, MissingCipherKeyIsAnErrorAndDropsNothing) {
  // The first store adds this gateway by itself and then takes "Second", which makes the two
  // entries counted at the end.
  setDefaultGateway(QStringLiteral("gw.example"));
  {
    auto s = fresh();
    QString error;
    ASSERT_TRUE(s->addProfile(QStringLiteral("second.example"), QStringLiteral("Second"), &error))
        << error.toStdString();
  }
  const QByteArray before = archiveBytes();
  ASSERT_FALSE(before.isEmpty());
  // The environment belongs to the whole process, so the old value is kept here and put back at
  // the end of each round.
  const QByteArray keyFile = qgetenv(kova::profile::kStringCipherKeyEnv);
  const QString missing = dir_.filePath(QStringLiteral("no-such.key"));
  struct Case {
    const char *name;
    bool archiveExists;
  } cases[] = {{"stored gateways", true}, {"first run", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The second round moves the archive aside, so there is nothing to load and the missing key
    // first matters when saving.
    if (!c.archiveExists)
      QFile::rename(archive(), archive() + ".kept");
    qputenv(kova::profile::kStringCipherKeyEnv, missing.toUtf8());
    // The reload must come after the variable is changed and before fresh(), so that the archive
    // is read with the missing key in effect.
    kova::profile::reloadStringCipherKey();
    auto s = fresh();
    QString error;
    EXPECT_FALSE(s->addProfile(QStringLiteral("third.example"), QStringLiteral("Third"), &error));
    EXPECT_TRUE(error.contains(QLatin1String("string-cipher key"))) << error.toStdString();
    // With an archive the failure already shows on loading, and its text names the key path.
    // Without one only the save fails, and it must not leave a new file behind.
    if (c.archiveExists) {
      EXPECT_TRUE(s->archiveDamaged());
      EXPECT_TRUE(s->archiveError().contains(missing)) << s->archiveError().toStdString();
      EXPECT_EQ(archiveBytes(), before);
    } else {
      EXPECT_FALSE(QFile::exists(archive())); // no archive of entries without addresses
      QFile::rename(archive() + ".kept", archive());
    }
    qputenv(kova::profile::kStringCipherKeyEnv, keyFile);
    kova::profile::reloadStringCipherKey();
  }
  // With the key back, every entry reads as it was.
  auto s = fresh();
  EXPECT_FALSE(s->archiveDamaged());
  EXPECT_EQ(s->arrayProfiles().size(), 2);
}

// The second store still sees the same default gateway but finds its address in the archive, so
// the automatic entry is not added twice.
TEST_F(SavedGatewaysTest, FirstRunWithDefaultProfileAddsTheConnectedAutomaticEntry) {
  setDefaultGateway(QStringLiteral("vpn.example.com"));
  auto s = fresh();
  EXPECT_EQ(names(*s), QStringList{"UserController1=vpn.example.com#1"});
  EXPECT_EQ(s->connectedAddressIndex(), 1);
  EXPECT_EQ(s->currentConnectedProfile(), s->arrayProfiles().first());
  EXPECT_EQ(names(*fresh()), QStringList{"UserController1=vpn.example.com#1"});
}

TEST_F(SavedGatewaysTest, AutomaticEntryRules) {
  QString error;
  auto s = fresh();
  ASSERT_TRUE(s->addProfile(QStringLiteral("a.example"), QStringLiteral("UserController1"), &error));
  ASSERT_TRUE(s->addProfile(QStringLiteral("b.example"), QStringLiteral("userController2"), &error));
  // A cleared address already in the list adds nothing; the key is consumed either way.
  defaults_->setValue(QLatin1String(kClearedProfileKey), QStringLiteral("a.example"));
  // The index passed here does not decide the place: the entry added by the same call further down
  // ends up last in the list.
  s->AddProfileAtIndex(1);
  EXPECT_EQ(s->arrayProfiles().size(), 2);
  EXPECT_FALSE(defaults_->value(QLatin1String(kClearedProfileKey)).isValid());
  defaults_->setValue(QLatin1String(kClearedProfileKey), QStringLiteral("c.example"));
  s->AddProfileAtIndex(1);
  // Two names already begin with the prefix, one of them with a small u, so the new entry is
  // number 3. Its identifier is also 3, because the refused address used none up.
  EXPECT_EQ(names(*s).last(), QStringLiteral("UserController3=c.example#3"));
  // A new default profile without a current entry: the prefix is counted without case.
  setDefaultGateway(QStringLiteral("d.example"));
  // Removes the current mark first, so that updateProfileData() has no current entry to keep and
  // takes up the new default gateway.
  s->clearConnectedProfile();
  s->updateProfileData();
  EXPECT_EQ(names(*s).last(), QStringLiteral("UserController4=d.example#4"));
  EXPECT_EQ(s->connectedAddressIndex(), 4);
}

TEST_F(SavedGatewaysTest, EntriesWithoutAddressAreDroppedAndUnknownCurrentMarksNothing) {
  AddressProfileList list;
  // The list is archived directly instead of through addProfile(), which puts an entry with a null
  // address into the file. Only identifier 2 may come back.
  for (const auto &[address, id] : {std::pair{QString(), 1}, std::pair{QStringLiteral("x.example"), 2}}) {
    auto p = std::make_shared<AddressProfile>(address, QStringLiteral("n%1").arg(id));
    p->vpnId = id;
    list << p;
  }
  QFile f(archive());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(archiveAddressProfiles(list));
  f.close();
  AddressProfile stranger(QStringLiteral("y.example"), QStringLiteral("y"));
  stranger.vpnId = 99;
  // The current entry is kept in the settings as an archive of its own, so it can name a gateway,
  // here identifier 99, that the list does not hold.
  defaults_->setValue(QLatin1String(kConnectedVpnProfileKey), archiveAddressProfile(stranger));
  setDefaultGateway(QStringLiteral("x.example"));
  auto s = fresh();
  EXPECT_EQ(names(*s), QStringList{"n2=x.example#2"});
  s->updateProfileData();
  // Zero means that no entry is current. The list also stays at one entry, because the default
  // gateway x.example is already in it.
  EXPECT_EQ(s->connectedAddressIndex(), 0);
  EXPECT_EQ(s->arrayProfiles().size(), 1);
}

} // namespace
