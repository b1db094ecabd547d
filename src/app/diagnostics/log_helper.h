// LogHelper: the application's logger set-up, the log bundle sent to support and the clearing
// of the log folder. Stateless: every operation takes the places it works on (LogBundleSources;
// the defaults are the product's real folders), so tests point it at fixtures.
//
// Threads: collectLogs and clearLogs block the caller and are meant for a worker thread; two
// calls must not overlap (the caller keeps them single-flight). enableLogger runs once at start.
//
// The bundle: a folder "<product>_<user>_<hh>_<mm>_<ss>" (spaces made "_") staged inside the
// process's private temporary folder, holding Logs/ (the provider's and the application's
// log files), the profile store and the system's install and system logs, packed by tar into
// "<documents>/<product>/<bundle name>.tar.bz2". Values of secret-looking keys in the copied log
// lines are masked. Only our own files are copied or deleted; log files that the provider may
// hold open are truncated in place, never unlinked.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include "support/errors/qv_error.h"

namespace kova::app {

inline constexpr int kLogCollectionErrorCode = 1002;
inline constexpr const char *kPluginLogPrefix = "KovaPacketTunnel_";
inline constexpr const char *kUILogPrefix = "KovaUI_";
inline constexpr const char *kLogBundleExtension = "tar.bz2";

// A system file copied into the bundle under its own member name.
struct SystemLogFile {
  QString source;
  QString memberName;
};

struct LogBundleSources {
  QString logFolder;            // Logs/Tarvena of the shared container
  QString stagingFolder;        // "<private temporary folder>/Tarvena"
  QString archiveFolder;        // "<documents>/Tarvena"
  QString profileStorePath;     // the profile store file
  QString userDefaultsPath;     // the standard user defaults (ini)
  std::vector<SystemLogFile> systemLogs;  // "install.log", "system.log"
  QString userName;             // login name used in the bundle name
  QString tarPath = QStringLiteral("/usr/bin/tar");
  int tarTimeoutMs = 120000;
  // Folders whose product crash reports are deleted after a successful archive.
  QStringList crashReportFolders;
  // Description of the primary interface's network, for the collection log.
  std::function<QString()> networkInfo;

  // The product's real places.
  static LogBundleSources defaults();
};

class LogHelper {
public:
  // Logger set-up: logging on or off from the shared "LogStatus", the level from the user
  // defaults' "LogLevel" (absent, empty or not a number: 5), the application's own files.
  static void enableLogger(const QString &userDefaultsPath = QString());
  static void initializeAgentLoggerMac(const QString &userDefaultsPath = QString());

  // Builds the bundle and the archive; the archive's path, or none (error domain
  // "KovaErrorDomainLogs", code 1002, when preparing or archiving failed).
  static std::optional<QString> collectLogs(const LogBundleSources &sources, kova::Error *errorOut = nullptr);

  // The bundle folder's name for this moment.
  static QString bundleFolderName(const QString &productName, const QString &userName, const QDateTime &now);

  // Empties the log folder: our log files are truncated in place, anything else is removed.
  // errorOut holds the error of the last failed step. A missing folder reports nothing.
  static bool clearLogs(const QString &logFolder, kova::Error *errorOut = nullptr);

  // The user defaults as one masked, readable text.
  static QString userDefaultsDescription(const QString &userDefaultsPath);
  // A log line with the values of secret-looking keys ("key = value", "key: value",
  // "key=value", "\"key\": \"value\"") replaced by the mask.
  static QString maskSecretsInLine(const QString &line);
};

} // namespace kova::app
