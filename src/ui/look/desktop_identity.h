// The application as the desktop knows it: the product name its tray item and launcher show,
// the desktop entry its windows belong to (WM_CLASS on X11, the application id on Wayland) and
// its icons from the hicolor theme, looked up in the installed share/icons as well as the
// system's. applyDesktopIdentity is idempotent and must run before the first window is made
// (the window system reads the class once). Main thread.
#pragma once

#include <QIcon>
#include <QString>

namespace kova::ui {

inline constexpr const char *kDesktopEntryName = "com.zarvo.kova.MacKova";
inline constexpr const char *kDesktopProductName = "Kova";

// resourceDir: the installed share/kova (empty for Look::defaultResourceDir()); its sibling
// share/icons joins the icon theme's search paths.
void applyDesktopIdentity(const QString &resourceDir = QString());

// The application's icon: the theme's, else the installed pictures of each size.
QIcon applicationIcon(const QString &resourceDir = QString());

// The hicolor name of a tray picture ("vpn_connected_status" gives
// "com.zarvo.kova.MacKova-connected"); empty for a name that is no tray picture.
QString trayIconThemeName(const QString &statusImage);

} // namespace kova::ui
