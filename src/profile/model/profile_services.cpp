/*
 * Holds the one process-wide set of services that the profile code works with, and supplies a
 * default for nearly every member left unset. A set arrives through installProfileServices, or is
 * made from defaults on the first call of profileServices; both paths go through fillDefaults. The
 * small adapters here turn the support library's settings and cipher calls into the QString-based
 * forms that the set expects. A mutex guards the installation, but readers keep a plain reference
 * to the set after the lock is gone.
 */
#include "profile/model/profile_services.h"

#include <QDir>
#include <QSettings>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <mutex>

#include "support/common/shared_defaults_qt.h"
#include "support/config/app_configuration_info.h"
#include "support/secrets/aes256_crypter.h"
#include "support/secrets/psk_decrypt.h"

namespace kova::profile {

namespace {

// QSettings is reentrant but one object may not be used from several threads at once, so each
// operation takes the mutex first.
class FileSettingsStore final : public SettingsStore {
public:
  explicit FileSettingsStore(const QString &path) : settings_(path, QSettings::IniFormat) {}
  QVariant value(const QString &key) const override {
    std::lock_guard lock(mutex_);
    return settings_.value(key);
  }
  bool setValue(const QString &key, const QVariant &value) override {
    std::lock_guard lock(mutex_);
    settings_.setValue(key, value);
    // QSettings writes later, so true means that no error has been recorded so far, not that the
    // value is on disk; sync() forces the write.
    return settings_.status() == QSettings::NoError;
  }
  bool remove(const QString &key) override {
    std::lock_guard lock(mutex_);
    settings_.remove(key);
    // Removing a key that does not exist also answers true.
    return true;
  }
  void sync() override {
    std::lock_guard lock(mutex_);
    settings_.sync();
  }

private:
  // Mutable because the const value() has to lock it.
  mutable std::mutex mutex_;
  mutable QSettings settings_;
};

// The application group's shared defaults.
class SharedDefaultsStore final : public SettingsStore {
public:
  QVariant value(const QString &key) const override { return kova::support::sharedDefaultsValue(key); }
  bool setValue(const QString &key, const QVariant &value) override {
    return kova::support::setSharedDefaultsValue(key, value);
  }
  bool remove(const QString &key) override { return kova::support::removeSharedDefaultsValue(key); }
  void sync() override {} // every change is written at once
};

std::optional<QString> supportAesEncrypt(const QString &text) {
  const auto r = kova::secrets::aesEncryptedString(text.toStdString());
  return r ? std::optional(QString::fromStdString(*r)) : std::nullopt;
}
std::optional<QString> supportAesDecrypt(const QString &hex) {
  const auto r = kova::secrets::aesDecryptedString(hex.toStdString());
  return r ? std::optional(QString::fromStdString(*r)) : std::nullopt;
}
// The decrypted buffer belongs to this function: it is copied into the result, wiped up to its
// terminator and only then freed, so the clear text does not linger in the heap block.
std::optional<QString> supportAesDecryptBuffer(const QByteArray &hex) {
  char *clear = zarvoAESDecryptBuffer(hex.constData());
  if (!clear)
    return std::nullopt;
  QString result = QString::fromUtf8(clear);
  OPENSSL_cleanse(clear, std::strlen(clear));
  std::free(clear);
  return result;
}

std::mutex g_mutex;
ProfileServices g_services;
bool g_installed = false;

QString xdgDir(const char *var, const char *fallback) {
  const QString v = qEnvironmentVariable(var);
  // A relative path is ignored, as the XDG rules demand: XDG_CONFIG_HOME set to "conf" still gives
  // the .config folder under the home directory.
  if (!v.isEmpty() && QDir::isAbsolutePath(v))
    return v;
  return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallback);
}

// Leaves secrets untouched, so it may stay null. This can run with g_mutex held, so nothing called
// here may use profileServices(), profileDirectory() or appSupportDirectory(): the mutex is not
// recursive and would deadlock.
void fillDefaults(ProfileServices &s) {
  if (s.appSupportDirectory.isEmpty())
    s.appSupportDirectory = defaultAppSupportDirectory();
  if (s.profileDirectory.isEmpty())
    s.profileDirectory = defaultProfileDirectory();
  if (!s.sharedDefaults)
    s.sharedDefaults = std::make_shared<SharedDefaultsStore>();
  if (!s.aesEncrypt)
    s.aesEncrypt = supportAesEncrypt;
  if (!s.aesDecrypt)
    s.aesDecrypt = supportAesDecrypt;
  if (!s.aesDecryptBuffer)
    s.aesDecryptBuffer = supportAesDecryptBuffer;
  if (s.appVersion.isEmpty())
    s.appVersion = QStringLiteral("1.0.0");
  if (!s.userDefaults)
    s.userDefaults = makeFileSettingsStore(xdgDir("XDG_CONFIG_HOME", ".config") +
                                           QStringLiteral("/Tarvena/MacKova.conf"));
}

} // namespace

std::shared_ptr<SettingsStore> makeFileSettingsStore(const QString &path) {
  return std::make_shared<FileSettingsStore>(path);
}

void installProfileServices(ProfileServices services) {
  // Defaults are filled into the local copy before locking, which keeps file and environment
  // access outside the lock.
  fillDefaults(services);
  std::lock_guard lock(g_mutex);
  g_services = std::move(services);
  g_installed = true;
}

// The reference outlives the lock, so a later install would change the set under its readers;
// installation has to be finished before other threads get here.
const ProfileServices &profileServices() {
  std::lock_guard lock(g_mutex);
  if (!g_installed) {
    fillDefaults(g_services);
    g_installed = true;
  }
  return g_services;
}

QString defaultAppSupportDirectory() { return AppConfigurationInfo::GetLibraryDir(); }
QString defaultProfileDirectory() { return AppConfigurationInfo::GetKovaProfileDir(); }
QString profileDirectory() { return profileServices().profileDirectory; }
QString appSupportDirectory() { return profileServices().appSupportDirectory; }

} // namespace kova::profile
