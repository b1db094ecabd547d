/*
 * Sets the product name, desktop entry name and window icon, and maps tray status images to icon
 * theme names. Applying the identity and building the icon both first put the icons folder beside
 * the resource folder on the theme's search path, because the theme lookup depends on it. Each
 * setting is compared before it is written, so a repeated call changes nothing.
 */
#include "ui/look/desktop_identity.h"

#include "ui/look/look.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>

namespace kova::ui {

namespace {

constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

QString iconsDirOf(const QString &resourceDir) {
  const QString dir = resourceDir.isEmpty() ? Look::defaultResourceDir() : resourceDir;
  // Folds "/opt/k/share/kova/../icons" to "/opt/k/share/icons". addThemeSearchPath compares paths
  // as strings, so one folder needs one spelling or it would be listed twice.
  return QDir::cleanPath(dir + QStringLiteral("/../icons"));
}

void addThemeSearchPath(const QString &iconsDir) {
  if (!QFileInfo(iconsDir).isDir()) {
    return;
  }
  QStringList paths = QIcon::themeSearchPaths();
  if (!paths.contains(iconsDir)) {
    paths.prepend(iconsDir); // the installed pictures before any older copy elsewhere
    QIcon::setThemeSearchPaths(paths);
  }
}

} // namespace

void applyDesktopIdentity(const QString &resourceDir) {
  addThemeSearchPath(iconsDirOf(resourceDir));
  if (QCoreApplication::applicationName() != QLatin1String(kDesktopProductName)) {
    // The tray item's title and the window class the desktop entry's StartupWMClass names.
    QCoreApplication::setApplicationName(QString::fromLatin1(kDesktopProductName));
  }
  if (QGuiApplication::desktopFileName() != QLatin1String(kDesktopEntryName)) {
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopEntryName));
  }
  // An icon can be non-null and still hold no picture, so both are tested; an icon that has
  // pictures is kept.
  if (QGuiApplication::windowIcon().isNull() || QGuiApplication::windowIcon().availableSizes().isEmpty()) {
    QGuiApplication::setWindowIcon(applicationIcon(resourceDir));
  }
}

QIcon applicationIcon(const QString &resourceDir) {
  const QString iconsDir = iconsDirOf(resourceDir);
  addThemeSearchPath(iconsDir);
  QIcon themed = QIcon::fromTheme(QString::fromLatin1(kDesktopEntryName));
  if (!themed.isNull() && !themed.availableSizes().isEmpty()) {
    return themed;
  }
  // No hicolor index on this machine: the pictures themselves.
  QIcon icon;
  for (int size : kIconSizes) {
    // Size 48 looks in hicolor/48x48/apps. A size without a file is skipped, and with no file at
    // all the returned icon is null.
    const QString path = QStringLiteral("%1/hicolor/%2x%2/apps/%3.png").arg(iconsDir).arg(size).arg(QLatin1String(kDesktopEntryName));
    if (QFileInfo::exists(path)) {
      icon.addFile(path, QSize(size, size));
    }
  }
  return icon;
}

QString trayIconThemeName(const QString &statusImage) {
  const QString base = QString::fromLatin1(kDesktopEntryName);
  if (statusImage == QLatin1String("no_profile_status")) {
    return base + QStringLiteral("-no-profile");
  }
  if (statusImage == QLatin1String("profile_present_status")) {
    return base + QStringLiteral("-profile-present");
  }
  if (statusImage == QLatin1String("vpn_connected_status")) {
    return base + QStringLiteral("-connected");
  }
  return QString();
}

} // namespace kova::ui
