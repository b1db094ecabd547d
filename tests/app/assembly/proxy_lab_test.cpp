// The TCP 443 stream through the system's proxy, from the system's settings to the transport:
// libproxy is asked for the gateway as the tunnel configuration asks it, the answer goes into the
// provider's "Proxies" as the provider reads them, and the stream takes that proxy. tinyproxy in
// its own namespace is the only way from the client to the test gateway; the proxy is named once
// by the environment's settings and once by a PAC file (served beside the proxy). A proxy reached
// over TLS is tinyproxy behind a TLS front of the test's own, its certificate from a test CA in the
// product's trust folder; a forged one, or one naming another host, must be refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/assembly/system_proxy_settings.h"
#include "control/vpn/zarvo_vpn_manager.h"
#include "platform/core/poll_event_loop.h"
#include "tls_front.h"
#include "transport/lab_gateway.h"
#include "transport/netns_helper.h"
#include "tunnel/datapath/datapath.h"
#include "tunnel/provider/packet_tunnel_provider.h"
#include "tunnel/transport/ssl_stream.h"

using namespace kova::tunnel::transport;
using namespace kova::test;
using namespace std::chrono_literals;

namespace {

std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool waitListening(const Netns &ns, int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ns.exec("sh -c 'ss -Hltn sport = :" + std::to_string(port) + " | grep -q .'") == 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

pid_t spawnIn(const Netns &ns, const std::vector<std::string> &args) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<const char *> argv{"ip", "netns", "exec", ns.name().c_str()};
    for (const auto &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execvp("ip", const_cast<char *const *>(argv.data()));
    _exit(127);
  }
  return pid;
}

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

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

} // namespace

TEST(SystemProxyLab, Tcp443StreamTakesTheProxyTheSystemNames) {
  if (!canUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  if (sh("command -v tinyproxy") != 0) GTEST_SKIP() << "needs tinyproxy";
  Netns client("cli"), proxy("prx"), gateway("gw");
  ASSERT_TRUE(client.ok() && proxy.ok() && gateway.ok());
  ASSERT_TRUE(vethPair(client, "c0", "192.0.2.2/24", proxy, "p0", "192.0.2.1/24"));
  ASSERT_TRUE(vethPair(proxy, "p1", "198.51.100.1/24", gateway, "g0", "198.51.100.2/24"));

  char dir[] = "/tmp/kova-lab-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/tinyproxy.conf", log = std::string(dir) + "/tinyproxy.log";
  {
    std::ofstream c(conf);
    c << "Port 8888\nListen 192.0.2.1\nTimeout 30\nMaxClients 4\nAllow 192.0.2.0/24\nConnectPort 443\n"
      << "LogLevel Connect\nLogFile \"" << log << "\"\nUser root\nGroup root\n";
    std::ofstream pac(std::string(dir) + "/proxy.pac");
    pac << "function FindProxyForURL(url, host) {\n"
        << "  if (host == \"198.51.100.2\") return \"PROXY 192.0.2.1:8888\";\n  return \"DIRECT\";\n}\n";
  }
  const pid_t px = spawnIn(proxy, {"tinyproxy", "-d", "-c", conf});
  const pid_t web = spawnIn(proxy, {"python3", "-m", "http.server", "8000", "--bind", "192.0.2.1", "--directory", dir});
  ASSERT_TRUE(waitListening(proxy, 8888, 5000ms)) << slurp(log);
  ASSERT_TRUE(waitListening(proxy, 8000, 5000ms));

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
    ASSERT_TRUE(waitListening(proxy, 8888, 5000ms)) << slurp(log);
    // The gateway answers one stream's handshake on TCP 443 and returns every record it gets.
    std::atomic<bool> gwReady{false}, stop{false};
    std::thread gw([&] {
      if (!gateway.enter()) return;
      const int l = boundSocket(SOCK_STREAM, 443);
      gwReady = true;
      serveTlsEcho(l, stop);
      close(l);
    });
    while (!gwReady) std::this_thread::sleep_for(10ms);
    setenv("http_proxy", c.proxyVariable, 1);
    setenv("https_proxy", c.proxyVariable, 1);
    QVariantMap settings;
    std::vector<DataPacket::Kind> back;
    int directRc = -1, openRc = -1;
    std::string openError;
    std::thread cl([&] {
      if (!client.enter()) return;
      // What the tunnel configuration writes, in the form the provider reads.
      settings = kova::control::proxySettingsFromEntries(kova::app::systemProxyEntries(QStringLiteral("198.51.100.2")),
                                                         [](const QString &) {});
      const auto hp = sslProxyFromSettings(ProviderUtils::toConfigDict(settings));
      SslStream direct;
      directRc = direct.open("198.51.100.2", 443, 1000ms);
      if (!hp) return;
      SslStream s;
      openRc = s.open("198.51.100.2", 443, 5000ms, &*hp);
      if (openRc != 0) {
        openError = s.error() ? s.error() : "";
        return;
      }
      kova::platform::PollEventLoop loop;
      s.attach(loop, [&](const DataPacket &p) { back.push_back(p.kind); }, [](int32_t, const char *) {});
      const auto espPkt = udpPacket(300, true, "198.51.100.2");
      s.send(espPkt.data(), espPkt.size());
      loop.runUntil([&] { return !back.empty(); }, 5000ms);
      s.close();
    });
    cl.join();
    stop = true;
    gw.join();
    EXPECT_EQ(settings.value("HTTPSServer").toString(), QStringLiteral("192.0.2.1"));
    EXPECT_EQ(settings.value("HTTPSPort").toInt(), 8888);
    EXPECT_NE(directRc, 0);
    EXPECT_EQ(openRc, 0) << openError << "\n" << slurp(log);
    EXPECT_EQ(back, std::vector<DataPacket::Kind>{DataPacket::Esp});
  }
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  end(px);
  end(web);
  const std::string proxyLog = slurp(log);
  // Both streams asked the proxy for the gateway.
  size_t connects = 0;
  for (size_t at = proxyLog.find("CONNECT"); at != std::string::npos; at = proxyLog.find("CONNECT", at + 1)) ++connects;
  EXPECT_GE(connects, 2u) << proxyLog;
  sh(std::string("rm -rf ") + dir);
}

TEST(SystemProxyLab, Tcp443StreamReachesAProxyOverTlsAndRefusesOneItCannotTrust) {
  if (!canUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  if (sh("command -v tinyproxy") != 0) GTEST_SKIP() << "needs tinyproxy";
  Netns client("cli"), proxy("prx"), gateway("gw");
  ASSERT_TRUE(client.ok() && proxy.ok() && gateway.ok());
  ASSERT_TRUE(vethPair(client, "c0", "192.0.2.2/24", proxy, "p0", "192.0.2.1/24"));
  ASSERT_TRUE(vethPair(proxy, "p1", "198.51.100.1/24", gateway, "g0", "198.51.100.2/24"));
  char dir[] = "/tmp/kova-lab-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(makePki(dir)) << slurp(std::string(dir) + "/pki.log");
  const std::string conf = std::string(dir) + "/tinyproxy.conf", log = std::string(dir) + "/tinyproxy.log";
  {
    // Only the TLS front, on the proxy's own host, may use tinyproxy.
    std::ofstream c(conf);
    c << "Port 8888\nListen 127.0.0.1\nTimeout 30\nMaxClients 4\nAllow 127.0.0.1\nConnectPort 443\n"
      << "LogLevel Connect\nLogFile \"" << log << "\"\nUser root\nGroup root\n";
  }
  ASSERT_EQ(proxy.exec("ip link set lo up"), 0);
  const pid_t px = spawnIn(proxy, {"tinyproxy", "-d", "-c", conf});
  ASSERT_TRUE(waitListening(proxy, 8888, 5000ms)) << slurp(log);
  setenv("KOVA_TRUST_DIR", (std::string(dir) + "/trust").c_str(), 1);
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
      if (!proxy.enter()) return;
      const int l = boundSocket(SOCK_STREAM, 8443);
      ready = true;
      serveTlsFront(l, std::string(dir) + "/" + c.leaf + ".crt", std::string(dir) + "/" + c.leaf + ".key", "127.0.0.1",
                    8888, stop, &handshakes);
      close(l);
    });
    std::thread gw([&] {
      if (!gateway.enter()) return;
      const int l = boundSocket(SOCK_STREAM, 443);
      while (!ready) std::this_thread::sleep_for(10ms);
      serveTlsEcho(l, stop);
      close(l);
    });
    while (!ready) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(waitListening(proxy, 8443, 5000ms));
    QVariantMap settings;
    std::optional<HttpProxy> hp;
    std::vector<DataPacket::Kind> back;
    int openRc = -1;
    std::string openError;
    std::thread cl([&] {
      if (!client.enter()) return;
      settings = kova::control::proxySettingsFromEntries(kova::app::systemProxyEntries(QStringLiteral("198.51.100.2")),
                                                         [](const QString &) {});
      hp = sslProxyFromSettings(ProviderUtils::toConfigDict(settings));
      if (!hp) return;
      SslStream s;
      openRc = s.open("198.51.100.2", 443, 5000ms, &*hp);
      openError = s.error() ? s.error() : "";
      if (openRc != 0) return;
      kova::platform::PollEventLoop loop;
      s.attach(loop, [&](const DataPacket &p) { back.push_back(p.kind); }, [](int32_t, const char *) {});
      // Records larger than one TLS record of the proxy's session, and several at once.
      const auto big = udpPacket(1300, true, "198.51.100.2");
      for (int i = 0; i < 20; ++i) s.send(big.data(), big.size());
      loop.runUntil([&] { return back.size() >= 20; }, 5000ms);
      s.close();
    });
    cl.join();
    stop = true;
    gw.join();
    front.join();
    EXPECT_EQ(settings.value("HTTPSServer").toString(), QStringLiteral("192.0.2.1"));
    EXPECT_EQ(settings.value("HTTPSPort").toInt(), 8443);
    EXPECT_EQ(settings.value("HTTPSProxyScheme").toString(), QStringLiteral("https"));
    ASSERT_TRUE(hp.has_value());
    EXPECT_TRUE(hp->tls);
    if (c.trusted) {
      EXPECT_EQ(openRc, 0) << openError << "\n" << slurp(log);
      EXPECT_EQ(back, std::vector<DataPacket::Kind>(20, DataPacket::Esp));
      EXPECT_EQ(handshakes, 1);
    } else {
      EXPECT_EQ(openRc, EACCES);
      EXPECT_EQ(openError, "The proxy's certificate is not trusted");
      EXPECT_EQ(handshakes, 0);
    }
  }
  unsetenv("https_proxy");
  unsetenv("KOVA_TRUST_DIR");
  end(px);
  // Only the trusted proxy was asked for the gateway.
  const std::string proxyLog = slurp(log);
  size_t connects = 0;
  const std::string asked = "CONNECT 198.51.100.2:443";
  for (size_t at = proxyLog.find(asked); at != std::string::npos; at = proxyLog.find(asked, at + 1)) ++connects;
  EXPECT_EQ(connects, 1u) << proxyLog;
  sh(std::string("rm -rf ") + dir);
}
