// Opening a captive portal's address for the user: only an absolute http or https URL with a
// host is handed on, and only to the desktop's URL handler (never to a shell or a program named
// by the address). Call on the main thread (the desktop handler needs the GUI application).
#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace kova::app {

using UrlOpener = std::function<bool(const QUrl &)>;

// The address as a URL that may be opened; invalid when it is not http(s) with a host.
QUrl captivePortalUrl(const QString &address);

// True when the opener accepted the URL. A refused address or a failing opener logs
// "Failed to open captive url". Without an opener, QDesktopServices::openUrl serves.
bool openCaptivePortalAddress(const QString &address, const UrlOpener &opener = {});

} // namespace kova::app
