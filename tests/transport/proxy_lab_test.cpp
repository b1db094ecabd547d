// The TCP 443 stream through an HTTP proxy: tinyproxy in its own namespace is the only way
// from the client to the test gateway; the stream must ask it for a tunnel (CONNECT), finish
// the handshake through it and carry IKE and ESP records both ways.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/core/poll_event_loop.h"
#include "transport/netns_helper.h"
#include "transport/lab_gateway.h"
#include "tunnel/datapath/datapath.h"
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

// Waits until something listens on the TCP port inside the namespace.
bool waitListening(const Netns &ns, int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ns.exec("sh -c 'ss -Hltn sport = :" + std::to_string(port) + " | grep -q .'") == 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

} // namespace

TEST(Tcp443ProxyLab, StreamGoesThroughTinyproxyWithConnect) {
  if (!canUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  if (sh("command -v tinyproxy") != 0) GTEST_SKIP() << "needs tinyproxy";
  Netns client("cli"), proxy("prx"), gateway("gw");
  ASSERT_TRUE(client.ok() && proxy.ok() && gateway.ok());
  // The client has no route to the gateway's network: only the proxy reaches it.
  ASSERT_TRUE(vethPair(client, "c0", "192.0.2.2/24", proxy, "p0", "192.0.2.1/24"));
  ASSERT_TRUE(vethPair(proxy, "p1", "198.51.100.1/24", gateway, "g0", "198.51.100.2/24"));

  char dir[] = "/tmp/kova-lab-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/tinyproxy.conf", log = std::string(dir) + "/tinyproxy.log";
  {
    std::ofstream c(conf);
    c << "Port 8888\nListen 192.0.2.1\nTimeout 30\nMaxClients 4\nAllow 192.0.2.0/24\nConnectPort 443\n"
      << "LogLevel Connect\nLogFile \"" << log << "\"\nUser root\nGroup root\n";
  }
  const pid_t px = fork();
  if (px == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("ip", "ip", "netns", "exec", proxy.name().c_str(), "tinyproxy", "-d", "-c", conf.c_str(),
           static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(waitListening(proxy, 8888, 5000ms)) << slurp(log);

  // The gateway answers the handshake on TCP 443 and returns every data record it gets.
  std::atomic<bool> gwReady{false}, stop{false};
  std::thread gw([&] {
    if (!gateway.enter()) return;
    const int l = boundSocket(SOCK_STREAM, 443);
    gwReady = true;
    serveTlsEcho(l, stop);
    close(l);
  });
  while (!gwReady) std::this_thread::sleep_for(10ms);

  // The proxy as the connection's settings carry it.
  const kova::tunnel::ConfigDict settings{{"HTTPSEnable", 1}, {"HTTPSProxy", "192.0.2.1"}, {"HTTPSPort", 8888}};
  const auto hp = sslProxyFromSettings(settings);
  ASSERT_TRUE(hp.has_value());

  std::vector<DataPacket::Kind> back;
  int openRc = -1, directRc = -1;
  std::string openError;
  std::thread cl([&] {
    if (!client.enter()) return;
    SslStream direct;
    directRc = direct.open("198.51.100.2", 443, 1000ms);  // no way there without the proxy
    SslStream s;
    openRc = s.open("198.51.100.2", 443, 5000ms, &*hp);
    if (openRc != 0) {
      openError = s.error() ? s.error() : "";
      return;
    }
    kova::platform::PollEventLoop loop;
    s.attach(loop, [&](const DataPacket &p) { back.push_back(p.kind); }, [](int32_t, const char *) {});
    const auto ikePkt = udpPacket(200, false, "198.51.100.2"), espPkt = udpPacket(300, true, "198.51.100.2");
    s.send(ikePkt.data(), ikePkt.size());
    s.send(espPkt.data(), espPkt.size());
    loop.runUntil([&] { return back.size() >= 2; }, 5000ms);
    s.close();
  });
  cl.join();
  stop = true;
  gw.join();
  kill(px, SIGTERM);
  int status = 0;
  waitpid(px, &status, 0);

  EXPECT_NE(directRc, 0);
  EXPECT_EQ(openRc, 0) << openError;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], DataPacket::Ike);
  EXPECT_EQ(back[1], DataPacket::Esp);
  const std::string proxyLog = slurp(log);
  EXPECT_NE(proxyLog.find("CONNECT"), std::string::npos) << proxyLog;
  EXPECT_NE(proxyLog.find("198.51.100.2"), std::string::npos) << proxyLog;
  sh(std::string("rm -rf ") + dir);
}
