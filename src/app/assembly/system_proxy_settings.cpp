/*
 * Asks the lookup once per scheme, http then https, about the gateway's root URL and turns the
 * first plain-HTTP proxy of each answer into a map of type, host and port. The list therefore
 * holds at most two entries, and a scheme without a usable proxy adds none. An empty or invalid
 * address ends with an empty list before any lookup.
 */
#include "app/assembly/system_proxy_settings.h"

#include <QUrl>

#include "control/vpn/zarvo_vpn_manager.h"
#include "support/log/logger.h"

namespace kova::app {

QList<QVariantMap> systemProxyEntries(const QString &serverAddress, const ProxyLookup &lookup) {
  QList<QVariantMap> out;
  if (serverAddress.isEmpty()) return out;
  QUrl gateway;
  gateway.setHost(serverAddress);
  if (!gateway.isValid() || gateway.host().isEmpty()) return out;
  struct Kind {
    const char *scheme, *type;
  };
  for (const Kind kind : {Kind{"http", control::kProxyTypeHTTP}, Kind{"https", control::kProxyTypeHTTPS}}) {
    gateway.setScheme(QString::fromLatin1(kind.scheme));
    gateway.setPath(QStringLiteral("/"));
    const std::string url = gateway.toString(QUrl::FullyEncoded).toStdString();
    const auto proxies = lookup ? lookup(url) : proxy::proxiesForUrl(url);
    for (const proxy::ProxyServer &p : proxies) {
      // This is the proxy's own scheme, not the gateway's: if the https lookup answers [https a,
      // http b], a is logged and b taken.
      if (p.scheme != "http") {
        QVLOG(kLogInfo, kLogModuleProduct, "The %s proxy %s:%u is not used: it is reached over TLS", kind.scheme,
              p.host.c_str(), unsigned(p.port));
        continue;
      }
      out << QVariantMap{{QString::fromLatin1(control::kProxyTypeKey), QString::fromLatin1(kind.type)},
                         {QString::fromLatin1(control::kProxyHostNameKey), QString::fromStdString(p.host)},
                         {QString::fromLatin1(control::kProxyPortNumberKey), int(p.port)}};
      break;
    }
  }
  return out;
}

} // namespace kova::app
