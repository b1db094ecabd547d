// The tunnel configuration's proxy settings from the system's, through libproxy: the HTTP proxy
// for the gateway's http address and the one for its https address, as the "HTTPEnable",
// "HTTPServer", "HTTPPort" and "HTTPSEnable", "HTTPSServer", "HTTPSPort" keys the provider's TCP
// 443 transport reads. A proxy reached over TLS (https://) is not taken: the transport speaks
// plain HTTP to its proxy. Main thread (a PAC file may be downloaded).
#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>
#include <string>
#include <vector>

#include "support/proxy/system_proxy.h"

namespace kova::app {

using ProxyLookup = std::function<std::vector<proxy::ProxyServer>(const std::string &url)>;

// lookup: unset: libproxy.
QVariantMap systemProxySettings(const QString &serverAddress, const ProxyLookup &lookup = {});

} // namespace kova::app
