/*
 * Keeps the gateway list in memory in step with its archive file and ties it to three
 * user-defaults values: the current entry, an address left by a clearing and the highest
 * identifier given. configureProfilesData has to run first, because it fills the list and sets the
 * damage flag that save and addProfile check. Every write of the archive goes through save, and
 * the identifier counter is raised only after a save has succeeded. The current entry is stored as
 * an archived copy but matched to the list by vpnId, and connectedAddressIndex_ follows from its
 * position there.
 */
#include "profile/savedgateways/saved_gateways.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <iterator>

#include "profile/model/string_ciphers.h"
#include "support/config/app_configuration_info.h"
#include "support/log/logger.h"

namespace kova::profile {
namespace {

constexpr std::int32_t kModule = kLogModuleProduct;
// 4194304 bytes; a file of exactly this size is still read, one byte more is refused before its
// content is loaded.
constexpr qint64 kMaxArchiveFile = 4 * 1024 * 1024;

QByteArray u8(const QString &s) { return s.toUtf8(); }

// The addresses are stored enciphered: without the string-cipher key nothing can be read or
// written faithfully, so the file is left as it is. Empty when the key can be read.
QString cipherKeyProblem() {
  unsigned char key[24];
  // The key is loaded only to learn whether it can be; the return value 0 means success and the
  // bytes are not used here.
  const bool ok = profile::zarvoLoadStringKey(key) == 0;
  std::fill(std::begin(key), std::end(key), 0);
  if (ok)
    return {};
  const QString path = profile::stringCipherKeyPath();
  return QStringLiteral("The string-cipher key %1 is missing or unreadable: the saved gateways are kept as they are "
                        "but cannot be read or changed.")
      .arg(path.isEmpty() ? QStringLiteral("file") : path);
}

} // namespace

SavedGateways::SavedGateways(Options options) : options_(std::move(options)) {
  if (options_.archivePath.isEmpty())
    options_.archivePath = defaultArchivePath();
}

QString SavedGateways::defaultArchivePath() {
  return AppConfigurationInfo::GetCurrentUserApplicationSupportDirPath() + QLatin1Char('/') +
         QLatin1String(kSavedGatewaysFileName);
}

// A missing file counts as an empty list, so the first entry can be added without one. Null always
// comes with a text in error, which callers pass on or keep.
std::optional<AddressProfileList> SavedGateways::readArchive(QString *error) const {
  QFile f(options_.archivePath);
  if (!f.exists())
    return AddressProfileList{};
  if (!f.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("The saved gateways could not be read: %1").arg(f.errorString());
    return std::nullopt;
  }
  if (f.size() > kMaxArchiveFile) {
    *error = QStringLiteral("The saved-gateway file is too large to be read.");
    return std::nullopt;
  }
  auto list = unarchiveAddressProfiles(f.readAll());
  if (!list)
    *error = QStringLiteral("The saved-gateway file %1 is damaged; it was left as it is.").arg(options_.archivePath);
  return list;
}

void SavedGateways::configureProfilesData() {
  arrayProfiles_.clear();
  archiveDamaged_ = false;
  archiveError_.clear();
  if (QFileInfo::exists(options_.archivePath)) {
    // The key is checked before the file is parsed. Without it the addresses would come back
    // empty, the loop below would drop those entries, and a later save would write the shortened
    // list over the full one.
    QString error = cipherKeyProblem();
    const auto list = error.isEmpty() ? readArchive(&error) : std::nullopt;
    if (!list) {
      // This flag and its text last until the next configureProfilesData, and save refuses to
      // write while it is set.
      archiveDamaged_ = true;
      archiveError_ = error;
      QVLOG(kLogError, kModule, "%s", u8(error).constData());
    } else {
      for (const auto &p : *list)
        if (!p->strVpnAddress.isEmpty())
          arrayProfiles_.append(p);
      QVLOG(kLogInfo, kModule, " GOT Profile Data From File");
    }
  } else {
    QVLOG(kLogInfo, kModule, " NO Path Exists");
    // The list is empty at this point, so an entry made from a cleared address gets the name
    // UserController1.
    AddProfileAtIndex(1);
  }
  for (const auto &p : arrayProfiles_) {
    QVLOG(kLogInfo, kModule, "Profile address and profile Names are %s ,%s", u8(p->strVpnAddress).constData(),
          u8(p->strVpnName).constData());
    p->isExpanded = false;
  }
}

// Takes the maximum of the stored counter, the last identifier in list and all identifiers in
// memory, plus one. With a counter of 7, a last entry of 5 and a memory maximum of 6 the result is
// 8. The counter matters after the highest entry was deleted, when neither list shows that
// identifier any more.
qint64 SavedGateways::nextId(const AddressProfileList &list) const {
  qint64 highest = options_.userDefaults->value(QLatin1String(kLastSavedGatewayIdKey)).toLongLong();
  if (!list.isEmpty())
    highest = std::max(highest, list.last()->vpnId);
  for (const auto &p : arrayProfiles_)
    highest = std::max(highest, p->vpnId);
  return highest + 1;
}

// The counter only rises: with 7 stored, an id of 5 changes nothing and 8 replaces it.
void SavedGateways::noteIdGiven(qint64 id) {
  auto *defaults = options_.userDefaults;
  if (id > defaults->value(QLatin1String(kLastSavedGatewayIdKey)).toLongLong()) {
    defaults->setValue(QLatin1String(kLastSavedGatewayIdKey), id);
    defaults->sync();
  }
}

bool SavedGateways::save(const AddressProfileList &list, QString *error) {
  if (archiveDamaged_) {
    *error = archiveError_;
    return false;
  }
  // Checked again on each save, since the key may have become unreadable after the list was
  // loaded.
  if (const QString problem = cipherKeyProblem(); !problem.isEmpty()) {
    *error = problem;
    QVLOG(kLogError, kModule, "%s", u8(problem).constData());
    return false;
  }
  AddressProfileList stored;
  for (const auto &p : list) {
    // Entries are shared with whoever holds the list, so the collapsed state is set on copies;
    // changing *p would fold rows that are open on the screen.
    auto copy = std::make_shared<AddressProfile>(*p);
    copy->isExpanded = false;
    stored.append(copy);
  }
  const QByteArray bytes = archiveAddressProfiles(stored);
  QSaveFile f(options_.archivePath);
  // An empty archive counts as a failure, so it never replaces the file. Permissions are narrowed
  // before the first byte is written, and the target is replaced only by commit, so an earlier
  // failure leaves the old file intact.
  bool ok = !bytes.isEmpty() && f.open(QIODevice::WriteOnly) &&
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) && f.write(bytes) == bytes.size();
  ok = ok && f.commit();
  if (!ok) {
    f.cancelWriting();
    *error = QStringLiteral("The saved gateways could not be written to %1: %2").arg(options_.archivePath, f.errorString());
    QVLOG(kLogError, kModule, "%s", u8(*error).constData());
  }
  return ok;
}

bool SavedGateways::addUserControllerProfileForIndex(qint64 n, const QString &address) {
  auto entry = std::make_shared<AddressProfile>(address, QStringLiteral("UserController%1").arg(n));
  entry->vpnId = nextId(arrayProfiles_);
  arrayProfiles_.append(entry);
  // The new entry is last, so the list size is its position plus one.
  connectedAddressIndex_ = arrayProfiles_.size();
  QString error;
  if (!save(arrayProfiles_, &error))
    return false;
  noteIdGiven(entry->vpnId);
  QVLOG(kLogInfo, kModule, "Profile info Added to file Sucessfully");
  setConnectedProfile(*entry);
  return true;
}

// A default profile takes precedence: its controller address is used, and the cleared address
// stays stored for a later run. Only without a default profile is the cleared address looked at.
void SavedGateways::AddProfileAtIndex(qint64 n) {
  const profile::KovaProfilePtr connected = options_.defaultProfile ? options_.defaultProfile() : nullptr;
  auto *defaults = options_.userDefaults;
  if (connected) {
    const auto controller = connected->defaultController();
    if (controller && !controller->external_ip().isEmpty())
      addUserControllerProfileForIndex(n, controller->external_ip());
    else
      QVLOG(kLogInfo, kModule, "connectedProfile IP NIL");
    return;
  }
  QVLOG(kLogInfo, kModule, "connectedProfile NIL");
  const QString cleared = defaults->value(QLatin1String(kClearedProfileKey)).toString();
  if (cleared.isEmpty())
    return;
  if (!arrayProfiles_.isEmpty()) {
    // An address already in the list adds no second entry. Otherwise the name follows the list
    // size and n is ignored: three entries give UserController4.
    const bool known = std::any_of(arrayProfiles_.begin(), arrayProfiles_.end(),
                                   [&](const AddressProfilePtr &p) { return p->strVpnAddress == cleared; });
    if (!known)
      addUserControllerProfileForIndex(arrayProfiles_.size() + 1, cleared);
  } else {
    addUserControllerProfileForIndex(n, cleared);
  }
  defaults->remove(QLatin1String(kClearedProfileKey));
  defaults->sync();
}

bool SavedGateways::addClearedGatewayWithoutProfile() {
  // These two tests repeat conditions of AddProfileAtIndex so that the return value can tell
  // whether the rule had anything to work on.
  if (options_.defaultProfile && options_.defaultProfile())
    return false;
  if (options_.userDefaults->value(QLatin1String(kClearedProfileKey)).toString().isEmpty())
    return false;
  QVLOG(kLogInfo, kModule, "self.connectedProfile nil && keyClearedVpnProfile exists");
  AddProfileAtIndex(1);
  return true;
}

AddressProfilePtr SavedGateways::currentConnectedProfile() const {
  const QByteArray data = options_.userDefaults->value(QLatin1String(kConnectedVpnProfileKey)).toByteArray();
  const AddressProfilePtr stored = data.isEmpty() ? nullptr : unarchiveAddressProfile(data);
  if (stored) {
    // The stored copy serves only for its vpnId. The object from the list is returned, because
    // callers compare by pointer and the copy would match nothing.
    for (const auto &p : arrayProfiles_)
      if (p->vpnId == stored->vpnId)
        return p;
  }
  QVLOG(kLogInfo, kModule, "currentConnectedProfile NIL");
  return nullptr;
}

void SavedGateways::setConnectedProfile(const AddressProfile &entry) {
  options_.userDefaults->setValue(QLatin1String(kConnectedVpnProfileKey), archiveAddressProfile(entry));
  options_.userDefaults->sync();
}

void SavedGateways::clearConnectedProfile() {
  options_.userDefaults->remove(QLatin1String(kConnectedVpnProfileKey));
  options_.userDefaults->sync();
}

void SavedGateways::recomputeConnectedIndex() {
  connectedAddressIndex_ = 0;
  const AddressProfilePtr current = currentConnectedProfile();
  // indexOf compares pointers, which works because currentConnectedProfile returns an object from
  // this list. Position 2 gives 3, and no current entry leaves 0.
  if (current)
    connectedAddressIndex_ = arrayProfiles_.indexOf(current) + 1;
}

void SavedGateways::updateProfileData() {
  connectedAddressIndex_ = 0;
  const profile::KovaProfilePtr connected = options_.defaultProfile ? options_.defaultProfile() : nullptr;
  if (!connected)
    return;
  // A recorded entry suppresses the automatic one even when it matches nothing in the list; the
  // index is then 0.
  if (options_.userDefaults->value(QLatin1String(kConnectedVpnProfileKey)).isValid()) {
    recomputeConnectedIndex();
    return;
  }
  // The number for the new name comes from the count of automatic names, ignoring case: two such
  // entries lead to UserController3.
  const qint64 automatic = std::count_if(arrayProfiles_.begin(), arrayProfiles_.end(), [](const AddressProfilePtr &p) {
    return p->strVpnName.startsWith(QLatin1String("UserController"), Qt::CaseInsensitive);
  });
  AddProfileAtIndex(automatic + 1);
}

AddressProfilePtr SavedGateways::addProfile(const QString &address, const QString &name, QString *error) {
  // The new entry is added to what the file holds, not to the list in memory, so unsaved changes
  // in memory are not written along with it.
  auto list = readArchive(error);
  if (!list || archiveDamaged_) {
    if (archiveDamaged_)
      *error = archiveError_;
    return nullptr;
  }
  QVLOG(kLogInfo, kModule, "Create New Profile Object");
  auto entry = std::make_shared<AddressProfile>(address, name);
  entry->vpnId = nextId(*list);
  list->append(entry);
  if (!save(*list, error))
    return nullptr;
  noteIdGiven(entry->vpnId);
  // Appending at the end leaves the positions of the other entries, and so connectedAddressIndex_,
  // unchanged.
  arrayProfiles_.append(entry);
  QVLOG(kLogInfo, kModule, "Saved/Updated New Profile to File Sucessfully ");
  return entry;
}

bool SavedGateways::saveEditedProfile(const AddressProfilePtr &entry, QString *error) {
  // Membership is by pointer: another object with the same identifier would be appended as a
  // further entry.
  if (!arrayProfiles_.contains(entry))
    arrayProfiles_.append(entry);
  QVLOG(kLogInfo, kModule, "UpdateProfile Object");
  if (!save(arrayProfiles_, error))
    return false;
  QVLOG(kLogInfo, kModule, "Saved/Updated New Profile to File Sucessfully ");
  return true;
}

bool SavedGateways::deleteProfile(const AddressProfilePtr &entry, QString *error) {
  const qsizetype at = arrayProfiles_.indexOf(entry);
  if (at < 0) {
    *error = QStringLiteral("The gateway is no longer in the list.");
    return false;
  }
  // The removal is done on a copy of the list, so a failed save leaves the one in memory complete.
  AddressProfileList after = arrayProfiles_;
  after.removeAt(at);
  if (!save(after, error))
    return false;
  arrayProfiles_ = after;
  // Later entries have moved up by one: if the current entry was at position 2 and position 0 is
  // deleted, the index goes from 3 to 2. Deleting the current entry itself gives 0.
  recomputeConnectedIndex();
  return true;
}

} // namespace kova::profile
