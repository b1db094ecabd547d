// What the profile code needs from the rest of the application, behind small
// interfaces so it can be wired once at start-up (and replaced in tests):
// the keychain, the user defaults, the shared defaults, the AES password cipher
// and the folders it reads and writes.
#pragma once

#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

namespace kova::profile {

// Keychain services of the profile's secrets.
inline constexpr const char *kSavedPasswordService = "ZarvoKova";
// The post-quantum key gets its own item: an item is found by service alone, so
// sharing "ZarvoKova" would overwrite the saved password.
inline constexpr const char *kPpkService = "ZarvoKovaPPK";
inline constexpr const char *kPpkAccount = "PPK_VAL";
inline constexpr const char *kDefaultAccount = "KovaUser";

// Generic-password items by service and account.
class SecretStore {
public:
  enum class ReadStatus { Found, NotFound, Failed };
  struct ReadResult {
    ReadStatus status = ReadStatus::NotFound;
    QString value;
    QString error; // set when status is Failed or NotFound
  };

  virtual ~SecretStore() = default;
  // Adds or replaces the item. False with `error` set on failure.
  virtual bool save(const QString &service, const QString &account, const QString &secret,
                    QString *error) = 0;
  virtual ReadResult read(const QString &service, const QString &account) = 0;
  // True when the item is gone afterwards (also when there was none).
  virtual bool remove(const QString &service, const QString &account, QString *error) = 0;
};

// A flat set of named values that persists (user defaults, shared defaults).
class SettingsStore {
public:
  virtual ~SettingsStore() = default;
  virtual QVariant value(const QString &key) const = 0;
  virtual bool setValue(const QString &key, const QVariant &value) = 0;
  virtual bool remove(const QString &key) = 0;
  // Writes pending changes out now.
  virtual void sync() = 0;
};

// A SettingsStore over one INI file, written through QSettings.
std::shared_ptr<SettingsStore> makeFileSettingsStore(const QString &path);

// Unset members take defaults: no keychain (its operations fail, logged); user defaults
// in $XDG_CONFIG_HOME/Tarvena/MacKova.conf; the application group's shared defaults; the
// support library's AES password protection and preshared-key decryption; the folders
// of AppConfigurationInfo.
struct ProfileServices {
  std::shared_ptr<SecretStore> secrets;         // the keychain wrapper ("ZarvoKova" items)
  std::shared_ptr<SettingsStore> userDefaults;   // "PPK_ID"
  std::shared_ptr<SettingsStore> sharedDefaults; // "LogStatus"
  // AES password protection (text in, hexadecimal out and back) and preshared-key
  // decryption.
  std::function<std::optional<QString>(const QString &)> aesEncrypt;
  std::function<std::optional<QString>(const QString &)> aesDecrypt;
  std::function<std::optional<QString>(const QByteArray &)> aesDecryptBuffer;
  // Empty paths take the defaults below.
  QString profileDirectory;    // folder of the profile store
  QString appSupportDirectory; // folder of the dropped files and the route-monitoring marker
  QString appVersion;          // "AppVersion" of the store
};

// Installs the services (call once at start-up, before the profile code runs).
void installProfileServices(ProfileServices services);
// The installed services with the defaults filled in.
const ProfileServices &profileServices();

// $XDG_DATA_HOME (or ~/.local/share) and that plus "Tarvena".
QString defaultAppSupportDirectory();
QString defaultProfileDirectory();
QString profileDirectory();
QString appSupportDirectory();

} // namespace kova::profile
