/*
 * Asks libproxy which proxies apply to a URL and turns its text answers into scheme, host and
 * port. proxiesForUrl walks the list got from the shared factory and hands each address to
 * parseProxyAddress, whose refusals are skipped, so one odd entry does not spoil the others.
 * Without a factory or an answer the list is empty, just as for a direct connection.
 */
#include "support/proxy/system_proxy.h"

#include <proxy.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

namespace kova::proxy {

namespace {

// The colon is admitted for IPv6 hosts; a zone suffix such as fe80::1%eth0 is refused for its '%'.
// The cast keeps negative char values out of isalnum, where they are undefined.
bool isHostCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == ':';
}

// One factory for the process: libproxy caches the configuration and the PAC in it.
pxProxyFactory *factory() {
  static pxProxyFactory *made = px_proxy_factory_new();
  return made;
}

} // namespace

std::optional<ProxyServer> parseProxyAddress(const std::string &address) {
  const auto sep = address.find("://");
  if (sep == std::string::npos) return std::nullopt;
  ProxyServer server;
  for (size_t i = 0; i < sep; ++i) server.scheme += char(std::tolower(static_cast<unsigned char>(address[i])));
  if (server.scheme != "http" && server.scheme != "https") return std::nullopt;
  std::string rest = address.substr(sep + 3);
  // The path goes first, so an '@' in it is not taken for the end of the credentials; the last '@'
  // then counts, so a password may hold one. u:p@q@px:3128/x leaves px:3128.
  if (const auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  if (const auto at = rest.rfind('@'); at != std::string::npos) rest.erase(0, at + 1); // credentials: dropped
  std::string host = rest;
  std::string port;
  if (!rest.empty() && rest.front() == '[') { // [v6]:port
    const auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port = rest.substr(close + 2);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || host.size() > 253) return std::nullopt;
  for (char c : host)
    if (!isHostCharacter(c)) return std::nullopt;
  if (port.empty()) {
    server.port = server.scheme == "https" ? 443 : 80;
  } else {
    unsigned value = 0;
    // Comparing the end refuses trailing text such as 80x; the range test comes before the
    // narrowing cast.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    server.port = static_cast<uint16_t>(value);
  }
  server.host = host;
  return server;
}

std::vector<ProxyServer> proxiesForUrl(const std::string &url) {
  std::vector<ProxyServer> out;
  pxProxyFactory *f = factory();
  if (f == nullptr) return out;
  char **answer = px_proxy_factory_get_proxies(f, url.c_str());
  if (answer == nullptr) return out;
  for (char **p = answer; *p != nullptr; ++p) {
    const std::string address(*p);
    // Leaves the loop, not the function, so the list is still freed below.
    if (address.rfind("direct://", 0) == 0) break;
    if (auto server = parseProxyAddress(address)) out.push_back(std::move(*server));
  }
  px_proxy_factory_free_proxies(answer);
  return out;
}

} // namespace kova::proxy
