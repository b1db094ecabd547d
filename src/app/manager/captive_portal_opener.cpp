/*
 * Screens an address as an absolute web URL, hands it to the given opener or else the desktop, and
 * logs refusal and failure alike.
 */
#include "app/manager/captive_portal_opener.h"

#include <QDesktopServices>

#include "support/log/logger.h"

namespace kova::app {

QUrl captivePortalUrl(const QString &address) {
  // StrictMode leaves a malformed address invalid, where the default tolerant mode would try to
  // repair it.
  const QUrl url(address.trimmed(), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.isRelative() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
      url.host().isEmpty())
    return QUrl();
  return url;
}

bool openCaptivePortalAddress(const QString &address, const UrlOpener &opener) {
  const QUrl url = captivePortalUrl(address);
  bool opened = false;
  if (url.isValid()) opened = opener ? opener(url) : QDesktopServices::openUrl(url);
  if (!opened) QVLOG(kLogError, kLogModuleProduct, "Failed to open captive url");
  return opened;
}

} // namespace kova::app
