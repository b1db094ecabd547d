/*
 * Supplies the application's names, versions and the folders and files it uses. Most paths are
 * built in layers: an environment override or a default gives a base folder, and other methods
 * append to it, so changing a base moves everything below it. Overrides are read through one
 * helper that accepts absolute paths only. Two methods do more than compute a text: the temporary
 * folder is created on first use and remembered for the process, and the captive portal address is
 * written back to the user's settings.
 */
#include "support/config/app_configuration_info.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "platform/core/app_group.h"
#include "platform/core/status_mailbox.h"
#include "support/common/qv_common_utils.h"
#include "support/log/logger.h"

namespace {

std::atomic<int> g_buildYear{0};

// Nothing of the environment counts for a process in secure mode (file capabilities).
QString env(const char *name) {
  const char *v = secure_getenv(name);
  // A relative value is treated as unset, because it would resolve against whatever the working
  // directory happens to be.
  return (v != nullptr && v[0] == '/') ? QString::fromLocal8Bit(v) : QString();
}

QString xdg(const char *name, const char *fallbackUnderHome) {
  QString v = env(name);
  if (!v.isEmpty()) {
    return QDir::cleanPath(v);
  }
  return AppConfigurationInfo::GetCurrentUserHomeDir() + "/" + fallbackUnderHome;
}

QString exeDir() {
  char buf[4096];
  // readlink adds no terminator, so one byte is held back for the zero written below.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    return QString();
  }
  buf[n] = '\0';
  return QFileInfo(QString::fromLocal8Bit(buf)).absolutePath();
}

} // namespace

QString AppConfigurationInfo::GetProductName() { return QStringLiteral("Tarvena"); }
QString AppConfigurationInfo::GetAppVersion() { return QStringLiteral(KOVA_VERSION_TEXT); }
QString AppConfigurationInfo::GetVPNPluginVersion() { return QStringLiteral("1.0.0"); }
QString AppConfigurationInfo::GetVPNServiceName() { return QStringLiteral("VPNServiceDaemon"); }
QString AppConfigurationInfo::GetOEMShortName() { return QStringLiteral("Zarvo"); }
QString AppConfigurationInfo::GetOEMFullName() { return QStringLiteral("Ostrel Zarvo Networking"); }

QString AppConfigurationInfo::GetKovaPasteboardIdentifier() {
  return QString::fromLatin1(kova::platform::kStatusMailboxName);
}

void AppConfigurationInfo::setBuildYear(int year) { g_buildYear = year; }

QString AppConfigurationInfo::GetCopyrightInfo() {
  QString year = QString::asprintf("%d", g_buildYear.load());
  // Zero means that setBuildYear has not been called with a real year; the current year then
  // stands in.
  if (year == QLatin1String("0")) {
    year = QString::asprintf("%ld", static_cast<long>(QDate::currentDate().year()));
  }
  return QStringLiteral("Copyright \u00a9 %1 %2. All rights reserved.\nKova is a trademark of %2.")
      .arg(year, GetOEMFullName());
}

// Returns the installation prefix, not the program's own folder: callers append "/bin/..." or
// "/share/...". A program at /usr/bin/app gives /usr/bin, and cleaning "/usr/bin/.." leaves /usr.
// Without a readable link the result is /usr as well.
QString AppConfigurationInfo::GetExecutablePath() {
  QString prefix = env("KOVA_PREFIX");
  if (!prefix.isEmpty()) {
    return QDir::cleanPath(prefix);
  }
  QString dir = exeDir();
  return dir.isEmpty() ? QStringLiteral("/usr") : QDir::cleanPath(dir + "/..");
}

QString AppConfigurationInfo::GetServiceLog4cxxConfigurationXMLPath() {
  return GetExecutablePath() + "/share/kova/kova_service_log.xml";
}

QString AppConfigurationInfo::GetSystemDiagnosticReportsDir() { return QStringLiteral("/var/crash"); }

QString AppConfigurationInfo::GetSystemConfigurationDir() {
  QString over = env("KOVA_SYSCONFDIR");
  return over.isEmpty() ? "/etc/" + GetProductName() : QDir::cleanPath(over);
}

QString AppConfigurationInfo::GetTempDir() {
  // One private folder per process: never a fixed, guessable name in a shared /tmp.
  static std::mutex mutex;
  // Holds the finished path and is set only after both folders exist, so a failed attempt is tried
  // again on the next call. Guarded by the mutex, which also keeps two threads from making a
  // folder each.
  static QString made;
  std::lock_guard lock(mutex);
  // The folder may have been removed while the process runs; a new one is then made under a
  // different name.
  if (!made.isEmpty() && QFileInfo(made).isDir()) {
    return made;
  }
  // The first candidate that is an existing folder wins: the session's runtime folder, then
  // TMPDIR, then /tmp.
  QString base = env("XDG_RUNTIME_DIR");
  if (base.isEmpty() || !QFileInfo(base).isDir()) {
    base = env("TMPDIR");
  }
  if (base.isEmpty() || !QFileInfo(base).isDir()) {
    base = QStringLiteral("/tmp");
  }
  QByteArray tmpl = QFile::encodeName(base + "/kova-XXXXXX");
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and tmpl holds
  // the real name afterwards. The folder is created with access for its owner only.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return QString();
  }
  QString path = QFile::decodeName(tmpl) + "/" + GetProductName();
  if (!kova::platform::makeDirectories(QFile::encodeName(path).toStdString(), 0700)) {
    return QString();
  }
  made = path;
  return made;
}

QString AppConfigurationInfo::GetLogTarFilePath() { return GetTempDir(); }
QString AppConfigurationInfo::GetMacKovaLogTarFilePath() { return GetTempDir() + "/mackovalogs.tar"; }
QString AppConfigurationInfo::GetNetdKovaLogTarFilePath() { return GetTempDir() + "/netdkovalogs.tar"; }
// Ends in a wildcard, so this is a pattern to match and not the path of one file.
QString AppConfigurationInfo::GetMobilityInfoLogTarFilePath() { return GetTempDir() + "/mobility-info*"; }

QString AppConfigurationInfo::GetDocumentDir() { return xdg("XDG_DOCUMENTS_DIR", "Documents"); }

QString AppConfigurationInfo::GetLibraryDir() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::optional<QString> AppConfigurationInfo::GetLogDir() {
  // Log component 0 writes below the user's data folder; the others use the shared log folder, the
  // only branch that can give no value.
  if (get_log_component() == 0) {
    return GetLibraryDir() + "/Logs/" + GetProductName();
  }
  return QVCommonUtils::appGroupContainerURLForLogs();
}

QString AppConfigurationInfo::GetSystemLogDir() { return "/var/log/" + GetProductName(); }

std::optional<QString> AppConfigurationInfo::GetCurrentUserName() {
  std::optional<QString> user = QVCommonUtils::currentLoggedInUserName();
  if (!user) {
    QVPrintLogMsgA(kLogDebug, kLogModuleProduct, __FILE__, "+[AppConfigurationInfo GetCurrentUserName]", __LINE__,
                   "loggedInUser is nil");
    return std::nullopt;
  }
  // This name yields an empty text, whereas an unknown user yields no value; callers can tell the
  // two apart.
  if (*user == QLatin1String("loginwindow")) {
    QVPrintLogMsgA(kLogDebug, kLogModuleProduct, __FILE__, "+[AppConfigurationInfo GetCurrentUserName]", __LINE__,
                   "loggedInUser is loginwindow");
    return QString();
  }
  return user;
}

QString AppConfigurationInfo::GetCurrentUserHomeDir() {
  auto home = kova::platform::homeDirectory();
  return home ? QDir::cleanPath(QString::fromStdString(*home)) : QString();
}

QString AppConfigurationInfo::GetCurrentUserApplicationSupportDirPath() {
  return GetLibraryDir() + "/" + GetProductName();
}

QString AppConfigurationInfo::GetKovaProfileDir() { return GetCurrentUserApplicationSupportDirPath(); }

QString AppConfigurationInfo::GetOEMImageFilePath() { return GetCurrentUserApplicationSupportDirPath() + "/kova_logo"; }

QString AppConfigurationInfo::GetCurrentUserDiagnosticReportsDir() {
  // Kept under the state folder, apart from the data folder that holds profiles and logs.
  return xdg("XDG_STATE_HOME", ".local/state") + "/" + GetProductName() + "/DiagnosticReports";
}

QString AppConfigurationInfo::GetVPNAgentBinaryPath() { return GetExecutablePath() + "/bin/ZarvoPacketTunnel"; }

QString AppConfigurationInfo::GetStandardUserDefaultsPath() {
  return xdg("XDG_CONFIG_HOME", ".config") + "/" + GetProductName() + "/user-defaults.ini";
}

QString AppConfigurationInfo::GetCaptivePortalSettingsFile() {
  return GetSystemConfigurationDir() + "/CaptiveNetworkSupport/Settings.ini";
}

// Looks in the user's settings first, then in the system settings file, and finally falls back to
// built-in defaults. The chosen address and user agent are stored in the user's settings, so once
// both are there later calls return early and do not consult the system file.
QString AppConfigurationInfo::GetCaptivePortalAddress() {
  QSettings defaults(GetStandardUserDefaultsPath(), QSettings::IniFormat);
  QString address = defaults.value("CaptivePortalDetectionAddress").toString();
  QString agent = defaults.value("CaptivePortalUserAgent").toString();
  // The two values count only as a pair. If one is missing the other is dropped too, so that a
  // stored address is not combined with an agent from another source.
  if (!address.isEmpty() && !agent.isEmpty()) {
    return address;
  }
  address.clear();
  agent.clear();
  if (QFileInfo(GetCaptivePortalSettingsFile()).isFile()) {
    QSettings system(GetCaptivePortalSettingsFile(), QSettings::IniFormat);
    system.beginGroup("ProbeParameters");
    address = system.value("ProbeURL").toString();
    agent = system.value("UserAgent").toString();
  }
  // Each value falls back separately: a system file with only ProbeURL keeps its address and gets
  // the default agent.
  if (address.isEmpty()) {
    address = QString::fromLatin1(kDefaultProbeAddress);
  }
  if (agent.isEmpty()) {
    agent = QString::fromLatin1(kDefaultProbeUserAgent);
  }
  // Both are written even when they are defaults, because the early return above needs the pair.
  defaults.setValue("CaptivePortalDetectionAddress", address);
  defaults.setValue("CaptivePortalUserAgent", agent);
  defaults.sync();
  return address;
}

bool AppConfigurationInfo::isAppKitVersionYosemiteOrGreater(double appKitVersion) {
  // The fraction is cut off before comparing, so 1265.9 counts as 1265 and fails, while 1266.0
  // passes.
  return std::floor(appKitVersion) > 1265;
}

bool AppConfigurationInfo::isMacOSXYosemiteOrGreater() { return isAppKitVersionYosemiteOrGreater(kAppKitVersion); }

// Takes a number on the same scale as kAppKitVersion, not a system release such as 10.10, and
// compares it with the fraction included.
bool AppConfigurationInfo::isMacOSXVersionAboveOrEqual(double version) { return kAppKitVersion >= version; }
