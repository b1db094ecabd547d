// The store of the user's connection profiles: an ordered list with one default,
// kept in "virazirezaduv.plist" (XML property list, written whole and atomically,
// mode 0600) in the profile folder. Editing changes memory only; call
// saveProfilesToConfigStore() to write. Serves one thread (the main thread).
#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <optional>

#include "profile/model/kova_profile.h"

namespace kova::profile {

using KovaProfilePtr = std::shared_ptr<KovaProfile>;

class KovaProfileManager {
public:
  static inline const QString kStoreFileName = QStringLiteral("virazirezaduv.plist");

  // The process's store, loaded on first use.
  static KovaProfileManager &sharedManager();

  // A store in the profile folder of the profile services (created when missing).
  KovaProfileManager();
  // A store kept in the given file.
  explicit KovaProfileManager(const QString &profilePath);

  bool loadProfilesFromConfigStore();
  bool initializeWithAttributes(const QVariantMap &store);
  bool initializeWithLagecyAttributes(const QVariantMap &legacy);
  bool checkAndInitializeWithLegacyConfigData();
  // False when the store could not be written (the file on disk is then unchanged, and
  // lastSaveError() names the folder and the cause).
  bool saveProfilesToConfigStore();
  QString lastSaveError() const { return lastSaveError_; }
  // Where a store file that could not be read was copied at the last load; empty when it could.
  QString damagedStoreCopy() const { return damagedCopy_; }

  KovaProfilePtr defaultProfile() const { return defaultProfileInternal_; }
  void setDefaultProfile(KovaProfilePtr profile);
  // Appends; a null, unnamed or already present name is refused (false).
  bool addKovaProfile(KovaProfilePtr profile);
  void addNewDefaultKovaProfile(KovaProfilePtr profile);
  KovaProfilePtr getProfileWithName(const QString &name) const;
  bool deleteProfileWithName(const QString &name);
  bool deleteProfile(KovaProfilePtr profile);
  bool deleteAllProfiles();
  // The live list.
  QList<KovaProfilePtr> &kovaProfiles() { return mutableKovaProfiles_; }
  const QString &profilePath() const { return profilePath_; }
  QString profileDirectory() const;

  // The stored form without the values that change on every download (preshared keys,
  // download time, user name), for telling whether a refreshed profile really changed.
  static std::optional<QVariantMap> removeRegularyChangingKeysFromProfile(const KovaProfile &profile);

  // Property-list file helpers (XML or binary in, XML out).
  static std::optional<QVariantMap> readPropertyList(const QString &path);
  static bool writePropertyListAtomically(const QString &path, const QVariantMap &dict);
  // As above; on failure `error` gets the errno of the step that failed.
  static bool writePropertyListAtomically(const QString &path, const QVariantMap &dict, int *error);

private:
  void keepDamagedStore();

  QList<KovaProfilePtr> mutableKovaProfiles_;
  QString lastSaveError_;
  QString damagedCopy_;
  QString profilePath_;
  KovaProfilePtr defaultProfileInternal_;
};

// Profiles are handed around by shared pointer and taken by value, so passing an
// element of the live list stays valid while the list changes.

} // namespace kova::profile
