// The TCP 443 fallback against a test gateway in network namespaces, with UDP 4500 dropped by
// nftables: the handshake is decoded as TLS by tshark, and IKE and ESP packets cross in records
// both ways.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/core/poll_event_loop.h"
#include "transport/netns_helper.h"
#include "transport/lab_gateway.h"
#include "tunnel/transport/ssl_record.h"
#include "tunnel/transport/ssl_stream.h"

using namespace kova::tunnel::transport;
using namespace kova::test;
using namespace std::chrono_literals;


TEST(Tcp443Lab, FallbackCarriesIkeAndEspWhenUdpIsDropped) {
  if (!canUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  if (sh("command -v nft") != 0 || sh("command -v tshark") != 0) GTEST_SKIP() << "needs nft and tshark";
  Netns client("cli"), gateway("gw");
  ASSERT_TRUE(client.ok() && gateway.ok());
  ASSERT_TRUE(vethPair(client, "c0", "192.0.2.2/24", gateway, "g0", "192.0.2.1/24"));
  ASSERT_EQ(client.exec("nft add table inet kova"), 0);
  ASSERT_EQ(client.exec("nft 'add chain inet kova out { type filter hook output priority 0 ; }'"), 0);
  ASSERT_EQ(client.exec("nft add rule inet kova out udp dport 4500 drop"), 0);

  char dir[] = "/tmp/kova-lab-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string pcap = std::string(dir) + "/tcp443.pcapng";
  const pid_t cap = startCapture("ip netns exec " + client.name(), "c0", pcap);

  // The gateway: counts UDP 4500 datagrams, answers the handshake on TCP 443 and returns every
  // data record it gets.
  std::atomic<int> udpSeen{0};
  std::atomic<bool> gwReady{false}, stop{false};
  std::thread gw([&] {
    if (!gateway.enter()) return;
    const int u = boundSocket(SOCK_DGRAM, 4500), l = boundSocket(SOCK_STREAM, 443);
    gwReady = true;
    serveTlsEcho(l, stop, u, &udpSeen);
    close(l);
    close(u);
  });
  while (!gwReady) std::this_thread::sleep_for(10ms);

  std::vector<DataPacket::Kind> back;
  int openRc = -1;
  std::thread cl([&] {
    if (!client.enter()) return;
    // IKE over UDP first: nftables drops it, nothing comes back.
    const int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in gwAddr{};
    gwAddr.sin_family = AF_INET;
    gwAddr.sin_port = htons(4500);
    inet_pton(AF_INET, "192.0.2.1", &gwAddr.sin_addr);
    const uint8_t ike[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    sendto(u, ike, sizeof ike, 0, reinterpret_cast<sockaddr *>(&gwAddr), sizeof gwAddr);
    pollfd pu{u, POLLIN, 0};
    poll(&pu, 1, 300);
    close(u);
    // The fallback.
    SslStream s;
    openRc = s.open("192.0.2.1", 443, 3000ms);
    if (openRc != 0) return;
    kova::platform::PollEventLoop loop;
    s.attach(loop, [&](const DataPacket &p) { back.push_back(p.kind); }, [](int32_t, const char *) {});
    const auto ikePkt = udpPacket(200, false, "192.0.2.2"), espPkt = udpPacket(300, true, "192.0.2.2");
    s.send(ikePkt.data(), ikePkt.size());
    s.send(espPkt.data(), espPkt.size());
    loop.runUntil([&] { return back.size() >= 2; }, 3000ms);
    s.close();
  });
  cl.join();
  stop = true;
  gw.join();
  std::this_thread::sleep_for(500ms);
  kill(cap, SIGINT);
  int status = 0;
  waitpid(cap, &status, 0);

  EXPECT_EQ(openRc, 0);
  EXPECT_EQ(udpSeen.load(), 0);  // UDP 4500 never arrived
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], DataPacket::Ike);
  EXPECT_EQ(back[1], DataPacket::Esp);

  // tshark reads the stream as TLS: the ClientHello, the ServerHello and data records both ways.
  const std::string hs = commandOutput("tshark -r " + pcap + " -Y tls.handshake.type -T fields -e tls.handshake.type 2>/dev/null");
  EXPECT_NE(hs.find('1'), std::string::npos) << hs;
  EXPECT_NE(hs.find('2'), std::string::npos) << hs;
  const std::string data = commandOutput("tshark -r " + pcap + " -Y 'tls.record.content_type == 23' -T fields -e ip.src 2>/dev/null");
  EXPECT_NE(data.find("192.0.2.2"), std::string::npos) << data;
  EXPECT_NE(data.find("192.0.2.1"), std::string::npos) << data;
  sh(std::string("rm -rf ") + dir);
}
