// The system's proxies for the gateway, through libproxy, as the proxy entries the VPN manager
// writes into the tunnel configuration: the HTTP proxy for the gateway's http address and the
// one for its https address (kProxyTypeHTTP and kProxyTypeHTTPS with host, port and the proxy's
// own scheme: "https" for a proxy reached over TLS). Main thread (a PAC file may be downloaded).
#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <string>
#include <vector>

#include "support/proxy/system_proxy.h"

namespace kova::app {

using ProxyLookup = std::function<std::vector<proxy::ProxyServer>(const std::string &url)>;

// lookup: unset: libproxy.
QList<QVariantMap> systemProxyEntries(const QString &serverAddress, const ProxyLookup &lookup = {});

} // namespace kova::app
