#include "app/assembly/system_proxy_settings.h"

#include <QUrl>

#include "support/log/logger.h"

namespace kova::app {

QVariantMap systemProxySettings(const QString &serverAddress, const ProxyLookup &lookup) {
  QVariantMap out;
  if (serverAddress.isEmpty()) return out;
  QUrl gateway;
  gateway.setHost(serverAddress);
  if (!gateway.isValid() || gateway.host().isEmpty()) return out;
  for (const char *kind : {"HTTP", "HTTPS"}) {
    const QString prefix = QLatin1String(kind);
    gateway.setScheme(prefix.toLower());
    gateway.setPath(QStringLiteral("/"));
    const std::string url = gateway.toString(QUrl::FullyEncoded).toStdString();
    const auto proxies = lookup ? lookup(url) : proxy::proxiesForUrl(url);
    for (const proxy::ProxyServer &p : proxies) {
      if (p.scheme != "http") {
        QVLOG(kLogInfo, kLogModuleProduct, "Proxy Info: %s proxy %s:%u not used (reached over TLS)", kind,
              p.host.c_str(), unsigned(p.port));
        continue;
      }
      QVLOG(kLogInfo, kLogModuleProduct, "Proxy Info: %s proxy %s:%u", kind, p.host.c_str(), unsigned(p.port));
      out.insert(prefix + QStringLiteral("Enable"), 1);
      out.insert(prefix + QStringLiteral("Server"), QString::fromStdString(p.host));
      out.insert(prefix + QStringLiteral("Port"), int(p.port));
      break;
    }
  }
  return out;
}

} // namespace kova::app
