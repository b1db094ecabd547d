// The TCP 443 stream through the system's proxy, from the system's settings to the transport:
// libproxy is asked for the gateway as the tunnel configuration asks it, the answer goes into the
// provider's "Proxies" as the provider reads them, and the stream takes that proxy. tinyproxy in
// its own namespace is the only way from the client to the test gateway; the proxy is named once
// by the environment's settings and once by a PAC file (served beside the proxy). A proxy reached
// over TLS is tinyproxy behind a TLS front of the test's own, its certificate from a test CA in the
// product's trust folder; a forged one, or one naming another host, must be refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/assembly/system_proxy_client.h"
#include "transport/tls_front.h"

using namespace kova::tunnel::transport;
using namespace kova::test;
using namespace std::chrono_literals;

namespace {

// A test PKI made with the openssl tool: a CA the product trusts, one it does not (with the same
// name), and leaves for the proxy's address and for another host.
bool makePki(const std::string &dir) {
  {
    std::ofstream f(dir + "/pki.sh");
    f << R"PKI(set -e
cd "$(dirname "$0")"
mkdir -p trust
ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.crt -days 2 \
         -subj '/CN=Kova Lab Proxy CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign; }
leaf() { openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.csr -subj '/CN=proxy'
         printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' $3 > $1.ext
         openssl x509 -req -in $1.csr -CA $2.crt -CAkey $2.key -CAcreateserial -days 2 -extfile $1.ext -out $1.crt; }
ca trusted; ca forger
leaf good trusted 192.0.2.1; leaf forged forger 192.0.2.1; leaf elsewhere trusted 192.0.2.9
cp trusted.crt trust/
)PKI";
  }
  return std::system(("sh " + dir + "/pki.sh >" + dir + "/pki.log 2>&1").c_str()) == 0;
}

} // namespace

TEST(SystemProxyLab, Tcp443StreamTakesTheProxyTheSystemNames) {
  if (!canUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  if (sh("command -v tinyproxy") != 0) GTEST_SKIP() << "needs tinyproxy";
  environmentProxySettingsOnly();
  ProxyLab lab;
  ASSERT_TRUE(lab.ok());
  {
    std::ofstream pac(lab.path("proxy.pac"));
    pac << "function FindProxyForURL(url, host) {\n"
        << "  if (host == \"198.51.100.2\") return \"PROXY 192.0.2.1:8888\";\n  return \"DIRECT\";\n}\n";
  }
  ASSERT_TRUE(lab.startTinyproxy()) << lab.proxyLog();
  lab.spawnIn(lab.proxy, {"python3", "-m", "http.server", "8000", "--bind", "192.0.2.1", "--directory", lab.dir()});
  ASSERT_TRUE(waitListening(lab.proxy, 8000, 5000ms));

  struct Case {
    const char *what;
    const char *proxyVariable; // http_proxy and https_proxy
  } cases[] = {
      {"environment", "http://192.0.2.1:8888"},
      {"PAC file", "pac+http://192.0.2.1:8000/proxy.pac"},
  };
  unsetenv("no_proxy");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EchoGateway gw(lab.gateway);
    setenv("http_proxy", c.proxyVariable, 1);
    setenv("https_proxy", c.proxyVariable, 1);
    const SystemProxyRun run = streamThroughTheSystemProxy(lab.client, 1, 300, true);
    gw.stop();
    EXPECT_EQ(run.settings.value("HTTPSServer").toString(), QStringLiteral("192.0.2.1"));
    EXPECT_EQ(run.settings.value("HTTPSPort").toInt(), 8888);
    EXPECT_NE(run.directRc, 0);
    EXPECT_EQ(run.openRc, 0) << run.openError << "\n" << lab.proxyLog();
    EXPECT_EQ(run.back, std::vector<DataPacket::Kind>{DataPacket::Esp});
  }
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  lab.stopPrograms();
  // Both streams asked the proxy for the gateway.
  EXPECT_EQ(lab.gatewayConnects(), 2u) << lab.proxyLog();
}

TEST(SystemProxyLab, Tcp443StreamReachesAProxyOverTlsAndRefusesOneItCannotTrust) {
  if (!canUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  if (sh("command -v tinyproxy") != 0) GTEST_SKIP() << "needs tinyproxy";
  environmentProxySettingsOnly();
  ProxyLab lab;
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(makePki(lab.dir())) << slurp(lab.path("pki.log"));
  // Only the TLS front, on the proxy's own host, may use tinyproxy.
  ASSERT_EQ(lab.proxy.exec("ip link set lo up"), 0);
  ASSERT_TRUE(lab.startTinyproxy("127.0.0.1", "127.0.0.1")) << lab.proxyLog();
  setenv("KOVA_TRUST_DIR", lab.path("trust").c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("http_proxy");
  setenv("https_proxy", "https://192.0.2.1:8443", 1);

  struct Case {
    const char *leaf;
    bool trusted;
  } cases[] = {
      {"good", true},
      {"forged", false},    // the same names, signed by a CA the product does not trust
      {"elsewhere", false}, // the trusted CA's certificate for another host
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.leaf);
    std::atomic<bool> ready{false}, stop{false};
    std::atomic<int> handshakes{0};
    std::thread front([&] {
      if (!lab.proxy.enter()) return;
      const int l = boundSocket(SOCK_STREAM, 8443);
      ready = true;
      serveTlsFront(l, lab.path(std::string(c.leaf) + ".crt"), lab.path(std::string(c.leaf) + ".key"), "127.0.0.1",
                    ProxyLab::kProxyPort, stop, &handshakes);
      close(l);
    });
    while (!ready) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(waitListening(lab.proxy, 8443, 5000ms));
    EchoGateway gw(lab.gateway);
    // Records larger than one TLS record of the proxy's session, and several at once.
    const SystemProxyRun run = streamThroughTheSystemProxy(lab.client, 20, 1300, false);
    gw.stop();
    stop = true;
    front.join();
    EXPECT_EQ(run.settings.value("HTTPSServer").toString(), QStringLiteral("192.0.2.1"));
    EXPECT_EQ(run.settings.value("HTTPSPort").toInt(), 8443);
    EXPECT_EQ(run.settings.value("HTTPSProxyScheme").toString(), QStringLiteral("https"));
    ASSERT_TRUE(run.proxy.has_value());
    EXPECT_TRUE(run.proxy->tls);
    if (c.trusted) {
      EXPECT_EQ(run.openRc, 0) << run.openError << "\n" << lab.proxyLog();
      EXPECT_EQ(run.back, std::vector<DataPacket::Kind>(20, DataPacket::Esp));
      EXPECT_EQ(handshakes, 1);
    } else {
      EXPECT_EQ(run.openRc, EACCES);
      EXPECT_EQ(run.openError, "The proxy's certificate is not trusted");
      EXPECT_EQ(handshakes, 0);
    }
  }
  unsetenv("https_proxy");
  unsetenv("KOVA_TRUST_DIR");
  lab.stopPrograms();
  // Only the trusted proxy was asked for the gateway.
  EXPECT_EQ(lab.gatewayConnects(), 1u) << lab.proxyLog();
}
