// The saved gateways: the list the saved-gateway screen shows, kept in the archive
// "MutltiProfiles.data" in the per-user application-support folder, and the user-defaults
// keys that tie it to the current connection profile ("connectedVpnProfile",
// "clearedProfile").
//
// Rules kept here rather than in the screen:
//  - identifiers are never reused: a new entry gets one more than the highest identifier
//    this user has ever been given (kept in the user defaults under
//    "lastSavedGatewayId"), the list's last entry or the file's last entry;
//  - a save writes the whole list atomically (mode 0600) and reports a failure;
//  - an archive that cannot be read is reported and left as it is: saves are refused
//    until the file is moved away, so the user's entries are never overwritten.
// Main thread only. The user defaults and the default-profile source are passed in and
// must outlive the object.
#pragma once

#include <QString>
#include <functional>

#include "profile/model/kova_profile_manager.h"
#include "profile/model/profile_services.h"
#include "profile/savedgateways/address_profile.h"

namespace kova::profile {

inline constexpr const char *kSavedGatewaysFileName = "MutltiProfiles.data";
inline constexpr const char *kConnectedVpnProfileKey = "connectedVpnProfile";
inline constexpr const char *kClearedProfileKey = "clearedProfile";
inline constexpr const char *kLastSavedGatewayIdKey = "lastSavedGatewayId";

class SavedGateways {
public:
  struct Options {
    QString archivePath;                                   // empty: defaultArchivePath()
    profile::SettingsStore *userDefaults = nullptr;        // required
    std::function<profile::KovaProfilePtr()> defaultProfile; // unset: no default profile
  };

  explicit SavedGateways(Options options);

  static QString defaultArchivePath();
  const QString &archivePath() const { return options_.archivePath; }

  // Loads the list from the archive (once, when the screen is built). Entries without a
  // usable address are left out; a missing file runs the automatic-entry rule with 1.
  void configureProfilesData();
  // True when the archive exists but could not be read; `archiveError()` says why.
  bool archiveDamaged() const { return archiveDamaged_; }
  QString archiveError() const { return archiveError_; }

  AddressProfileList &arrayProfiles() { return arrayProfiles_; }
  const AddressProfileList &arrayProfiles() const { return arrayProfiles_; }
  // One more than the list position of the current entry; 0 when none is current.
  qint64 connectedAddressIndex() const { return connectedAddressIndex_; }

  // Recomputes the current entry, adding the automatic entry when a default profile
  // exists and no entry is recorded as current.
  void updateProfileData();
  // The automatic-entry rule: the default profile's gateway, or an address left behind
  // by a clearing, becomes a saved entry.
  void AddProfileAtIndex(qint64 n);
  // The screen's refresh: with no default profile and a cleared gateway left behind, the rule
  // runs with n = 1 (the cleared address becomes the current automatic entry). True when it ran.
  bool addClearedGatewayWithoutProfile();
  // Creates, appends and saves "UserController<n>" for `address`. False when the save failed.
  bool addUserControllerProfileForIndex(qint64 n, const QString &address);
  // The list entry "connectedVpnProfile" names (by identifier), or null.
  AddressProfilePtr currentConnectedProfile() const;
  // Records `entry` as the current one (after a successful profile download).
  void setConnectedProfile(const AddressProfile &entry);
  // Forgets the current entry (an onboarding attempt starts).
  void clearConnectedProfile();

  // The add page's save: what the file holds plus a new entry (appended to the list in
  // memory too when the save succeeds). Null with `error` set on failure.
  AddressProfilePtr addProfile(const QString &address, const QString &name, QString *error);
  // Saves the list after `entry` (already in it) was changed in place. The archive stores
  // every entry collapsed.
  bool saveEditedProfile(const AddressProfilePtr &entry, QString *error);
  // Removes `entry` and saves; the current entry is found again by identifier.
  bool deleteProfile(const AddressProfilePtr &entry, QString *error);

  // Writes `list` whole. False with `error` set (the list in memory stays as it is).
  bool save(const AddressProfileList &list, QString *error);

private:
  std::optional<AddressProfileList> readArchive(QString *error) const;
  qint64 nextId(const AddressProfileList &list) const;
  void noteIdGiven(qint64 id);
  void recomputeConnectedIndex();

  Options options_;
  AddressProfileList arrayProfiles_;
  qint64 connectedAddressIndex_ = 0;
  bool archiveDamaged_ = false;
  QString archiveError_;
};

} // namespace kova::profile
