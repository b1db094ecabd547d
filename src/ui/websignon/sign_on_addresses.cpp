/*
 * Builds the start and end addresses of a sign-on and filters its cookies, with gatewayOrigin as
 * the single gate for the gateway's address. The other functions begin with its result and add a
 * path, a query or a host comparison, so an address it refuses gives no URL, no end match and no
 * cookies.
 */
#include "ui/websignon/sign_on_addresses.h"

#include "app/manager/page_names.h"

#include <QVariantMap>

namespace kova::ui {

namespace {
constexpr char kStartPath[] = "/kova/sso";
constexpr char kEndPath[] = "/kova/sso/parse";

QString latin(const char *text) { return QString::fromLatin1(text); }
} // namespace

std::optional<QUrl> gatewayOrigin(const QString &address) {
  // Only a host and a port: no user, path, query, fragment, scheme or blank may ride along.
  static const QString forbidden = QStringLiteral("/?#@\\%");
  if (address.isEmpty()) return std::nullopt;
  for (const QChar c : address) {
    if (c.isSpace() || c.category() == QChar::Other_Control || forbidden.contains(c)) return std::nullopt;
  }
  // The address goes in as the authority, so "gw.example.com:8443" and "[2001:db8::1]:8443" both
  // keep their port. Strict mode refuses a malformed one instead of mending it; port 99999 makes
  // the URL invalid, and ":443" leaves no host.
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setAuthority(address, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  return url;
}

std::optional<QUrl> signOnStartUrl(const QString &address, const QString &authProfileName) {
  std::optional<QUrl> url = gatewayOrigin(address);
  if (!url) return std::nullopt;
  url->setPath(latin(kStartPath));
  // Percent-encoding keeps the name inside its one value: "a&b=c" becomes "a%26b%3Dc" and cannot
  // add a parameter.
  url->setQuery(QStringLiteral("vap=") + QString::fromLatin1(QUrl::toPercentEncoding(authProfileName)),
                QUrl::StrictMode);
  return url;
}

std::optional<QUrl> signOnEndUrl(const QString &address) {
  std::optional<QUrl> url = gatewayOrigin(address);
  if (!url) return std::nullopt;
  url->setPath(latin(kEndPath));
  return url;
}

bool isSignOnEnd(const QUrl &url, const QString &address) {
  const std::optional<QUrl> end = signOnEndUrl(address);
  return end && url.toString(QUrl::FullyEncoded) == end->toString(QUrl::FullyEncoded);
}

QVariantList gatewayCookies(const QList<QNetworkCookie> &cookies, const QString &address) {
  QVariantList own;
  const std::optional<QUrl> origin = gatewayOrigin(address);
  if (!origin) return own;
  // Cookies know no port, so for "gw.example.com:8443" the comparison is with "gw.example.com".
  const QString host = origin->host();
  for (const QNetworkCookie &cookie : cookies) {
    QString domain = cookie.domain();
    // The dot is dropped for the comparison only: ".gw.example.com" matches, ".example.com" does
    // not, and the map below carries the domain as the browser gave it.
    if (domain.startsWith(u'.')) domain.remove(0, 1);
    if (domain.compare(host, Qt::CaseInsensitive) != 0) continue;
    own.push_back(QVariantMap{{latin(app::pages::keyCookieName), QString::fromUtf8(cookie.name())},
                              {latin(app::pages::keyCookieValue), QString::fromUtf8(cookie.value())},
                              {latin(app::pages::keyCookieDomain), cookie.domain()},
                              {latin(app::pages::keyCookiePath), cookie.path()}});
  }
  return own;
}

} // namespace kova::ui
