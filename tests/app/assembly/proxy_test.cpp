// The system's proxy settings as the tunnel configuration takes them: libproxy's answers read
// (HTTP proxies only, default ports, credentials dropped), the real libproxy asked with the
// environment's settings, and the settings written for the gateway's http and https addresses.
#include <gtest/gtest.h>

#include <cstdlib>

#include "assembly/app/system_proxy_settings.h"
#include "control/vpn/zarvo_vpn_manager.h"
#include "support/proxy/system_proxy.h"

namespace kova::app {
namespace {

using proxy::ProxyServer;

TEST(SystemProxy, LibproxyAnswersAreReadAsHttpProxies) {
  struct Case {
    const char *answer;
    bool taken;
    const char *scheme, *host;
    unsigned port;
  } cases[] = {
      {"http://proxy.example:3128", true, "http", "proxy.example", 3128},
      {"http://proxy.example", true, "http", "proxy.example", 80},
      {"https://proxy.example", true, "https", "proxy.example", 443},
      {"HTTP://proxy.example:8080/", true, "http", "proxy.example", 8080},
      {"http://alice:secret@proxy.example:3128", true, "http", "proxy.example", 3128},
      {"http://[2001:db8::1]:3128", true, "http", "2001:db8::1", 3128},
      {"http://[2001:db8::1]", true, "http", "2001:db8::1", 80},
      {"direct://", false, "", "", 0},
      {"socks5://proxy.example:1080", false, "", "", 0},
      {"http://proxy.example:0", false, "", "", 0},
      {"http://proxy.example:65536", false, "", "", 0},
      {"http://proxy.example:80x", false, "", "", 0},
      {"http://", false, "", "", 0},
      {"http://proxy example:80", false, "", "", 0},
      {"http://proxy.example;rm -rf:80", false, "", "", 0},
      {"proxy.example:3128", false, "", "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    const auto server = proxy::parseProxyAddress(c.answer);
    ASSERT_EQ(server.has_value(), c.taken);
    if (!server) continue;
    EXPECT_EQ(server->scheme, c.scheme);
    EXPECT_EQ(server->host, c.host);
    EXPECT_EQ(server->port, c.port);
  }
}

// The real libproxy with its environment module: the scheme's own variable, then http_proxy;
// no_proxy names hosts that go direct. (In a session that says it is GNOME's or KDE's, libproxy
// would take the desktop's settings instead.)
TEST(SystemProxy, LibproxyAnswersFromTheEnvironment) {
  unsetenv("DESKTOP_SESSION");
  unsetenv("GNOME_DESKTOP_SESSION_ID");
  unsetenv("KDE_FULL_SESSION");
  setenv("http_proxy", "http://192.0.2.10:3128", 1);
  setenv("https_proxy", "http://192.0.2.11", 1);
  setenv("no_proxy", "direct.example", 1);
  const auto https = proxy::proxiesForUrl("https://gateway.example/");
  ASSERT_EQ(https.size(), 1u);
  EXPECT_EQ(https[0].host, "192.0.2.11");
  EXPECT_EQ(https[0].port, 80);
  const auto http = proxy::proxiesForUrl("http://gateway.example/");
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0].host, "192.0.2.10");
  EXPECT_EQ(http[0].port, 3128);
  EXPECT_TRUE(proxy::proxiesForUrl("https://direct.example/").empty());
  unsetenv("https_proxy");
  const auto fallback = proxy::proxiesForUrl("https://gateway.example/");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].host, "192.0.2.10");
  unsetenv("http_proxy");
  unsetenv("no_proxy");
  EXPECT_TRUE(proxy::proxiesForUrl("https://gateway.example/").empty());
}

TEST(SystemProxySettings, TheGatewaysHttpAndHttpsProxiesAreWrittenWithTheProxysOwnScheme) {
  std::vector<std::string> asked;
  const ProxyLookup lookup = [&](const std::string &url) -> std::vector<ProxyServer> {
    asked.push_back(url);
    if (url.rfind("https:", 0) == 0) return {{"https", "tls.proxy", 443}, {"http", "plain.proxy", 8080}};
    return {{"http", "web.proxy", 80}};
  };
  const QList<QVariantMap> entries = systemProxyEntries(QStringLiteral("192.0.2.1"), lookup);
  EXPECT_EQ(asked, (std::vector<std::string>{"http://192.0.2.1/", "https://192.0.2.1/"}));
  QStringList lines;
  const QVariantMap settings =
      control::proxySettingsFromEntries(entries, [&](const QString &line) { lines << line; });
  // The first answer is taken, a proxy reached over TLS too; its scheme goes with it.
  EXPECT_EQ(settings, (QVariantMap{{"HTTPEnable", true}, {"HTTPServer", "web.proxy"}, {"HTTPPort", 80},
                                   {"HTTPProxyScheme", "http"}, {"HTTPSEnable", true}, {"HTTPSServer", "tls.proxy"},
                                   {"HTTPSPort", 443}, {"HTTPSProxyScheme", "https"}}));
  EXPECT_EQ(lines.filter(QStringLiteral("Proxy Info: ")).size(), 2) << lines.join('\n').toStdString();
  // No gateway, or a system without proxies: nothing.
  EXPECT_TRUE(systemProxyEntries(QString(), lookup).isEmpty());
  EXPECT_TRUE(systemProxyEntries(QStringLiteral("gw.example"), [](const std::string &) {
                return std::vector<ProxyServer>{};
              }).isEmpty());
}

} // namespace
} // namespace kova::app
