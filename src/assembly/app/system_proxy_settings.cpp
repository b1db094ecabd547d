#include "assembly/app/system_proxy_settings.h"

#include <QUrl>

#include "control/vpn/zarvo_vpn_manager.h"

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
    if (!proxies.empty()) {
      const proxy::ProxyServer &p = proxies.front();
      out << QVariantMap{{QString::fromLatin1(control::kProxyTypeKey), QString::fromLatin1(kind.type)},
                         {QString::fromLatin1(control::kProxyHostNameKey), QString::fromStdString(p.host)},
                         {QString::fromLatin1(control::kProxyPortNumberKey), int(p.port)},
                         {QString::fromLatin1(control::kProxySchemeKey), QString::fromStdString(p.scheme)}};
    }
  }
  return out;
}

} // namespace kova::app
