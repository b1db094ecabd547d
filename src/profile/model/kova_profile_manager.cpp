/*
 * Turns a property-list file into an ordered list of shared profile objects plus one default, and
 * writes the whole list back on request. Loading reads the file into Qt values, then picks the
 * legacy or the current reader by the presence of a key; a store with content that yields no
 * profile is kept aside, because a later save replaces it. The editing methods work on the same
 * list and default pointer, and replacing a profile means deleting by name first and appending
 * second. Saving names the default by its profile name, which the next load looks up again.
 */
#include "profile/model/kova_profile_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include "profile/model/profile_services.h"
#include "support/log/logger.h"

namespace kova::profile {

namespace {

constexpr std::int32_t kModule = kLogModuleProduct;
constexpr qint64 kMaxStoreFile = 64 * 1024 * 1024;
constexpr int kMaxDepth = 64;

// The returned bytes are a temporary, so callers take constData() inside the log call itself; a
// pointer kept beyond that statement would dangle.
QByteArray u8(const QString &s) { return s.toUtf8(); }

// ---- QVariant <-> property list ----

plist_t toPlist(const QVariant &v, int depth) {
  // The root enters at depth 0, so values down to depth 64 are converted and one at 65 gives null,
  // which its parent leaves out. This bounds the recursion in both directions.
  if (depth > kMaxDepth)
    return nullptr;
  switch (v.typeId()) {
  case QMetaType::QVariantMap: {
    plist_t d = plist_new_dict();
    const QVariantMap m = v.toMap();
    for (auto it = m.constBegin(); it != m.constEnd(); ++it) {
      // An item handed to the dictionary belongs to it, so freeing the root later frees the whole
      // tree. A value that has no property-list form is dropped together with its key.
      if (plist_t item = toPlist(it.value(), depth + 1))
        plist_dict_set_item(d, it.key().toUtf8().constData(), item);
    }
    return d;
  }
  case QMetaType::QVariantList:
  case QMetaType::QStringList: {
    plist_t a = plist_new_array();
    for (const QVariant &e : v.toList()) {
      if (plist_t item = toPlist(e, depth + 1))
        plist_array_append_item(a, item);
    }
    return a;
  }
  case QMetaType::Bool:
    return plist_new_bool(v.toBool() ? 1 : 0);
  case QMetaType::Int:
  case QMetaType::LongLong:
  case QMetaType::UInt:
  case QMetaType::ULongLong:
    // Signed and unsigned integers share one node type. A negative number survives the cast pair:
    // -1 becomes 2^64-1 here, and the cast to qlonglong in fromPlist makes it -1 again.
    return plist_new_uint(static_cast<uint64_t>(v.toLongLong()));
  case QMetaType::Double:
    return plist_new_real(v.toDouble());
  case QMetaType::QByteArray: {
    const QByteArray b = v.toByteArray();
    return plist_new_data(b.constData(), static_cast<uint64_t>(b.size()));
  }
  default:
    // Plain strings arrive here too, along with other types that Qt can express as text; those
    // come back as strings after a reload.
    if (v.canConvert<QString>())
      return plist_new_string(v.toString().toUtf8().constData());
    return nullptr;
  }
}

QVariant fromPlist(plist_t node, int depth) {
  if (!node || depth > kMaxDepth)
    return {};
  switch (plist_get_node_type(node)) {
  case PLIST_DICT: {
    QVariantMap m;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    if (!it)
      return m;
    for (;;) {
      char *key = nullptr;
      plist_t val = nullptr;
      // The key is allocated for the caller and must be freed on each round, while the value still
      // belongs to the dictionary. A null key marks the end of the iteration.
      plist_dict_next_item(node, it, &key, &val);
      if (!key)
        break;
      const QVariant value = fromPlist(val, depth + 1);
      if (value.isValid())
        m.insert(QString::fromUtf8(key), value);
      std::free(key);
    }
    std::free(it);
    return m;
  }
  case PLIST_ARRAY: {
    QVariantList l;
    const uint32_t n = plist_array_get_size(node);
    for (uint32_t i = 0; i < n; ++i) {
      const QVariant value = fromPlist(plist_array_get_item(node, i), depth + 1);
      // Elements of unsupported types are left out, which shifts the later ones: [text, date,
      // number] becomes a list of two with the number at index 1.
      if (value.isValid())
        l.append(value);
    }
    return l;
  }
  case PLIST_STRING: {
    uint64_t len = 0;
    const char *s = plist_get_string_ptr(node, &len);
    return s ? QString::fromUtf8(s, static_cast<qsizetype>(len)) : QString(QLatin1String(""));
  }
  case PLIST_BOOLEAN: {
    uint8_t b = 0;
    plist_get_bool_val(node, &b);
    return b != 0;
  }
  case PLIST_UINT: {
    uint64_t u = 0;
    plist_get_uint_val(node, &u);
    return static_cast<qlonglong>(u);
  }
  case PLIST_REAL: {
    double d = 0;
    plist_get_real_val(node, &d);
    return d;
  }
  case PLIST_DATA: {
    char *data = nullptr;
    uint64_t len = 0;
    plist_get_data_val(node, &data, &len);
    // QByteArray copies the bytes, so the library's buffer can be freed right after.
    QByteArray b(data, static_cast<qsizetype>(len));
    std::free(data);
    return b;
  }
  default:
    return {};
  }
}

// write() may accept less than it was given: if 60 of 100 bytes go out, data moves on by 60 and
// the loop continues with the other 40. A signal that interrupts the call causes a retry, not a
// failure. On false, errno is that of the failed write.
bool writeAll(int fd, const char *data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The format needs exactly one %s, for the description; a null profile is logged as "(null)".
void logStored(const char *fmt, const KovaProfilePtr &p) {
  QVLOG(kLogInfo, kModule, fmt, p ? u8(p->description()).constData() : "(null)");
}

} // namespace

// ---- files ----

std::optional<QVariantMap> KovaProfileManager::readPropertyList(const QString &path) {
  QFile f(path);
  // The size is checked before anything is read into memory. The 64 MiB limit also keeps the
  // length within the uint32_t that the parser takes.
  if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxStoreFile || f.size() <= 0)
    return std::nullopt;
  const QByteArray bytes = f.readAll();
  plist_t root = nullptr;
  plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root)
    return std::nullopt;
  std::optional<QVariantMap> result;
  // A root that is not a dictionary counts as unreadable. The conversion copies everything into Qt
  // values, so the tree can be freed before returning.
  if (plist_get_node_type(root) == PLIST_DICT)
    result = fromPlist(root, 0).toMap();
  plist_free(root);
  return result;
}

bool KovaProfileManager::writePropertyListAtomically(const QString &path, const QVariantMap &dict) {
  return writePropertyListAtomically(path, dict, nullptr);
}

bool KovaProfileManager::writePropertyListAtomically(const QString &path, const QVariantMap &dict, int *error) {
  int err = 0;
  // Callers may pass a null error pointer, so each failing path reports through this helper and
  // returns its false.
  const auto fail = [&](int e) {
    if (error)
      *error = e;
    return false;
  };
  plist_t root = toPlist(dict, 0);
  if (!root)
    return fail(EINVAL);
  char *xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(root, &xml, &len);
  plist_free(root);
  if (!xml)
    return fail(ENOMEM);

  // Temporary file beside the target (mode 0600 from mkstemp), flushed, then renamed over it.
  const QByteArray target = QFile::encodeName(path);
  // mkstemp writes the chosen name over the X characters, hence the modifiable buffer. The
  // temporary file shares the target's folder because rename() cannot cross file systems.
  QByteArray tmpl = target + ".XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    err = errno;
  } else {
    // Cleared so that an older errno is not reported as the cause; if a step fails without setting
    // it, EIO stands in. The fsync comes before the rename, so the target name does not come to
    // point at data that is not yet flushed.
    errno = 0;
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, xml, len) || ::fsync(fd) != 0)
      err = errno ? errno : EIO;
    // The descriptor is closed on failure as well, but a close error is recorded only when no
    // earlier step failed, so the first cause is the one reported.
    if (::close(fd) != 0 && !err)
      err = errno;
    if (!err && ::rename(tmpl.constData(), target.constData()) != 0)
      err = errno;
    // Any error up to and including the rename means the temporary name still exists and the old
    // target is untouched. After a successful rename there is nothing left to remove.
    if (err)
      ::unlink(tmpl.constData());
  }
  plist_to_xml_free(xml);
  if (err)
    return fail(err);
  // Flushing the folder makes the rename itself durable. The new file is already in place by now,
  // so the outcome of this step does not alter the result.
  const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
  const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// ---- life ----

KovaProfileManager &KovaProfileManager::sharedManager() {
  static std::once_flag once;
  static KovaProfileManager *instance = nullptr;
  // Callers racing for the first use wait here until the load has finished, because instance is
  // set only after it. This covers creation alone; later edits take no lock.
  std::call_once(once, [] {
    static KovaProfileManager manager;
    manager.loadProfilesFromConfigStore();
    instance = &manager;
  });
  return *instance;
}

KovaProfileManager::KovaProfileManager() {
  QVLOG(kLogInfo, kModule, "init: initializing kova profile manager");
  QString dir = kova::profile::profileDirectory();
  // Only the leading tilde is replaced: "~/x" becomes the home path followed by "/x".
  if (dir.startsWith(QLatin1Char('~')))
    dir = QDir::homePath() + dir.mid(1);
  if (!QFileInfo::exists(dir)) {
    QDir().mkpath(dir);
    // Owner-only access is set just for a folder created here; an existing folder keeps its
    // permissions. Nothing is loaded by the constructor, so the caller has to do that.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  profilePath_ = dir + QLatin1Char('/') + kStoreFileName;
}

// Takes the path as it stands: no tilde expansion, no folder creation and no loading.
KovaProfileManager::KovaProfileManager(const QString &profilePath) : profilePath_(profilePath) {}

QString KovaProfileManager::profileDirectory() const { return QFileInfo(profilePath_).path(); }

// ---- load ----

bool KovaProfileManager::loadProfilesFromConfigStore() {
  QVLOG(kLogInfo, kModule, "loadProfilesFromConfigStore: loading kova profiles from - %s ",
        u8(profilePath_).constData());
  const QFileInfo file(profilePath_);
  const auto dict = readPropertyList(profilePath_);
  if (!dict) {
    // A missing or zero-length file is the normal first start and leaves nothing worth keeping.
    if (file.exists() && file.size() > 0)
      keepDamagedStore();
    QVLOG(kLogError, kModule, "loadProfilesFromConfigStore: Failed to load profiles. No profile found");
    return false;
  }
  // This key marks the legacy layout, where the whole dictionary describes a single profile
  // instead of holding a list.
  if (dict->contains(QStringLiteral("controller_list"))) {
    if (initializeWithLagecyAttributes(*dict))
      return true;
    keepDamagedStore();
    return false;
  }
  if (initializeWithAttributes(*dict))
    return true;
  // Entries that were there but none of them could be read: the next save would drop them.
  if (!dict->value(QStringLiteral("profiles")).toList().isEmpty())
    keepDamagedStore();
  return false;
}

void KovaProfileManager::keepDamagedStore() {
  // The next save replaces the store; an unreadable one is copied aside first, once: a copy
  // that already holds the same bytes is not made (nor announced) again. One that cannot even
  // be read whole (too large, or not open to us) is moved aside instead.
  QFile src(profilePath_);
  const bool readable = src.open(QIODevice::ReadOnly) && src.size() <= kMaxStoreFile;
  const QByteArray bytes = readable ? src.readAll() : QByteArray();
  src.close();
  QString copy = profilePath_ + QStringLiteral(".damaged");
  // Looks for the first free name: ".damaged", then ".damaged.2", ".damaged.3" and so on. An
  // earlier copy with identical bytes ends the search and is reported as the kept one.
  for (int n = 2; QFileInfo::exists(copy); ++n) {
    QFile old(copy);
    if (readable && old.open(QIODevice::ReadOnly) && old.readAll() == bytes) {
      damagedCopy_ = copy;
      return;
    }
    copy = profilePath_ + QStringLiteral(".damaged.%1").arg(n);
  }
  int err = 0;
  errno = 0;
  const QByteArray name = QFile::encodeName(copy);
  if (!readable) {
    // Renaming needs access to the folder, not to the file's contents, so it also works for a
    // store that cannot be opened.
    if (::rename(QFile::encodeName(profilePath_).constData(), name.constData()) != 0)
      err = errno;
  } else {
    // O_EXCL makes the open fail if the name has been taken since the search above, so an existing
    // copy is not overwritten.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || !writeAll(fd, bytes.constData(), size_t(bytes.size())) || ::fsync(fd) != 0)
      err = errno ? errno : EIO;
    if (fd >= 0 && ::close(fd) != 0 && !err)
      err = errno;
    // An incomplete copy is removed; otherwise it would occupy the name and pass for the kept
    // store. The store itself is still in place in this branch.
    if (err && fd >= 0)
      ::unlink(name.constData());
  }
  if (err) {
    QVLOG(kLogError, kModule,
          "loadProfilesFromConfigStore: the profile store %s cannot be read, and it could not be kept aside: %s",
          u8(profilePath_).constData(), std::strerror(err));
    return;
  }
  damagedCopy_ = copy;
  QVLOG(kLogError, kModule, "loadProfilesFromConfigStore: the profile store %s cannot be read; it is kept as %s",
        u8(profilePath_).constData(), u8(copy).constData());
}

// Collects the profiles in a local list and replaces the members only when at least one could be
// built. With three entries of which the second throws, the list ends up with the first and third,
// in order.
bool KovaProfileManager::initializeWithAttributes(const QVariantMap &store) {
  const QVariantList entries = store.value(QStringLiteral("profiles")).toList();
  QVLOG(kLogInfo, kModule, "initializeWithAttributes: profiles in store - %lld",
        static_cast<long long>(entries.size()));
  if (entries.isEmpty())
    return false;
  QList<KovaProfilePtr> loaded;
  for (qsizetype i = 0; i < entries.size(); ++i) {
    // One bad entry must not cost the others: skip it with an error line.
    try {
      auto p = std::make_shared<KovaProfile>(
          KovaProfile::fromAttributes(entries[i].toMap().value(QStringLiteral("kova_profile")).toMap()));
      loaded.append(p);
    } catch (const KovaProfileException &e) {
      QVLOG(kLogError, kModule, "initializeWithAttributes: skipping stored profile %lld - %s (%s)",
            static_cast<long long>(i), e.what(), u8(e.localizedDescription()).constData());
    } catch (const std::exception &e) {
      QVLOG(kLogError, kModule, "initializeWithAttributes: skipping stored profile %lld - %s",
            static_cast<long long>(i), e.what());
    }
  }
  if (loaded.isEmpty())
    return false;
  mutableKovaProfiles_ = loaded;
  // Drops the default of the previous list, so that the fallback below does not compare against a
  // profile that is no longer held.
  defaultProfileInternal_ = nullptr;
  const QString wanted = store.value(QStringLiteral("default_profile")).toString();
  if (KovaProfilePtr d = getProfileWithName(wanted)) {
    defaultProfileInternal_ = d;
  } else {
    // Reached when no default is stored or its name matches nothing. setDefaultProfile takes the
    // profile out and appends it again, so [A, B, C] becomes [B, C, A] with A as default.
    setDefaultProfile(mutableKovaProfiles_.first());
    logStored("initializeWithAttributes: New default profile - %s", defaultProfileInternal_);
  }
  return true;
}

bool KovaProfileManager::initializeWithLagecyAttributes(const QVariantMap &legacy) {
  QVLOG(kLogInfo, kModule, "initializeWithLagecyAttributes: %s", u8(describeProfileValue(legacy)).constData());
  QVLOG(kLogInfo, kModule, "initializeWithLagecyAttributes: Creating Kova Profile from lagecy attributes");
  try {
    // The members are assigned only after this conversion returns, so an exception leaves the
    // current list alone.
    auto p = std::make_shared<KovaProfile>(KovaProfile::fromLegacyAttributes(legacy));
    mutableKovaProfiles_ = {p};
    defaultProfileInternal_ = p;
  } catch (const std::exception &e) {
    QVLOG(kLogError, kModule, "initializeWithLagecyAttributes: unusable store - %s", e.what());
    return false;
  }
  return true;
}

// Imports one profile from the user defaults. Unlike the two readers above it keeps the existing
// list, replacing only a profile of the same name, and it writes the store at once; the result is
// that of the save.
bool KovaProfileManager::checkAndInitializeWithLegacyConfigData() {
  const auto &defaults = profileServices().userDefaults;
  const QVariant v = defaults ? defaults->value(QStringLiteral("newConfigData")) : QVariant();
  const QByteArray data = v.toByteArray();
  if (data.isEmpty()) {
    QVLOG(kLogError, kModule,
          "checkAndInitializeWithLegacyConfigData: Lagecy config data not avaialble in user defaults");
    return false;
  }
  QVLOG(kLogInfo, kModule, "checkAndInitializeWithLegacyConfigData: config data of %lld bytes",
        static_cast<long long>(data.size()));
  auto p = std::make_shared<KovaProfile>(KovaProfile::fromConfigData(data));
  // This conversion reports failure through the object's own state, so it has to be checked before
  // the profile enters the list.
  if (!p->isInititalized()) {
    QVLOG(kLogError, kModule, "checkAndInitializeWithLegacyConfigData: Failed to initialize Kova Profile. Error - %s",
          u8(p->error().localizedDescription).constData());
    return false;
  }
  setDefaultProfile(p);
  return saveProfilesToConfigStore();
}

// ---- save ----

bool KovaProfileManager::saveProfilesToConfigStore() {
  QVLOG(kLogInfo, kModule, "saveProfilesToConfigStore: saving %lld profiles to %s",
        static_cast<long long>(mutableKovaProfiles_.size()), u8(profilePath_).constData());
  QVariantList profiles;
  // Each profile is wrapped in a map under "kova_profile", the shape that initializeWithAttributes
  // unwraps. A null element is written as an empty map.
  for (const auto &p : mutableKovaProfiles_)
    profiles.append(QVariantMap{{QStringLiteral("kova_profile"), p ? p->toDictionary() : QVariantMap()}});
  QVariantMap root;
  root.insert(QStringLiteral("profiles"), profiles);
  root.insert(QStringLiteral("Version"), QStringLiteral("2.0"));
  root.insert(QStringLiteral("AppVersion"), profileServices().appVersion);
  const QString defaultName = defaultProfileInternal_ ? defaultProfileInternal_->name() : QString();
  if (!defaultName.isEmpty())
    root.insert(QStringLiteral("default_profile"), defaultName);
  else
    QVLOG(kLogError, kModule, "saveProfilesToConfigStore: Default profile not set");
  int err = 0;
  const bool ok = writePropertyListAtomically(profilePath_, root, &err);
  QVLOG(kLogInfo, kModule, "saveProfilesToConfigStore: Save Result - %d ", ok ? 1 : 0);
  // Cleared on each save, so an error from an earlier attempt does not outlive a later success.
  lastSaveError_.clear();
  if (!ok) {
    lastSaveError_ = QStringLiteral("cannot save the profiles in %1: %2")
                         .arg(profileDirectory(), QString::fromLocal8Bit(std::strerror(err)));
    QVLOG(kLogError, kModule, "saveProfilesToConfigStore: %s", u8(lastSaveError_).constData());
  }
  return ok;
}

// ---- editing ----

void KovaProfileManager::setDefaultProfile(KovaProfilePtr profile) {
  // Replaces by name: with [A, B, C], a new profile named B gives [A, C, new B] and becomes the
  // default. The old entry must go first, because addKovaProfile refuses a name already present
  // and the default would then point to a profile outside the list. A null or unnamed profile
  // changes nothing.
  logStored("setDefaultProfile: Setting new default profile - %s ", profile);
  if (!profile) {
    QVLOG(kLogError, kModule, "setDefaultProfile: Failed to set new default profile. Error - NULL profile object");
    return;
  }
  const QString name = profile->name();
  if (name.isEmpty()) {
    QVLOG(kLogError, kModule, "setDefaultProfile: Failed to set new default profile. Error - Empty profile name");
    return;
  }
  if (defaultProfileInternal_ && defaultProfileInternal_->name() == name) {
    QVLOG(kLogInfo, kModule,
          "setDefaultProfile: Default profile with name %s already exists. Updating existing profile",
          u8(name).constData());
    deleteProfileWithName(name);
  } else if (getProfileWithName(name)) {
    QVLOG(kLogInfo, kModule,
          "setDefaultProfile: Profile with name %s already exists in profile list. Updating list and default profile",
          u8(name).constData());
    deleteProfileWithName(name);
  } else {
    QVLOG(kLogInfo, kModule,
          "setDefaultProfile: Adding new default profile %s to the list and setting as default profile",
          u8(name).constData());
  }
  addNewDefaultKovaProfile(profile);
}

bool KovaProfileManager::addKovaProfile(KovaProfilePtr profile) {
  logStored("addKovaProfile: %s", profile);
  if (!profile) {
    QVLOG(kLogError, kModule, "addKovaProfile: Failed to add. Null profile");
    return false;
  }
  const QString name = profile->name();
  if (name.isEmpty()) {
    QVLOG(kLogError, kModule, "addKovaProfile: Failed to add profile. Error - Empty profile name");
    return false;
  }
  // Searches here instead of calling getProfileWithName, which logs a miss as an error; for an
  // addition a miss is the expected case.
  for (const auto &p : mutableKovaProfiles_) {
    if (p && p->name() == name) {
      QVLOG(kLogError, kModule, "addKovaProfile: Profile already exists with name %s ", u8(name).constData());
      return false;
    }
  }
  mutableKovaProfiles_.append(profile);
  return true;
}

// The result of the addition is not looked at, so the caller must pass a named profile whose name
// is free, as setDefaultProfile arranges.
void KovaProfileManager::addNewDefaultKovaProfile(KovaProfilePtr profile) {
  QVLOG(kLogInfo, kModule, "addNewDefaultKovaProfile - Adding new default profile");
  addKovaProfile(profile);
  defaultProfileInternal_ = profile;
}

KovaProfilePtr KovaProfileManager::getProfileWithName(const QString &name) const {
  for (const auto &p : mutableKovaProfiles_)
    if (p && p->name() == name && !name.isNull())
      return p;
  QVLOG(kLogError, kModule, "getProfileWithName - Failed to find kova profile. Name - %s ", u8(name).constData());
  return nullptr;
}

bool KovaProfileManager::deleteProfileWithName(const QString &name) {
  KovaProfilePtr p = getProfileWithName(name);
  if (!p) {
    QVLOG(kLogError, kModule, "deleteProfileWithName: no profile named %s", u8(name).constData());
    return false;
  }
  return deleteProfile(p);
}

bool KovaProfileManager::deleteProfile(KovaProfilePtr profile) {
  if (!profile)
    return false;
  // Compares by content, not by pointer, so each equal entry goes and the argument need not be an
  // element of the list. A non-null profile gives true even if nothing matched.
  mutableKovaProfiles_.removeIf([&](const KovaProfilePtr &p) { return p && p->isEqual(*profile); });
  // No successor is chosen; until one is set, a save leaves "default_profile" out and logs that.
  if (defaultProfileInternal_ && defaultProfileInternal_->isEqual(*profile))
    defaultProfileInternal_ = nullptr;
  QVLOG(kLogInfo, kModule, "deleteProfile: remaining profiles - %lld",
        static_cast<long long>(mutableKovaProfiles_.size()));
  return true;
}

bool KovaProfileManager::deleteAllProfiles() {
  QVLOG(kLogInfo, kModule, "deleteAllProfiles: deleting %lld profiles",
        static_cast<long long>(mutableKovaProfiles_.size()));
  mutableKovaProfiles_.clear();
  // Without this the shared pointer would keep the old default alive and defaultProfile() would
  // still return it.
  defaultProfileInternal_ = nullptr;
  return true;
}

std::optional<QVariantMap> KovaProfileManager::removeRegularyChangingKeysFromProfile(const KovaProfile &profile) {
  // QVariantMap and QVariantList are values: the copy is deep once edited.
  QVariantMap copy = profile.toDictionary();
  QVariantList ike = copy.value(QStringLiteral("ike")).toList();
  for (QVariant &e : ike) {
    // toMap() returns a copy, so the edited map has to be assigned back to the list element.
    QVariantMap m = e.toMap();
    m.remove(QStringLiteral("psk_encrypted"));
    m.remove(QStringLiteral("ak_psk_encrypted"));
    e = m;
  }
  // Added back only if it was there; otherwise a profile without "ike" would gain an empty list
  // and seem to differ from its stored form.
  if (copy.contains(QStringLiteral("ike")))
    copy.insert(QStringLiteral("ike"), ike);
  copy.remove(QStringLiteral("profile_download_time"));
  copy.remove(QStringLiteral("username"));
  return copy;
}

} // namespace kova::profile
