/*
 * Gathers logs, the profile store and system logs into a tar archive, and can also clear the log
 * folder, set the log level and mask secrets in a line. collectLogs() makes a fresh staging
 * folder, fills it from parallel copy threads, copies the application's own logs after those have
 * ended, and packs the result with zipDirectory(); only then are old crash reports deleted. A
 * failed copy is logged and passed over, so an archive may lack members, while failure to prepare
 * staging or to pack ends the collection with no archive. LogBundleSources carries the paths from
 * step to step.
 */
#include "app/diagnostics/log_helper.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "profile/model/kova_profile_manager.h"
#include "support/config/app_configuration_info.h"
#include "support/foundation/foundation_extensions.h"
#include "support/foundation/masked_dump.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"
#include "support/log/secret_mask.h"
#include "support/tools/command_runner.h"

namespace kova::app {
namespace {

#define LH_LOG(level, ...) QVPrintLogMsgA((level), kLogModuleProduct, __FILE__, __func__, __LINE__, __VA_ARGS__)

QByteArray u8(const QString &s) { return s.toUtf8(); }

kova::Error logsError(const QString &reason, QVariantMap userInfo = {}) {
  // With no userInfo the reason also serves as the description. Otherwise the caller's description
  // stays and only the failure reason is set, so the two can differ: the cause in one, the failed
  // step in the other.
  if (userInfo.isEmpty()) {
    userInfo.insert(kova::kLocalizedDescriptionKey, reason);
  }
  userInfo.insert(QString::fromLatin1(kova::kLocalizedFailureReasonKey), reason);
  return kova::Error{QString::fromLatin1(kova::kKovaErrorDomainLogs), kLogCollectionErrorCode, userInfo};
}

bool ownedRegularFile(const QFileInfo &info) {
  struct stat st {};
  // lstat() looks at a link itself and not at its target, so a link fails the regular-file test
  // whatever it points to; a missing file gives false too.
  if (::lstat(QFile::encodeName(info.absoluteFilePath()).constData(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::getuid();
}

// Copies a text file with secret-looking values masked line by line. An empty or unreadable
// source is not copied.
bool copyMasked(const QString &source, const QString &target, QString *why) {
  QFileInfo info(source);
  if (!info.exists() || info.size() == 0) {
    *why = info.exists() ? QStringLiteral("File is empty") : QStringLiteral("No such file or directory");
    LH_LOG(kLogError, "Not copying file %s to directory - %s. as its empty. Error - %s", u8(source).constData(),
           u8(QFileInfo(target).absolutePath()).constData(), u8(*why).constData());
    return false;
  }
  QFile in(source);
  if (!in.open(QIODevice::ReadOnly)) {
    *why = in.errorString();
    LH_LOG(kLogError, "Failed to copy file %s to directory - %s. Error - %s", u8(source).constData(),
           u8(QFileInfo(target).absolutePath()).constData(), u8(*why).constData());
    return false;
  }
  QFile out(target);
  // NewOnly makes open() fail if the target appears after the exists() test. Nothing is
  // overwritten, so of two sources with the same file name the second fails with "File exists".
  if (out.exists() || !out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
    *why = out.exists() ? QStringLiteral("File exists") : out.errorString();
    LH_LOG(kLogError, "Failed to copy file %s to directory - %s. Error - %s", u8(source).constData(),
           u8(QFileInfo(target).absolutePath()).constData(), u8(*why).constData());
    return false;
  }
  // The mode is narrowed while the file is still empty, before any log text goes in.
  out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  while (!in.atEnd()) {
    const QByteArray raw = in.readLine();
    // The newline is cut off before masking and put back after, so a last line without one stays
    // without. Bytes that are not valid UTF-8 come out as replacement characters.
    const bool newline = raw.endsWith('\n');
    QString line = QString::fromUtf8(newline ? raw.left(raw.size() - 1) : raw);
    QByteArray masked = LogHelper::maskSecretsInLine(line).toUtf8();
    if (newline) masked.append('\n');
    if (out.write(masked) != masked.size()) {
      *why = out.errorString();
      return false;
    }
  }
  return true;
}

// Copies every file of the log folder (subfolders included, no links) whose relative path
// matches the prefix and ".log" into `destination`, flat. False when the folder is missing or
// the last copy attempted failed.
bool copyLogFiles(const QString &logFolder, const QString &prefix, const QString &destination, QString *why) {
  if (!foundation::isDirectory(logFolder)) {
    *why = QStringLiteral("Log folder not found");
    return false;
  }
  QRegularExpression re(foundation::namePattern(prefix, QStringLiteral("log")),
                        QRegularExpression::CaseInsensitiveOption);
  // Stays true when no file matches: an existing folder without logs is no failure.
  bool result = true;
  QDir root(logFolder);
  QDirIterator it(logFolder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString full = it.next();
    // NoSymLinks already leaves links out; the ownership test also drops files that belong to
    // another user.
    if (!re.match(root.relativeFilePath(full)).hasMatch() || !ownedRegularFile(QFileInfo(full))) continue;
    if (QFileInfo(full).size() == 0) continue;  // an empty file is skipped, not a failure
    QString err;
    // Subfolders are flattened, so a/x.log and b/x.log both aim at x.log and the later one is
    // refused. The loop goes on after a failure, which is why each is logged here.
    result = copyMasked(full, QDir(destination).filePath(QFileInfo(full).fileName()), &err);
    if (!result) {
      *why = err;
      LH_LOG(kLogError, "Failed to copy file - %s. Error - %s", u8(root.relativeFilePath(full)).constData(),
             u8(err).constData());
    }
  }
  return result;
}

std::optional<kova::Error> copyLogsStep(const LogBundleSources &s, const QString &bundle, const QString &prefix,
                                        const char *mkdirReason, const char *copyReason) {
  if (!foundation::isDirectory(bundle)) return logsError(QStringLiteral("Temporary log tar directory does not exist"));
  const QString logs = bundle + QStringLiteral("/Logs");
  // mkpath() succeeds on a folder that exists, so the plugin step and the later UI step can both
  // use Logs.
  if (!QDir().mkpath(logs)) return logsError(QString::fromLatin1(mkdirReason));
  QString why;
  if (!copyLogFiles(s.logFolder, prefix, logs, &why)) {
    // The cause goes into the description and the step that failed into the reason, which is the
    // part that report() in collectLogs() logs.
    return logsError(QString::fromLatin1(copyReason), {{kova::kLocalizedDescriptionKey, why}});
  }
  return std::nullopt;
}

std::optional<kova::Error> copyFileStep(const QString &bundle, const QString &source, const QString &member,
                                        const char *reason) {
  if (!foundation::isDirectory(bundle)) return logsError(QStringLiteral("Temporary log tar directory does not exist"));
  QFileInfo info(source);
  QString why;
  if (!info.exists() || info.size() == 0 || !info.isReadable()) {
    why = !info.exists() ? QStringLiteral("No such file or directory")
                         : info.size() == 0 ? QStringLiteral("File is empty") : QStringLiteral("Permission denied");
    LH_LOG(kLogError, "Not copying file %s to directory - %s. as its empty. Error - %s", u8(source).constData(),
           u8(bundle).constData(), u8(why).constData());
    return logsError(QString::fromLatin1(reason), {{kova::kLocalizedDescriptionKey, why}});
  }
  QFile in(source);
  const QString target = QDir(bundle).filePath(member);
  if (QFileInfo::exists(target) || !in.copy(target)) {
    why = QFileInfo::exists(target) ? QStringLiteral("File exists") : in.errorString();
    LH_LOG(kLogError, "Failed to copy file %s to directory - %s. Error - %s", u8(source).constData(),
           u8(bundle).constData(), u8(why).constData());
    return logsError(QString::fromLatin1(reason), {{kova::kLocalizedDescriptionKey, why}});
  }
  // QFile::copy() carries the source's permissions over, so a system log readable by all is
  // narrowed here.
  QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner);
  return std::nullopt;
}

// "<staging>/<bundle name>", made fresh: the staging folder of an earlier collection goes first.
std::optional<QString> prepareForLogCollection(const LogBundleSources &s, kova::Error *error) {
  // QDir takes an empty path for the current folder, so without this test the bundle would be
  // built in the working directory.
  if (s.stagingFolder.isEmpty()) {
    *error = logsError(QStringLiteral("Failed to create temporary logs directory"));
    return std::nullopt;
  }
  // Everything in the staging folder is deleted, so it must be a folder that holds nothing else of
  // value. A failed removal ends the collection.
  if (QFileInfo(s.stagingFolder).exists() && !QDir(s.stagingFolder).removeRecursively()) {
    LH_LOG(kLogError, "Failed to remove temporary tar directory. Error - %s", "removal failed");
    *error = logsError(QStringLiteral("Failed to delete existing temporary tar file"),
                       {{kova::kLocalizedDescriptionKey, QStringLiteral("Log connection failed")},
                        {kova::kLocalizedRecoverySuggestionErrorKey,
                         QStringLiteral("Manually delete directory  %1").arg(s.stagingFolder)}});
    return std::nullopt;
  }
  const QString bundle = QDir(s.stagingFolder)
                             .filePath(LogHelper::bundleFolderName(AppConfigurationInfo::GetProductName(), s.userName,
                                                                   QDateTime::currentDateTime()));
  if (!QDir().mkpath(bundle)) {
    *error = logsError(QStringLiteral("Failed to create temporary logs directory"));
    return std::nullopt;
  }
  QFile::setPermissions(s.stagingFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return bundle;
}

bool isOurArchive(const QFileInfo &info) {
  return info.fileName().startsWith(AppConfigurationInfo::GetProductName() + "_") &&
         info.fileName().endsWith(QStringLiteral(".") + kLogBundleExtension) && ownedRegularFile(info);
}

std::optional<QString> zipDirectory(const LogBundleSources &s, const QString &bundle, kova::Error *error) {
  if (!foundation::isDirectory(bundle)) {
    // This return leaves *error as it was; collectLogs() looks at error.code for that case.
    LH_LOG(kLogError, "Failed to create log zip file at - %s. Error - Directory doesn't exist", u8(bundle).constData());
    return std::nullopt;
  }
  const QFileInfo bundleInfo(bundle);
  const QString archiveName = bundleInfo.fileName() + "." + kLogBundleExtension;
  QString archivePath = QDir(s.archiveFolder).filePath(archiveName);
  if (foundation::isDirectory(s.archiveFolder)) {
    // Earlier bundles of ours go; nothing else in the folder is touched.
    for (const QFileInfo &old : QDir(s.archiveFolder).entryInfoList(QDir::Files | QDir::Hidden)) {
      if (isOurArchive(old) && !QFile::remove(old.absoluteFilePath())) {
        LH_LOG(kLogError, "Failed to remove existing tar files from document directory - %s",
               u8(s.archiveFolder).constData());
      }
    }
  } else if (s.archiveFolder.isEmpty() || !QDir().mkpath(s.archiveFolder)) {
    LH_LOG(kLogError, "Failed to create product document directory at path - %s. Error - %s",
           u8(s.archiveFolder).constData(), "mkpath failed");
    // Without an archive folder the archive goes into the staging folder, beside the bundle and
    // not in it, so tar does not pack its own output. The next collection deletes it there with
    // the rest.
    archivePath = QDir(bundleInfo.absolutePath()).filePath(archiveName);
  }
  LH_LOG(kLogError, "Creating tar file at path - %s", u8(archiveName).constData());
  LH_LOG(kLogInfo, "Executing tar command for path - %s", u8(archivePath).constData());
  // tar enters the staging folder first and is given the bundle's bare name, so for /tmp/s/Kova_a
  // the members are named Kova_a/... and carry no absolute path. j selects bzip2, and v lists the
  // members, which the log line below records.
  const std::vector<std::string> args{"-C", bundleInfo.absolutePath().toStdString(), "-cjvf",
                                      archivePath.toStdString(), bundleInfo.fileName().toStdString()};
  tools::CommandError toolError;
  toolError.code = 0;
  const auto output = tools::executeCommandAtLaunchPath(s.tarPath.toStdString(), &args, &toolError, s.tarTimeoutMs);
  LH_LOG(kLogInfo, "Tar command output - %s", output ? output->c_str() : "");
  // The file is checked as well as the code: a code of 0 with no archive is also a failure, and
  // then the general description is used.
  if (toolError.code == 0 && QFileInfo(archivePath).isFile()) {
    QFile::setPermissions(archivePath, QFile::ReadOwner | QFile::WriteOwner);
    return archivePath;
  }
  LH_LOG(kLogInfo, "Tar command failed. Error - %s", toolError.description.c_str());
  const QString description = toolError.code != 0 ? QString::fromStdString(toolError.description)
                                                   : QStringLiteral("Failed to create log bundle");
  *error = logsError(QStringLiteral("Failed to create log bundle"), {{kova::kLocalizedDescriptionKey, description}});
  return std::nullopt;
}

// Deletes our own crash reports: regular files owned by this user whose relative path begins
// with the product's or the provider's name and ends in "crash".
void performLogCleanup(const LogBundleSources &s) {
  const QStringList prefixes{AppConfigurationInfo::GetProductName(),
                             QFileInfo(AppConfigurationInfo::GetVPNAgentBinaryPath()).fileName()};
  for (const QString &folder : s.crashReportFolders) {
    if (!foundation::isDirectory(folder)) continue;
    QDir root(folder);
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString full = it.next();
      const QString rel = root.relativeFilePath(full);
      bool ours = false;
      for (const QString &p : prefixes) {
        ours = ours || QRegularExpression(foundation::namePattern(p, QStringLiteral("crash")),
                                          QRegularExpression::CaseInsensitiveOption)
                           .match(rel)
                           .hasMatch();
      }
      // The folders can hold reports of other users; the ownership test leaves those alone.
      if (!ours || !ownedRegularFile(QFileInfo(full))) continue;
      if (!QFile::remove(full)) {
        LH_LOG(kLogError, "Failed to remove user crash report files from directory - %s", u8(folder).constData());
      }
    }
  }
}

} // namespace

LogBundleSources LogBundleSources::defaults() {
  LogBundleSources s;
  if (auto dir = appGroupContainerPathForLogs()) s.logFolder = QString::fromStdString(*dir);
  s.stagingFolder = AppConfigurationInfo::GetLogTarFilePath();
  s.archiveFolder = AppConfigurationInfo::GetDocumentDir() + "/" + AppConfigurationInfo::GetProductName();
  s.profileStorePath = AppConfigurationInfo::GetKovaProfileDir() + "/" + profile::KovaProfileManager::kStoreFileName;
  s.userDefaultsPath = AppConfigurationInfo::GetStandardUserDefaultsPath();
  // collectLogs() compares the member name with install.log to choose its messages, so a rename
  // here has to be made there as well.
  s.systemLogs = {{QStringLiteral("/var/log/dpkg.log"), QStringLiteral("install.log")},
                  {QStringLiteral("/var/log/syslog"), QStringLiteral("system.log")}};
  s.userName = AppConfigurationInfo::GetCurrentUserName().value_or(QString());
  s.crashReportFolders = {AppConfigurationInfo::GetCurrentUserDiagnosticReportsDir(),
                          AppConfigurationInfo::GetSystemDiagnosticReportsDir()};
  return s;
}

void LogHelper::enableLogger(const QString &userDefaultsPath) { initializeAgentLoggerMac(userDefaultsPath); }

void LogHelper::initializeAgentLoggerMac(const QString &userDefaultsPath) {
  if (logUtil::checkLogStatus() == 0) return;
  const QString path =
      userDefaultsPath.isEmpty() ? AppConfigurationInfo::GetStandardUserDefaultsPath() : userDefaultsPath;
  const QString text = QSettings(path, QSettings::IniFormat).value(QStringLiteral("LogLevel")).toString().trimmed();
  bool ok = false;
  const int level = text.toInt(&ok);
  // A missing or non-numeric LogLevel falls back to kLogDebug: "3" sets 3, "high" sets kLogDebug.
  set_log_level(ok ? level : kLogDebug);
  set_log_component(1);
  QVPrintLogMsgA(kLogInfo, kLogModuleTunnel, __FILE__, __func__, __LINE__,
                 "InitializeLogger: MacKova : Agent Version - %s", u8(AppConfigurationInfo::GetAppVersion()).constData());
}

QString LogHelper::bundleFolderName(const QString &productName, const QString &userName, const QDateTime &now) {
  // The three texts are put in together in one pass, so a %1 inside a user name is not expanded.
  // Product Kova and user "ann b/c" begin the name with Kova_ann_b_c_.
  QString name = QStringLiteral("%1_%2_%3").arg(productName, userName, foundation::logNameFormatString(now));
  name.replace(' ', '_');
  name.replace('/', '_');  // a name is one path component
  return name;
}

QString LogHelper::userDefaultsDescription(const QString &userDefaultsPath) {
  QSettings settings(userDefaultsPath, QSettings::IniFormat);
  QVariantMap dict;
  for (const QString &key : settings.allKeys()) dict.insert(key, settings.value(key));
  return foundation::maskedDescription(dict);
}

QString LogHelper::maskSecretsInLine(const QString &line) {
  // Group 1 is an optional quote around the key, matched again by \1; group 2 is the key, group 3
  // the = or : with its spaces, and group 4 the value: a quoted text with its quotes, or a bare
  // run that ends at white space, a comma, a semicolon, an ampersand or a quote.
  static const QRegularExpression pair(
      QStringLiteral(R"((["']?)([A-Za-z_][A-Za-z0-9_.\-]*)\1(\s*[=:]\s*)("[^"]*"|'[^']*'|[^\s;,&"']+))"));
  QString out;
  qsizetype last = 0;
  auto it = pair.globalMatch(line);
  while (it.hasNext()) {
    const auto m = it.next();
    // A pair that is not secret is skipped without moving last, so its text is copied later with
    // the next piece. If pin is a secret key, pin="12" n=3 first gives pin= and the mask in
    // quotes, then n=3 is skipped and comes out with the rest of the line.
    if (!secrets::isSecretKey(m.captured(2).toStdString())) continue;
    out += line.mid(last, m.capturedStart(4) - last);
    const QString value = m.captured(4);
    const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'');
    const QString mask = QString::fromLatin1(secrets::kMask.data(), static_cast<qsizetype>(secrets::kMask.size()));
    out += quoted ? value.front() + mask + value.front() : mask;
    last = m.capturedEnd(4);
  }
  out += line.mid(last);
  return out;
}

std::optional<QString> LogHelper::collectLogs(const LogBundleSources &s, kova::Error *errorOut) {
  LH_LOG(kLogInfo, "========== | Log Collection | ==========");
  LH_LOG(kLogInfo, "Agent version - %s", u8(AppConfigurationInfo::GetAppVersion()).constData());
  LH_LOG(kLogInfo, "Network Info - %s", u8(s.networkInfo ? s.networkInfo() : QString()).constData());
  LH_LOG(kLogInfo, "User Defaults - %s", u8(userDefaultsDescription(s.userDefaultsPath)).constData());

  kova::Error error;
  const auto bundle = prepareForLogCollection(s, &error);
  if (!bundle) {
    if (errorOut) *errorOut = error;
    return std::nullopt;
  }
  LH_LOG(kLogInfo, "Temporary tar directory - %s", u8(*bundle).constData());

  // Takes the result of a step and logs it only when it holds an error, so a failed copy never
  // reaches errorOut.
  auto report = [](const char *what, const std::optional<kova::Error> &e) {
    if (e) LH_LOG(kLogError, "%s Exception - %s", what, u8(e->userInfo.value(QString::fromLatin1(kova::kLocalizedFailureReasonKey)).toString()).constData());
  };
  // The four independent copies run side by side; each failure is logged and the rest go on.
  std::vector<std::thread> workers;
  // The threads hold s, bundle and report by reference, so nothing may return from this function
  // between here and the joins; destroying a std::thread that is still joinable also ends the
  // program.
  workers.emplace_back([&] {
    report("Exception caught while copying plugin logs.",
           copyLogsStep(s, *bundle, kPluginLogPrefix, "Failed to create temporary Plugin logs directory",
                        "Failed to copy Plugin logs to temporary tar directory"));
  });
  workers.emplace_back([&] {
    report("Exception caught while copying vpn configuration.",
           copyFileStep(*bundle, s.profileStorePath, QFileInfo(s.profileStorePath).fileName(),
                        "Failed to copy Kova profile to temporary tar directory"));
  });
  for (const SystemLogFile &f : s.systemLogs) {
    workers.emplace_back([&, f] {
      const bool install = f.memberName == QLatin1String("install.log");
      report(install ? "Exception caught while copying install logs." : "Exception caught while copying system logs.",
             copyFileStep(*bundle, f.source, f.memberName,
                          install ? "Failed to copy install.log file to temporary tar directory"
                                  : "Failed to copy system.log file to temporary tar directory"));
    });
  }
  // After the joins no thread writes to the bundle, so tar does not meet a file still being
  // written, and the errors the threads logged are in the UI logs copied next.
  for (auto &w : workers) w.join();
  // The application's own files last, so they hold the lines of this collection.
  report("Exception caught while copying UI logs.",
         copyLogsStep(s, *bundle, kUILogPrefix, "Failed to create temporary UI logs directory",
                      "Failed to copy UI logs to temporary tar directory"));

  const auto archive = zipDirectory(s, *bundle, &error);
  if (!archive) {
    // A code of 0 means that zipDirectory() gave no error of its own; errorOut is then left
    // untouched.
    if (error.code != 0) {
      LH_LOG(kLogError, "Exception caught while creating tar file. Exception - %s",
             u8(error.localizedDescription()).constData());
      if (errorOut) *errorOut = error;
    }
    return std::nullopt;
  }
  // Crash reports are deleted only once the archive is on disk; a failed collection leaves them.
  if (QFileInfo(*archive).isFile()) performLogCleanup(s);
  return archive;
}

bool LogHelper::clearLogs(const QString &logFolder, kova::Error *errorOut) {
  if (logFolder.isEmpty() || !foundation::isDirectory(logFolder)) return true;
  bool ok = true;
  // System adds links with no target and special files to the listing, which would otherwise stay
  // behind unseen.
  for (const QFileInfo &entry :
       QDir(logFolder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
    const QString name = entry.fileName();
    // A link named like one of our logs fails the ownership test, so it is removed as an entry and
    // its target is not cut.
    const bool ourLog = (name.startsWith(kUILogPrefix) || name.startsWith(kPluginLogPrefix)) && ownedRegularFile(entry);
    bool done;
    QString why;
    if (ourLog) {
      // A writer may hold it open: cut it to nothing where it stands.
      QFile f(entry.absoluteFilePath());
      done = f.resize(0);
      why = f.errorString();
    } else if (entry.isDir() && !entry.isSymLink()) {
      // isDir() follows links, so a link to a folder is kept out of here; removeRecursively()
      // would delete the target's contents. It falls to the remove() below, which takes away only
      // the link.
      done = QDir(entry.absoluteFilePath()).removeRecursively();
      why = QStringLiteral("Failed to remove folder");
    } else {
      QFile f(entry.absoluteFilePath());
      done = f.remove();
      why = f.errorString();
    }
    if (!done) {
      // The loop goes on to the other entries; with several failures errorOut holds the last one.
      ok = false;
      LH_LOG(kLogError, "Failed to remove file - %s. Error - %s", u8(entry.absoluteFilePath()).constData(),
             u8(why).constData());
      if (errorOut) {
        *errorOut = kova::Error{QString::fromLatin1(kova::kKovaErrorDomainLogs), kLogCollectionErrorCode,
                                {{kova::kLocalizedDescriptionKey, why}}};
      }
    }
  }
  return ok;
}

} // namespace kova::app
