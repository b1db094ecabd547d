// The engine's TCP 443 fallback in a private network namespace: the switch to the stream, IKE
// restarted toward the inner address, and ESP and IKE packets crossing in records both ways.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kit/ipsec/ipsec.h"
#include "platform/core/poll_event_loop.h"
#include "tunnel/datapath/datapath.h"
#include "transport/esp_lab_fixture.h"
#include "transport/lab_gateway.h"
#include "tunnel/transport/ssl_record.h"

using namespace kova::test;
using namespace std::chrono_literals;
using namespace kova::tunnel::transport;

namespace {

std::vector<std::vector<uint8_t>> g_permits, g_ike;
int g_connects = 0;
uint32_t g_connectPeer = 0;
uint16_t g_connectPort = 0;

int32_t fakeIke(const vsk_ipaddr *, uint16_t, uint8_t *d, uint32_t n, uint32_t, int32_t) {
  g_ike.emplace_back(d, d + n);
  return 0;
}
void fakePermit(VpnConnection *, uint8_t *b, int32_t n) { g_permits.emplace_back(b, b + n); }
int32_t fakeConnect(const vsk_ipaddr *peer, uint32_t, uint16_t port) {
  ++g_connects;
  g_connectPeer = peer->addr.v4;
  g_connectPort = port;
  return 0;
}

// The record of a connection whose gateway (outer and TCP 443) is 127.0.0.1.
void useLoopbackGateway(VpnConnection &c, ConnectionData &d) {
  c.m_conn_data = &d;
  c.m_server = "127.0.0.1";
  c.m_internal_addr = "10.20.0.1";
  c.m_gateway_addr = v4("127.0.0.1");
  c.m_local_addr = v4("127.0.0.1");
  g_vpnconnection = &c;
}


} // namespace


TEST(FallbackLab, SwitchesToTcp443AndCarriesBothKinds) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(system("ip link set lo up"), 0);
  // UDP 4500 does not get through; TCP 443 does.
  const bool haveNft = system("nft add table inet kova && nft 'add chain inet kova out { type filter hook output "
                              "priority 0 ; }' && nft add rule inet kova out udp dport 4500 drop") == 0;
  const bool haveTshark = system("command -v tshark >/dev/null") == 0;
  char dir[] = "/tmp/kova-fallback-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string pcap = std::string(dir) + "/lo.pcapng";
  pid_t cap = -1;
  if (haveTshark) {
    cap = startCapture("", "lo", pcap);
  }
  const int udpGw = boundSocket(SOCK_DGRAM, 4500, INADDR_LOOPBACK);
  ASSERT_GE(udpGw, 0);
  const int l = boundSocket(SOCK_STREAM, 443, INADDR_LOOPBACK);
  ASSERT_GE(l, 0);
  std::atomic<bool> stop{false};
  std::thread gw([&] { serveTlsEcho(l, stop); });

  kova::platform::PollEventLoop loop;
  kova::platform::setMainLoop(&loop);
  DatapathHooks h;
  h.ikeRecv = fakeIke;
  h.permit = fakePermit;
  h.keyConnect = fakeConnect;
  set_datapath_hooks(h);
  VpnConnection c;
  ConnectionData d;
  useLoopbackGateway(c, d);

  // The first IKE message goes out on UDP from the endpoint and never arrives.
  ASSERT_TRUE(create_ike_ep(&c, &d, 1));
  {
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(4500);
    g.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint8_t first[32] = {0, 0, 0, 0, 0x11};
    sendto(d.m_ike_fd, first, sizeof first, 0, reinterpret_cast<sockaddr *>(&g), sizeof g);
    pollfd p{udpGw, POLLIN, 0};
    if (haveNft) {
      EXPECT_EQ(poll(&p, 1, 200), 0) << "UDP 4500 should be dropped";
    }
  }

  // Not allowed (the gateway already answered on UDP): nothing happens.
  d.m_fallback_allowed = 0;
  request_ssl_fallback();
  loop.runFor(100ms);
  EXPECT_EQ(c.m_transport, kTransportUdp);
  EXPECT_EQ(g_connects, 0);

  d.m_fallback_allowed = 1;
  request_ssl_fallback();
  loop.runUntil([&] { return c.m_transport == kTransportTcp443; }, 3000ms);
  ASSERT_EQ(c.m_transport, kTransportTcp443);
  EXPECT_EQ(g_connects, 1);
  EXPECT_EQ(g_connectPeer, 0x0a140001u);
  EXPECT_EQ(g_connectPort, 4500);
  cancel_fallback();  // the TCP transport is in use: changes nothing
  EXPECT_EQ(c.m_transport, kTransportTcp443);

  // ESP out through the stream and back.
  ipsecUpcalls none{};
  IPSEC_init(&none);
  IPSEC_ParseScript("{ laddr 0.0.0.0 raddr 0.0.0.0 } ipsec { tladdr 127.0.0.1 traddr 127.0.0.1 encr_algs gcm  }",
                    nullptr);
  const uint8_t key[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  ASSERT_EQ(addGcmSa(0x5150, false, "127.0.0.1", "127.0.0.1", key, sizeof key), 0);
  static uint8_t buf[kTunBufferSize];
  uint8_t *pkt = buf + 4;
  std::memset(pkt, 0, 40);
  pkt[0] = 0x45;
  pkt[3] = 40;
  pkt[8] = 64;
  pkt[9] = 17;
  pkt[12] = 10; pkt[15] = 2; pkt[16] = 10; pkt[17] = 20; pkt[19] = 1;
  ipsecssl_apply(&c, pkt, 40);
  EXPECT_EQ(c.m_packets_sent, 1u);

  // IKE as the IKE glue frames it: record header, filler, IPv4 + UDP, marker and message.
  std::vector<uint8_t> ikePacket(28 + 40, 0);
  ikePacket[0] = 0x45;
  ikePacket[3] = static_cast<uint8_t>(ikePacket.size());
  ikePacket[9] = 17;
  ikePacket[12] = 127; ikePacket[15] = 1; ikePacket[16] = 10; ikePacket[17] = 20; ikePacket[19] = 1;
  ikePacket[20] = 0x11; ikePacket[21] = 0x94; ikePacket[22] = 0x11; ikePacket[23] = 0x94;
  ikePacket[25] = 48;
  ikePacket[40] = 0x77;
  std::vector<uint8_t> rec;
  buildDataRecord(ikePacket.data(), ikePacket.size(), rec);
  EXPECT_EQ(sslWriteAndCachePacket(&d, rec.data(), static_cast<uint32_t>(rec.size()), "test"),
            static_cast<int32_t>(rec.size()));

  loop.runUntil([&] { return !g_permits.empty() && !g_ike.empty(); }, 3000ms);
  ASSERT_EQ(g_permits.size(), 1u);
  const auto &esp = g_permits[0];
  EXPECT_EQ(std::vector<uint8_t>(esp.begin(), esp.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 2}));
  EXPECT_EQ(esp[4 + 28 + 2], 0x51);  // the SPI behind the outer IPv4 and UDP headers
  EXPECT_EQ(esp[4 + 28 + 3], 0x50);
  ASSERT_EQ(g_ike.size(), 1u);
  EXPECT_EQ(g_ike[0].size(), 40u);
  EXPECT_EQ(g_ike[0][12], 0x77);
  EXPECT_EQ(c.m_packets_received, 1u);

  close_ike_ep(&c, &d);  // also drops the stream
  EXPECT_EQ(d.m_read_stream, nullptr);
  stop = true;
  gw.join();
  close(l);
  close(udpGw);
  if (cap > 0) {
    usleep(300000);
    kill(cap, SIGINT);
    int st = 0;
    waitpid(cap, &st, 0);
    // tshark reads TCP 443 as TLS: ClientHello and ServerHello, then data records both ways.
    const std::string hs = commandOutput("tshark -r " + pcap + " -Y tls.handshake.type -T fields -e tls.handshake.type 2>/dev/null");
    EXPECT_NE(hs.find('1'), std::string::npos) << hs;
    EXPECT_NE(hs.find('2'), std::string::npos) << hs;
    const std::string data = commandOutput("tshark -r " + pcap +
                                    " -Y 'tls.record.content_type == 23' -T fields -e tcp.srcport 2>/dev/null");
    EXPECT_NE(data.find("443"), std::string::npos) << data;  // from the gateway
    bool fromClient = false;
    size_t pos = 0;
    while (pos < data.size()) {
      const size_t e = data.find('\n', pos);
      const std::string line = data.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
      if (!line.empty() && line != "443") fromClient = true;
      if (e == std::string::npos) break;
      pos = e + 1;
    }
    EXPECT_TRUE(fromClient) << data;
    const std::string udp = commandOutput("tshark -r " + pcap + " -Y 'udp.dstport == 4500' -T fields -e frame.number 2>/dev/null");
    if (haveNft) {
      EXPECT_TRUE(udp.empty()) << udp;  // dropped before it reached the wire
    }
  }
  system((std::string("rm -rf ") + dir).c_str());
  IPSEC_shutdown();
  g_vpnconnection = nullptr;
  kova::platform::setMainLoop(nullptr);
}

// A gateway that accepts TCP 443 and then stays silent: the handshake waits for up to its time
// limit, and the loop keeps running meanwhile (timers, liveness, the manager channel). A
// connection closed in the meantime does not take the late stream.
TEST(FallbackLab, SlowHandshakeDoesNotBlockTheLoop) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(system("ip link set lo up"), 0);
  const int l = boundSocket(SOCK_STREAM, 443, INADDR_LOOPBACK);
  ASSERT_GE(l, 0);

  kova::platform::PollEventLoop loop;
  kova::platform::setMainLoop(&loop);
  DatapathHooks h;
  h.keyConnect = fakeConnect;
  set_datapath_hooks(h);
  g_connects = 0;
  VpnConnection c;
  ConnectionData d;
  useLoopbackGateway(c, d);
  ASSERT_TRUE(create_ike_ep(&c, &d, 1));
  d.m_fallback_allowed = 1;

  request_ssl_fallback();
  bool ticked = false;
  const auto t0 = std::chrono::steady_clock::now();
  loop.postAfter(200ms, [&] { ticked = true; });
  ASSERT_TRUE(loop.runUntil([&] { return ticked; }, 3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms) << "the loop waited for the handshake";
  const int accepted = accept(l, nullptr, nullptr);  // the connect itself went through
  EXPECT_GE(accepted, 0);
  EXPECT_EQ(c.m_transport, kTransportUdp) << "no handshake yet";

  // The connection goes away while the handshake waits; then the gateway gives up too.
  close_ike_ep(&c, &d);
  if (accepted >= 0) close(accepted);
  loop.runFor(500ms);
  EXPECT_EQ(c.m_transport, kTransportUdp);
  EXPECT_EQ(d.m_read_stream, nullptr);
  EXPECT_EQ(g_connects, 0);
  close(l);
  g_vpnconnection = nullptr;
  kova::platform::setMainLoop(nullptr);
}
