// The engine's packet path: header builders, the UDP endpoint's dispatch (ESP from the gateway
// only, IKE from elsewhere only as an IKEv2 message of an SA; ESP
// rebuilt for the inbound path, no datagram control channel) and the outbound ESP path, in a
// private network namespace so port 4500 belongs to this test alone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "kit/ipsec/ipsec.h"
#include "platform/core/poll_event_loop.h"
#include "transport/esp_lab_fixture.h"
#include "tunnel/datapath/datapath.h"

using namespace std::chrono_literals;
using kova::test::udpBound;
using kova::test::v4;

namespace {

struct Seen {
  std::vector<std::vector<uint8_t>> ike, permit;
  std::vector<uint32_t> ikeFrom;
} g_seen;

int32_t fakeIkeRecv(const vsk_ipaddr *from, uint16_t, uint8_t *data, uint32_t len, uint32_t, int32_t marked) {
  EXPECT_EQ(marked, 1);
  g_seen.ike.emplace_back(data, data + len);
  g_seen.ikeFrom.push_back(from->addr.v4);
  return 0;
}
void fakePermit(VpnConnection *, uint8_t *buf, int32_t len) { g_seen.permit.emplace_back(buf, buf + len); }

void sendTo(int s, uint16_t port, const std::vector<uint8_t> &d) {
  kova::test::sendTo(s, "127.0.0.1", port, d.data(), d.size());
}

} // namespace

TEST(DatapathLab, EndpointTakesOnlyTheGatewayAndCarriesEsp) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(system("ip link set lo up"), 0);
  kova::platform::PollEventLoop loop;
  kova::platform::setMainLoop(&loop);
  DatapathHooks hooks;
  hooks.ikeRecv = fakeIkeRecv;
  hooks.permit = fakePermit;
  set_datapath_hooks(hooks);
  g_seen = Seen{};

  VpnConnection conn;
  ConnectionData data;
  conn.m_local_addr = v4("127.0.0.1");
  conn.m_gateway_addr = v4("127.0.0.1");
  conn.m_conn_data = &data;
  g_vpnconnection = &conn;
  ASSERT_FALSE(create_ike_ep(&conn, &data, 0));
  ASSERT_TRUE(create_ike_ep(&conn, &data, 1));
  ASSERT_NE(data.m_ike_port, 0);

  const int gw = udpBound("127.0.0.1", 4500), stranger = udpBound("127.0.0.2", 4500);
  ASSERT_GE(gw, 0);
  ASSERT_GE(stranger, 0);
  std::vector<uint8_t> ike(60, 0x11);
  std::memset(ike.data(), 0, 4);
  std::vector<uint8_t> esp(100, 0x22);
  const std::vector<uint8_t> trigger = {1, 0, 0, 0, 2, 0, 0, 0};
  // An IKEv2 INFORMATIONAL of an SA (both SPIs set) from elsewhere: a gateway that moved, for
  // the engine to judge.
  std::vector<uint8_t> info(40, 0);
  info[11] = 1, info[19] = 2, info[21] = 0x20, info[22] = 37;
  sendTo(stranger, data.m_ike_port, ike);      // not the gateway, not IKEv2: dropped
  sendTo(stranger, data.m_ike_port, trigger);  // the old loopback trigger does nothing
  sendTo(stranger, data.m_ike_port, esp);      // ESP from elsewhere: dropped
  sendTo(stranger, data.m_ike_port, info);
  sendTo(gw, data.m_ike_port, ike);
  sendTo(gw, data.m_ike_port, esp);
  loop.runUntil([&] { return g_seen.permit.size() >= 1 && g_seen.ike.size() >= 2; }, 2000ms);
  loop.runFor(100ms);
  ASSERT_EQ(g_seen.ike.size(), 2u);
  EXPECT_EQ(g_seen.ike[0], info);
  EXPECT_EQ(g_seen.ikeFrom[0], 0x7f000002u);
  EXPECT_EQ(g_seen.ike[1], ike);
  EXPECT_EQ(g_seen.ikeFrom[1], 0x7f000001u);
  ASSERT_EQ(g_seen.permit.size(), 1u);
  const auto &p = g_seen.permit[0];
  ASSERT_EQ(p.size(), 132u);  // family header, IPv4 header (128), UDP header (108), datagram
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 2}));
  EXPECT_EQ((p[6] << 8) | p[7], 128);
  EXPECT_EQ((p[28] << 8) | p[29], 108);
  EXPECT_EQ((p[24] << 8) | p[25], 4500);
  EXPECT_EQ((p[26] << 8) | p[27], data.m_ike_port);
  EXPECT_EQ(ike_ep_foreign_drops(), 3u);

  // Outbound: the kit encapsulates in place, the endpoint sends ESP to the gateway's port 4500.
  ipsecUpcalls none{};
  IPSEC_init(&none);
  IPSEC_ParseScript("{ laddr 0.0.0.0 raddr 0.0.0.0 } ipsec { tladdr 127.0.0.1 traddr 127.0.0.1 encr_algs any "
                    "encr_auth_algs any }",
                    nullptr);
  const uint8_t key[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(kova::test::addGcmSa(0x4242, false, "127.0.0.1", "127.0.0.1", key, sizeof key), 0);
  static uint8_t buf[kTunBufferSize];
  uint8_t *pkt = buf + 4;
  // The packet is encapsulated in place: every send starts from a fresh inner packet.
  auto inner = [&](uint8_t tos) {
    std::memset(pkt, 0, 48);
    pkt[0] = 0x45;
    pkt[1] = tos;
    pkt[3] = 48;
    pkt[8] = 64;
    pkt[9] = 17;
    pkt[12] = 10; pkt[15] = 2; pkt[16] = 10; pkt[17] = 1; pkt[19] = 1;
  };
  inner(0xb8);
  int one = 1;
  setsockopt(gw, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
  // Receives one datagram and its TOS byte.
  auto recvWithTos = [&](std::vector<uint8_t> &out) {
    uint8_t data[2048], control[64];
    iovec iov{data, sizeof data};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(gw, &m, MSG_DONTWAIT);
    out.assign(data, data + (n > 0 ? n : 0));
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) return int(*CMSG_DATA(c));
    return -1;
  };
  ipsec_apply(&conn, pkt, 48);
  EXPECT_EQ(conn.m_packets_sent, 1u);
  std::vector<uint8_t> got;
  EXPECT_EQ(recvWithTos(got), 0xb8);  // no configured value: the inner packet's TOS
  ASSERT_EQ(got.size(), 8u + 8 + 52 + 16);  // ESP header, IV, payload padded to 4, ICV
  EXPECT_EQ(got[2], 0x42);
  EXPECT_EQ(got[3], 0x42);
  // A configured DSCP applies to every outer packet (46 is the TOS byte 184).
  conn.m_tos = 46;
  inner(0x20);
  ipsec_apply(&conn, pkt, 48);
  EXPECT_EQ(recvWithTos(got), 184);
  conn.m_tos = 0;
  inner(0x20);
  ipsec_apply(&conn, pkt, 48);
  EXPECT_EQ(recvWithTos(got), 0x20);

  // A TUN read burst: datagrams queue while the batch is open and leave together, in order, when
  // it closes; a TOS change sends what was queued first, so each datagram keeps its own TOS.
  auto seqOf = [](const std::vector<uint8_t> &d) {
    return d.size() < 8 ? 0u : (uint32_t{d[4]} << 24) | (uint32_t{d[5]} << 16) | (uint32_t{d[6]} << 8) | d[7];
  };
  uint64_t sent = conn.m_packets_sent;
  ipsec_batch(&conn, true);
  for (int i = 0; i < 3; ++i) {
    inner(0x20);
    ipsec_apply(&conn, pkt, 48);
  }
  EXPECT_EQ(conn.m_packets_sent, sent);
  recvWithTos(got);
  EXPECT_TRUE(got.empty());  // nothing on the wire yet
  inner(0x28);
  ipsec_apply(&conn, pkt, 48);
  EXPECT_EQ(conn.m_packets_sent, sent + 3);
  ipsec_batch(&conn, false);
  EXPECT_EQ(conn.m_packets_sent, sent + 4);
  uint32_t lastSeq = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(recvWithTos(got), i < 3 ? 0x20 : 0x28) << i;
    ASSERT_EQ(got.size(), 8u + 8 + 52 + 16) << i;
    EXPECT_GT(seqOf(got), lastSeq) << i;  // sent in the order they were encapsulated
    lastSeq = seqOf(got);
  }
  // More than a batch holds: it leaves as it fills, the rest when the batch closes.
  sent = conn.m_packets_sent;
  ipsec_batch(&conn, true);
  for (int i = 0; i < kTunPacketsPerWakeup + 5; ++i) {
    inner(0x28);
    ipsec_apply(&conn, pkt, 48);
  }
  EXPECT_EQ(conn.m_packets_sent, sent + kTunPacketsPerWakeup);
  ipsec_batch(&conn, false);
  EXPECT_EQ(conn.m_packets_sent, sent + kTunPacketsPerWakeup + 5);
  for (int i = 0; i < kTunPacketsPerWakeup + 5; ++i) {
    EXPECT_EQ(recvWithTos(got), 0x28) << i;
    EXPECT_EQ(seqOf(got), lastSeq + 1) << i;
    lastSeq = seqOf(got);
  }
  recvWithTos(got);
  EXPECT_TRUE(got.empty());
  // The socket closes with datagrams queued: they are dropped, never sent on a later socket.
  sent = conn.m_packets_sent;
  ipsec_batch(&conn, true);
  inner(0x28);
  ipsec_apply(&conn, pkt, 48);
  close_ike_ep(&conn, &data);
  ipsec_batch(&conn, false);
  EXPECT_EQ(conn.m_packets_sent, sent);
  recvWithTos(got);
  EXPECT_TRUE(got.empty()) << seqOf(got);

  close_ike_ep(&conn, &data);
  EXPECT_EQ(data.m_ike_fd, -1);
  close(gw);
  close(stranger);
  IPSEC_shutdown();
  g_vpnconnection = nullptr;
  kova::platform::setMainLoop(nullptr);
}
