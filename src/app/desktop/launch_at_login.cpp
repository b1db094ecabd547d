/*
 * Turns start at login on or off by writing or deleting one desktop entry in the user's autostart
 * folder. setLaunchOnLoginWithBLaunchOnLogin() takes the path from autostartEntryPath() and, when
 * turning on, the contents from autostartEntryText(), which starts from a template and rewrites
 * its Exec line. Empty options are filled in at each call, so the environment and the installed
 * files are looked at anew.
 */
#include "app/desktop/launch_at_login.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "support/log/logger.h"

namespace kova::app::desktop {

namespace {

// Used when no template is installed (a build-tree run).
const char *const kBuiltInTemplate = "[Desktop Entry]\n"
                                     "Type=Application\n"
                                     "Name=Kova Launch Helper\n"
                                     "Comment=Starts Kova at login\n"
                                     "Exec=KovaLaunchHelper\n"
                                     "NoDisplay=true\n"
                                     "X-GNOME-Autostart-enabled=true\n";

QString installedTemplatePath() {
  // The copy under the program's own prefix wins over those in the XDG data folders, and the
  // result is empty when neither has it. applicationDirPath() needs an application object, hence
  // the test.
  const QString name = QStringLiteral("kova/autostart/%1.desktop").arg(QLatin1String(MiscConfig::Constants::kLaunchHelperIdentifier));
  // <prefix>/bin/MacKova -> <prefix>/share/...
  const QString besidePrefix = QCoreApplication::instance()
                                   ? QCoreApplication::applicationDirPath() + QStringLiteral("/../share/") + name
                                   : QString();
  if (!besidePrefix.isEmpty() && QFileInfo::exists(besidePrefix)) return besidePrefix;
  return QStandardPaths::locate(QStandardPaths::GenericDataLocation, name);
}

// Desktop-entry Exec quoting: the path in double quotes, with \ " ` $ escaped.
QString quotedExec(const QString &path) {
  // For example /opt/a$b/helper becomes "/opt/a\$b/helper", with the outer quotes part of the
  // result.
  QString out;
  for (QChar ch : path) {
    if (ch == QLatin1Char('\\') || ch == QLatin1Char('"') || ch == QLatin1Char('`') || ch == QLatin1Char('$'))
      out += QLatin1Char('\\');
    out += ch;
  }
  return QLatin1Char('"') + out + QLatin1Char('"');
}

} // namespace

MiscConfig::MiscConfig(Options options) : options_(std::move(options)) {}

QString MiscConfig::autostartEntryPath() const {
  QString dir = options_.autostartDirectory;
  if (dir.isEmpty()) {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A variable that is set but empty counts as unset.
    if (config.isEmpty()) config = QDir::homePath() + QStringLiteral("/.config");
    dir = config + QStringLiteral("/autostart");
  }
  return dir + QLatin1Char('/') + QLatin1String(Constants::kLaunchHelperIdentifier) + QStringLiteral(".desktop");
}

QString MiscConfig::autostartEntryText() const {
  QString text = QString::fromLatin1(kBuiltInTemplate);
  const QString templatePath = options_.templatePath.isEmpty() ? installedTemplatePath() : options_.templatePath;
  if (!templatePath.isEmpty()) {
    QFile f(templatePath);
    // A template that cannot be opened leaves the built-in text in place.
    if (f.open(QIODevice::ReadOnly)) text = QString::fromUtf8(f.readAll());
  }
  QString helper = options_.helperExecutable;
  if (helper.isEmpty() && QCoreApplication::instance()) {
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/KovaLaunchHelper");
    if (QFileInfo(beside).isExecutable()) helper = beside;
  }
  // With no helper found the template's own Exec line stays as it is, which in the built-in text
  // is a bare name looked up on the PATH.
  if (helper.isEmpty()) return text;
  QStringList lines = text.split(QLatin1Char('\n'));
  for (QString &line : lines) {
    // Only the start of a line counts, so TryExec= is left alone; splitting and joining on the
    // same character keeps the final newline.
    if (line.startsWith(QLatin1String("Exec="))) line = QStringLiteral("Exec=") + quotedExec(helper);
  }
  return lines.join(QLatin1Char('\n'));
}

bool MiscConfig::setLaunchOnLoginWithBLaunchOnLogin(bool launchOnLogin, std::optional<kova::Error> *errorOut) {
  const QString path = autostartEntryPath();
  QString failure;
  if (launchOnLogin) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
      failure = QStringLiteral("cannot create ") + QFileInfo(path).absolutePath();
    } else {
      QSaveFile file(path);
      // QSaveFile writes to a temporary file that replaces the entry only in commit(), so a failed
      // open or write leaves an earlier entry whole.
      if (!file.open(QIODevice::WriteOnly) || file.write(autostartEntryText().toUtf8()) < 0 || !file.commit())
        failure = file.errorString();
    }
    if (failure.isEmpty()) {
      QVLOG(kLogInfo, kLogModuleProduct, "Autostart entry written: %s", qPrintable(path));
      return true;
    }
  } else {
    // An entry that is already gone counts as success, so turning it off twice is no error.
    if (!QFileInfo::exists(path) || QFile::remove(path)) {
      QVLOG(kLogInfo, kLogModuleProduct, "Autostart entry removed: %s", qPrintable(path));
      return true;
    }
    failure = QStringLiteral("cannot remove ") + path;
  }
  QVLOG(kLogInfo, kLogModuleProduct, "Error in launch item: %s", qPrintable(failure));
  if (errorOut) *errorOut = QVError::errorWithCode(-1);
  return false;
}

} // namespace kova::app::desktop
