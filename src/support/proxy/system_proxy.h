// The system's proxy for an address, as libproxy answers it: the environment (http_proxy,
// https_proxy, no_proxy), the desktop's settings and PAC files or WPAD where libproxy has the
// modules for them. Only HTTP proxies (http:// and https://) are taken; SOCKS and other kinds
// are skipped, and "direct://" ends the list. A proxy without an explicit port takes its
// scheme's default (80, 443). Credentials in a proxy address are dropped, never kept or logged.
//
// Threads: any; a lookup may block (a PAC download), so call it off the main thread where that
// matters. Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kova::proxy {

struct ProxyServer {
  std::string scheme; // "http" or "https" (the proxy itself is reached over TLS)
  std::string host;
  uint16_t port = 0;
};

// One answer of libproxy ("http://[user:pass@]host[:port]", "direct://", "socks://..."): the
// HTTP proxy it names; none for a direct connection, another kind, or a malformed address.
std::optional<ProxyServer> parseProxyAddress(const std::string &address);

// The HTTP proxies libproxy gives for url, in its order, up to the first direct connection.
// Empty when the system names none (or libproxy could not be asked).
std::vector<ProxyServer> proxiesForUrl(const std::string &url);

} // namespace kova::proxy
