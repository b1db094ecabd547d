// The profile store: a realistic profile saved, read back by an independent reader
// (Python's plistlib) and loaded back equal; ordering of the default; bad entries.
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <sys/stat.h>

#include "profile/model/kova_profile_manager.h"
#include "profile_test_support.h"
#include "support/private_mount.h"

namespace kova::profile::test {
namespace {

// Saves profile lists to a property-list file and loads them back, checking order, default, damage
// handling and failure reports. The round-trip tests fill one manager, save it and load the file
// through a second manager over the same path, so what comes back has gone through the disk. Where
// the file's own layout matters, a Python process reads it instead of the code under test. The
// base fixture installs an in-memory keychain and defaults before a test body runs, and the
// managers of one test share them.
class ProfileStoreTest : public ProfileTest {
protected:
  QString storePath() const { return tmp.path() + QStringLiteral("/virazirezaduv.plist"); }

  // Builds the sample profile and undoes a side effect: the document turns logging on for the
  // whole process, so it is switched off again before the test goes on. An unreadable sample gives
  // empty bytes and an uninitialised profile, which the caller has to check.
  KovaProfilePtr fixtureProfile() {
    auto p = std::make_shared<KovaProfile>(
        KovaProfile::fromConfigData(readSourceFile(QStringLiteral("tests/profile/data/full_profile.xml"))));
    set_log_status(0);
    return p;
  }

  // A small profile that the store accepts again on loading: one gateway, one authentication
  // profile and a login map. Each call makes a new object, so two profiles with the same name can
  // still be told apart by pointer or by gateway.
  static KovaProfilePtr named(const QString &name, const QString &gateway = QStringLiteral("gw")) {
    return std::make_shared<KovaProfile>(QList<Controller>{Controller(gateway, "", "")},
                                         QList<AuthProfile>{AuthProfile("ap", "")},
                                         QVariantMap{{"name", name}, {"login", QVariantMap()}});
  }

  // The file as Python's plistlib reads it, as JSON.
  static QJsonObject readWithPlistlib(const QString &path) {
    QProcess py;
    py.start(QStringLiteral("python3"),
             {QStringLiteral("-c"),
              QStringLiteral("import plistlib,json,sys\n"
                             "with open(sys.argv[1],'rb') as f: d=plistlib.load(f)\n"
                             "print(json.dumps(d))"),
              path});
    // Covers an interpreter that did not start, one still running after 30 seconds and a script
    // that raised. The script also raises on a date or data value, since json.dumps cannot write
    // those, so a store holding one would come back as an empty object.
    if (!py.waitForFinished(30000) || py.exitCode() != 0)
      return {};
    return QJsonDocument::fromJson(py.readAllStandardOutput()).object();
  }

  static QStringList names(KovaProfileManager &m) {
    QStringList n;
    for (const auto &p : m.kovaProfiles())
      n << p->name();
    return n;
  }
};

TEST_F(ProfileStoreTest, RealisticProfileRoundTripsThroughAnIndependentReader) {
  KovaProfilePtr p = fixtureProfile();
  ASSERT_TRUE(p->isInititalized());
  p->setUserName("alice");
  p->setPassword("pa55word");
  p->setConnectOnDemand(true);
  // With two authentication profiles in the document none is selected, so one is chosen here to
  // have a default_auth_profile to check in the file.
  p->setDefaultAuthProfile(p->authProfiles()[1]);

  KovaProfileManager store(storePath());
  store.setDefaultProfile(p);
  store.addKovaProfile(named("Second"));
  ASSERT_TRUE(store.saveProfilesToConfigStore());

  // Private file, no temporary left beside it.
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(storePath()).constData(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries; 0600 leaves reading and writing
  // to the owner and nothing to group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(QDir(tmp.path()).entryList({"virazirezaduv.plist*"}, QDir::Files).size(), 1);

  const QJsonObject root = readWithPlistlib(storePath());
  ASSERT_FALSE(root.isEmpty()) << "plistlib could not read the store";
  EXPECT_EQ(root.value("Version").toString(), "2.0");
  EXPECT_EQ(root.value("AppVersion").toString(), "7.1.0");
  EXPECT_EQ(root.value("default_profile").toString(), "Corp HQ");
  const QJsonArray profiles = root.value("profiles").toArray();
  ASSERT_EQ(profiles.size(), 2);
  const QJsonObject first = profiles[0].toObject().value("kova_profile").toObject();
  EXPECT_EQ(first.value("name").toString(), "Corp HQ");
  EXPECT_EQ(first.value("username").toString(), "alice");
  // The type is checked as well as the value: this flag has to reach the file as a real boolean,
  // not as text like auth_type.
  EXPECT_TRUE(first.value("on_demand_enabled").isBool());
  EXPECT_TRUE(first.value("on_demand_enabled").toBool());
  EXPECT_EQ(first.value("controllers").toArray().size(), 3);
  EXPECT_EQ(first.value("controllers").toArray()[1].toObject().value("description").toString(), "Main 2");
  EXPECT_EQ(first.value("auth_profiles").toArray()[1].toObject().value("auth_type").toString(), "3");
  EXPECT_EQ(first.value("default_auth_profile").toObject().value("name").toString(), "sso");
  EXPECT_EQ(first.value("default_controller").toObject().value("address").toString(), "gw1.example.com");
  EXPECT_EQ(first.value("ike").toArray()[0].toObject().value("psk_encrypted").toString(), "9f8e7d6c5b4a");
  EXPECT_EQ(first.value("ipsec").toArray()[0].toObject().value("transform_sets").toArray().size(), 2);
  EXPECT_EQ(first.value("kova_banner_message").toString(), "Authorised use only & monitored <always>");
  EXPECT_EQ(profiles[1].toObject().value("kova_profile").toObject().value("name").toString(), "Second");
  // The password is only in the keychain, protected.
  QFile raw(storePath());
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  EXPECT_FALSE(raw.readAll().contains("pa55word"));
  // The in-memory keychain keeps account and secret as a pair. For this password the test
  // protection gives aes:70613535776f7264, the prefix and the hex of its UTF-8 bytes.
  EXPECT_EQ(secrets->items.value("ZarvoKova").second, *fakeAesEncrypt("pa55word"));

  KovaProfileManager loaded(storePath());
  ASSERT_TRUE(loaded.loadProfilesFromConfigStore());
  EXPECT_EQ(names(loaded), QStringList({"Corp HQ", "Second"}));
  KovaProfilePtr back = loaded.defaultProfile();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isEqual(*p));
  EXPECT_EQ(back->password(), "pa55word");
  EXPECT_EQ(back->userName(), "alice");
  EXPECT_TRUE(back->connectOnDemand());
  EXPECT_EQ(back->controllers().size(), 3);
  EXPECT_EQ(back->defaultAuthProfile()->name, "sso");
  EXPECT_EQ(back->defaultAuthProfile()->profileType, 3);
  EXPECT_EQ(back->defaultController()->controller_description, "Main");
  QVariantMap before = p->toDictionary(), after = back->toDictionary();
  EXPECT_EQ(before, after);
  for (auto it = before.constBegin(); it != before.constEnd(); ++it)
    EXPECT_EQ(it.value(), after.value(it.key())) << it.key().toStdString();
}

TEST_F(ProfileStoreTest, DefaultOrderingAndDeletes) {
  KovaProfileManager store(storePath());
  store.addKovaProfile(named("A"));
  store.addKovaProfile(named("B"));
  store.addKovaProfile(named("C"));
  EXPECT_FALSE(store.addKovaProfile(named("B")));  // names are unique
  EXPECT_FALSE(store.addKovaProfile(named("")));
  EXPECT_FALSE(store.addKovaProfile(nullptr));
  ASSERT_TRUE(store.saveProfilesToConfigStore()); // no default yet

  // A default that names no stored profile: the first becomes default, at the end.
  KovaProfileManager loaded(storePath());
  ASSERT_TRUE(loaded.loadProfilesFromConfigStore());
  // Saved as A, B, C without a default, the list has its first entry made default and moved to the
  // end: B, C, A.
  EXPECT_EQ(names(loaded), QStringList({"B", "C", "A"}));
  EXPECT_EQ(loaded.defaultProfile()->name(), "A");
  ASSERT_TRUE(loaded.saveProfilesToConfigStore());
  // Now the file names A as default. A default that is found by name stays where it is, as Corp HQ
  // does in the test above, so a second load does not rotate the list again to C, A, B.
  KovaProfileManager again(storePath());
  ASSERT_TRUE(again.loadProfilesFromConfigStore());
  EXPECT_EQ(names(again), QStringList({"B", "C", "A"}));

  // Same name as an existing profile: replaced and moved to the end.
  auto newB = named("B", "gw-new");
  // Traced from B, C, A: the old B goes out, leaving C, A, and the new one is appended, giving C,
  // A, B. Names stay unique this way.
  again.setDefaultProfile(newB);
  EXPECT_EQ(names(again), QStringList({"C", "A", "B"}));
  EXPECT_EQ(again.defaultProfile(), newB);
  EXPECT_EQ(again.getProfileWithName("B")->controllers()[0].address, "gw-new");

  // Deleting the default leaves none; the save then omits default_profile.
  EXPECT_TRUE(again.deleteProfileWithName("B"));
  // Deleting does not promote another profile; that happens on a later load, when the file names
  // no default.
  EXPECT_FALSE(again.defaultProfile());
  EXPECT_FALSE(again.deleteProfileWithName("B"));
  ASSERT_TRUE(again.saveProfilesToConfigStore());
  EXPECT_FALSE(readWithPlistlib(storePath()).contains("default_profile"));

  EXPECT_TRUE(again.deleteAllProfiles());
  ASSERT_TRUE(again.saveProfilesToConfigStore());
  const QJsonObject empty = readWithPlistlib(storePath());
  EXPECT_TRUE(empty.value("profiles").toArray().isEmpty());
  EXPECT_EQ(empty.value("Version").toString(), "2.0");
  EXPECT_EQ(empty.value("AppVersion").toString(), "7.1.0");
  KovaProfileManager none(storePath());
  // The empty store is well formed and carries both version fields, yet loading answers false: the
  // result says whether there are profiles to use, not whether the file was readable.
  EXPECT_FALSE(none.loadProfilesFromConfigStore());
}

TEST_F(ProfileStoreTest, BadEntriesAreSkippedAndBadFilesStartEmpty) {
  const QVariantMap good = named("Good")->toDictionary();
  const QVariantMap noGateways = {{"name", "Broken"}, {"auth_profiles", QVariantList{QVariantMap{{"name", "a"}}}}};
  // Four entries, one of them usable: a profile without gateways, the good one, a kova_profile
  // that is text, and an entry that is no dictionary at all. The default names the first, which is
  // skipped, so the choice falls on Good.
  const QVariantMap store = {
      {"profiles", QVariantList{QVariantMap{{"kova_profile", noGateways}}, QVariantMap{{"kova_profile", good}},
                                QVariantMap{{"kova_profile", QString("not a dictionary")}}, QString("junk")}},
      {"default_profile", "Broken"}};
  ASSERT_TRUE(KovaProfileManager::writePropertyListAtomically(storePath(), store));
  KovaProfileManager m(storePath());
  ASSERT_TRUE(m.loadProfilesFromConfigStore());
  EXPECT_EQ(names(m), QStringList({"Good"}));
  EXPECT_EQ(m.defaultProfile()->name(), "Good");

  for (const QByteArray &bytes : {QByteArray("not a plist"), QByteArray("<plist><array/></plist>"), QByteArray()}) {
    writeFile("virazirezaduv.plist", bytes);
    KovaProfileManager bad(storePath());
    EXPECT_FALSE(bad.loadProfilesFromConfigStore());
    EXPECT_TRUE(bad.kovaProfiles().isEmpty());
  }
  KovaProfileManager missing(tmp.path() + "/nothing-here.plist");
  EXPECT_FALSE(missing.loadProfilesFromConfigStore());
}

// A store that cannot be read is copied aside before anything can overwrite it, once per
// content; a later save then writes the new store and the copy stays as it was.
TEST_F(ProfileStoreTest, UnreadableStoreIsKeptAsideOnce) {
  // Writes a well-formed store whose single entry is unusable and keeps its bytes, so the loop
  // below covers both kinds of damage: markup cut off in the middle, and a readable file from
  // which no profile can be taken.
  const QByteArray junkEntries = [&] {
    KovaProfileManager::writePropertyListAtomically(storePath(), {{"profiles", QVariantList{QString("junk")}}});
    QFile f(storePath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  for (const QByteArray &bytes : {QByteArray("<?xml version=\"1.0\"?><plist><dict><key>profiles"), junkEntries}) {
    SCOPED_TRACE(bytes.left(40).toStdString());
    // The pattern's star also catches the .damaged copies. Left over from the round before, they
    // would take the name this round expects for its first copy.
    for (const QString &f : QDir(tmp.path()).entryList({"virazirezaduv.plist*"}, QDir::Files))
      QFile::remove(tmp.path() + "/" + f);
    writeFile("virazirezaduv.plist", bytes);
    const QString copy = storePath() + ".damaged";
    {
      KovaProfileManager m(storePath());
      EXPECT_FALSE(m.loadProfilesFromConfigStore());
      EXPECT_EQ(m.damagedStoreCopy(), copy);
      QFile c(copy);
      ASSERT_TRUE(c.open(QIODevice::ReadOnly));
      EXPECT_EQ(c.readAll(), bytes);
      EXPECT_EQ(c.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
      m.setDefaultProfile(named("New"));
      ASSERT_TRUE(m.saveProfilesToConfigStore());
    }
    KovaProfileManager reread(storePath());
    ASSERT_TRUE(reread.loadProfilesFromConfigStore());
    EXPECT_EQ(names(reread), QStringList({"New"}));
    EXPECT_TRUE(reread.damagedStoreCopy().isEmpty());

    // The same damaged bytes again: the copy already holds them, no second one.
    writeFile("virazirezaduv.plist", bytes);
    KovaProfileManager again(storePath());
    EXPECT_FALSE(again.loadProfilesFromConfigStore());
    EXPECT_EQ(again.damagedStoreCopy(), copy);
    // Other damaged bytes never replace the first copy.
    writeFile("virazirezaduv.plist", bytes + "x");
    KovaProfileManager other(storePath());
    EXPECT_FALSE(other.loadProfilesFromConfigStore());
    EXPECT_EQ(other.damagedStoreCopy(), storePath() + ".damaged.2");
    QFile first(copy);
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), bytes);
  }
  // Too large to read whole: moved aside as it is, and the next save starts a new store.
  for (const QString &f : QDir(tmp.path()).entryList({"virazirezaduv.plist*"}, QDir::Files))
    QFile::remove(tmp.path() + "/" + f);
  {
    QFile big(storePath());
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // 65 << 20 is 65 * 1048576 = 68157440 bytes. Resizing sets the length without writing data,
    // which keeps the test quick.
    ASSERT_TRUE(big.resize(qint64(65) << 20));  // sparse
  }
  KovaProfileManager big(storePath());
  EXPECT_FALSE(big.loadProfilesFromConfigStore());
  EXPECT_EQ(big.damagedStoreCopy(), storePath() + ".damaged");
  EXPECT_EQ(QFileInfo(storePath() + ".damaged").size(), qint64(65) << 20);
  EXPECT_FALSE(QFileInfo::exists(storePath()));
  QFile::remove(storePath() + ".damaged");

  // A missing, an empty and a valid empty store are not damaged.
  QFile::remove(storePath());
  for (const QString &f : QDir(tmp.path()).entryList({"virazirezaduv.plist*"}, QDir::Files))
    QFile::remove(tmp.path() + "/" + f);
  // One manager goes through a missing, an empty and a freshly saved empty store; loading answers
  // false each time, and yet no copy may appear in the folder.
  KovaProfileManager missing(storePath());
  EXPECT_FALSE(missing.loadProfilesFromConfigStore());
  writeFile("virazirezaduv.plist", QByteArray());
  EXPECT_FALSE(missing.loadProfilesFromConfigStore());
  ASSERT_TRUE(missing.saveProfilesToConfigStore());
  EXPECT_FALSE(missing.loadProfilesFromConfigStore());
  EXPECT_EQ(QDir(tmp.path()).entryList({"*.damaged*"}, QDir::Files), QStringList());
}

// A full or read-only folder: the save answers false with the folder and the cause, and the
// file on disk keeps its old bytes.
TEST_F(ProfileStoreTest, FailedSaveKeepsTheOldStoreAndSaysWhy) {
  for (const kova::test::FailedWrites &c : kova::test::kFailedWrites) {
    SCOPED_TRACE(c.name);
    const std::string folder = (tmp.path() + "/Tarvena").toStdString();
    QDir().mkpath(QString::fromStdString(folder));
    // The body tells its result in text, empty for success, and uses no gtest assertions; rc and
    // out are judged after the call. The folder is made beforehand because the small file system
    // is mounted onto it.
    auto [rc, out] = kova::test::inPrivateMounts([&]() -> std::string {
      if (!kova::test::mountSmallTmpfs(folder, 64))
        return "cannot mount";
      const QString path = QString::fromStdString(folder) + "/virazirezaduv.plist";
      KovaProfileManager m(path);
      m.setDefaultProfile(named("Old"));
      if (!m.saveProfilesToConfigStore())
        return "the first save failed";
      QFile f(path);
      if (!f.open(QIODevice::ReadOnly))
        return "no store";
      const QByteArray before = f.readAll();
      f.close();
      if (!kova::test::failWrites(folder, c))
        return "cannot make the folder read-only";
      // The 8000-character gateway makes the new store far larger than the old one, so the space
      // that was enough for Old need not be enough now.
      m.setDefaultProfile(named("New", QString(8000, 'g')));
      if (m.saveProfilesToConfigStore())
        return "a failed write was reported as saved";
      if (!m.lastSaveError().contains(QString::fromStdString(folder)) || !m.lastSaveError().contains(c.cause))
        return "the error does not name the folder and the cause: " + m.lastSaveError().toStdString();
      if (!f.open(QIODevice::ReadOnly) || f.readAll() != before)
        return "the stored file changed";
      // The dot before the star leaves out the store itself and matches names with a further
      // suffix.
      if (QDir(QString::fromStdString(folder)).entryList({"virazirezaduv.plist.*"}, QDir::Files).size() != 0)
        return "a temporary file was left";
      // The failed save takes nothing back in memory, so the change can be saved again later.
      if (names(m) != QStringList({"Old", "New"}))
        return "the list in memory changed";
      return "";
    });
    if (rc == kova::test::kPrivateMountSkip)
      GTEST_SKIP() << "needs root for a private mount namespace";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
  }
}

TEST_F(ProfileStoreTest, OlderStoreIsTakenOverOnce) {
  const QVariantMap legacy = {
      {"controller_list",
       QVariantMap{{"controller_list", QVariantList{QVariantMap{{"c", QVariantMap{{"address", "g1"}}}}}}}},
      {"UserDefault", QVariantMap{{"UserDefault", "g1"}}}};
  ASSERT_TRUE(KovaProfileManager::writePropertyListAtomically(storePath(), legacy));
  KovaProfileManager m(storePath());
  ASSERT_TRUE(m.loadProfilesFromConfigStore());
  ASSERT_EQ(m.kovaProfiles().size(), 1);
  EXPECT_EQ(m.defaultProfile(), m.kovaProfiles().first());
  // The older data gives a gateway but no full configuration, so the profile is usable for its
  // address but does not count as initialised. Such a profile is written out as an empty
  // dictionary.
  EXPECT_FALSE(m.defaultProfile()->isInititalized());
  EXPECT_EQ(m.defaultProfile()->defaultController()->address, "g1");
  ASSERT_TRUE(m.saveProfilesToConfigStore());
  const QJsonObject saved = readWithPlistlib(storePath());
  ASSERT_EQ(saved.value("profiles").toArray().size(), 1);
  EXPECT_TRUE(saved.value("profiles").toArray()[0].toObject().value("kova_profile").toObject().isEmpty());
  // The empty entry is refused next time; the store starts empty rather than failing.
  KovaProfileManager next(storePath());
  EXPECT_FALSE(next.loadProfilesFromConfigStore());
  EXPECT_TRUE(next.kovaProfiles().isEmpty());
}

TEST_F(ProfileStoreTest, ComparableFormIgnoresPerDownloadValues) {
  const QByteArray xml = readSourceFile(QStringLiteral("tests/profile/data/full_profile.xml"));
  KovaProfile a = KovaProfile::fromConfigData(xml);
  QByteArray other = xml;
  // Changes the encrypted key and the download time, two values that can differ between downloads
  // of one configuration.
  other.replace("9f8e7d6c5b4a", "123456").replace("1765000000.500000", "1766000000.000000");
  KovaProfile b = KovaProfile::fromConfigData(other);
  set_log_status(0);
  a.setUserName("one");
  b.setUserName("two");
  // Guards the next check: if the plain dictionaries were already equal, equal comparable forms
  // would prove nothing.
  ASSERT_NE(a.toDictionary(), b.toDictionary());
  EXPECT_EQ(KovaProfileManager::removeRegularyChangingKeysFromProfile(a),
            KovaProfileManager::removeRegularyChangingKeysFromProfile(b));
  other.replace("<kova_mtu>1400</kova_mtu>", "<kova_mtu>1300</kova_mtu>");
  KovaProfile c = KovaProfile::fromConfigData(other);
  set_log_status(0);
  EXPECT_NE(KovaProfileManager::removeRegularyChangingKeysFromProfile(a),
            KovaProfileManager::removeRegularyChangingKeysFromProfile(c));
}

TEST_F(ProfileStoreTest, DefaultFolderAndLegacyUserDefaults) {
  KovaProfileManager m; // the profile folder of the services, created private
  EXPECT_EQ(m.profilePath(), tmp.path() + "/Tarvena/virazirezaduv.plist");
  EXPECT_TRUE(QFileInfo(tmp.path() + "/Tarvena").isDir());
  EXPECT_EQ(m.profileDirectory(), tmp.path() + "/Tarvena");

  EXPECT_FALSE(m.checkAndInitializeWithLegacyConfigData());
  userDefaults->values["newConfigData"] = readSourceFile(QStringLiteral("tests/profile/data/full_profile.xml"));
  // Builds the profile from the older defaults entry and writes the store file at once, without a
  // separate save; the entry itself is left in place.
  EXPECT_TRUE(m.checkAndInitializeWithLegacyConfigData());
  set_log_status(0);
  EXPECT_EQ(m.defaultProfile()->name(), "Corp HQ");
  EXPECT_TRUE(QFileInfo::exists(m.profilePath()));
  EXPECT_TRUE(userDefaults->values.contains("newConfigData"));
}

TEST_F(ProfileStoreTest, SharedManagerLoadsTheProfileFolderOnce) {
  {
    KovaProfileManager writer; // <services profile folder>/virazirezaduv.plist
    // The store has to be on disk before the first sharedManager call, since the test itself calls
    // no load on it.
    writer.setDefaultProfile(named("Shared"));
    ASSERT_TRUE(writer.saveProfilesToConfigStore());
  }
  KovaProfileManager &m = KovaProfileManager::sharedManager();
  EXPECT_EQ(&m, &KovaProfileManager::sharedManager());
  ASSERT_TRUE(m.defaultProfile());
  EXPECT_EQ(m.defaultProfile()->name(), "Shared");
}

TEST_F(ProfileStoreTest, FileSettingsStorePersists) {
  const QString path = tmp.path() + "/config/Tarvena/MacKova.conf";
  {
    // The inner scope destroys this store before the next one opens the path, so the values below
    // have to come from the file.
    auto s = makeFileSettingsStore(path);
    EXPECT_TRUE(s->setValue("PPK_ID", "abc"));
    EXPECT_TRUE(s->setValue("other", "x"));
    EXPECT_TRUE(s->remove("other"));
    s->sync();
  }
  auto again = makeFileSettingsStore(path);
  EXPECT_EQ(again->value("PPK_ID").toString(), "abc");
  EXPECT_FALSE(again->value("other").isValid());
}

} // namespace
} // namespace kova::profile::test
