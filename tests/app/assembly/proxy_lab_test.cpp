// The TCP 443 stream through the system's proxy, from the system's settings to the transport:
// libproxy is asked for the gateway as the tunnel configuration asks it, the answer goes into the
// provider's "Proxies" as the provider reads them, and the stream takes that proxy. tinyproxy in
// its own namespace is the only way from the client to the test gateway; the proxy is named once
// by the environment's settings and once by a PAC file (served beside the proxy).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/assembly/system_proxy_settings.h"
#include "control/vpn/zarvo_vpn_manager.h"
#include "platform/core/poll_event_loop.h"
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
