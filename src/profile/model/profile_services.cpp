#include "profile/model/profile_services.h"

#include <QDir>
#include <QSettings>
#include <mutex>

namespace kova::profile {

namespace {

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
    return settings_.status() == QSettings::NoError;
  }
  bool remove(const QString &key) override {
    std::lock_guard lock(mutex_);
    settings_.remove(key);
    return true;
  }
  void sync() override {
    std::lock_guard lock(mutex_);
    settings_.sync();
  }

private:
  mutable std::mutex mutex_;
  mutable QSettings settings_;
};

std::mutex g_mutex;
ProfileServices g_services;
bool g_installed = false;

QString xdgDir(const char *var, const char *fallback) {
  const QString v = qEnvironmentVariable(var);
  if (!v.isEmpty() && QDir::isAbsolutePath(v))
    return v;
  return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallback);
}

void fillDefaults(ProfileServices &s) {
  if (s.appSupportDirectory.isEmpty())
    s.appSupportDirectory = defaultAppSupportDirectory();
  if (s.profileDirectory.isEmpty())
    s.profileDirectory = defaultProfileDirectory();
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
  fillDefaults(services);
  std::lock_guard lock(g_mutex);
  g_services = std::move(services);
  g_installed = true;
}

const ProfileServices &profileServices() {
  std::lock_guard lock(g_mutex);
  if (!g_installed) {
    fillDefaults(g_services);
    g_installed = true;
  }
  return g_services;
}

QString defaultAppSupportDirectory() { return xdgDir("XDG_DATA_HOME", ".local/share"); }
QString defaultProfileDirectory() { return defaultAppSupportDirectory() + QStringLiteral("/Tarvena"); }
QString profileDirectory() { return profileServices().profileDirectory; }
QString appSupportDirectory() { return profileServices().appSupportDirectory; }

} // namespace kova::profile
