// The transmit workers with a stand-in device (a datagram socket pair carrying frames with a
// virtio-net header, as a TUN device with offloads hands them over) and a gateway socket on
// the loopback: TCP segment trains cut at a small MSS into more segments than one batch holds
// leave whole, in order, with consecutive sequence numbers; and which senders reach the IKE
// hook and the device. No root needed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/ipsec/ipsec.h"
#include "transport/esp_lab_fixture.h"
#include "tunnel/datapath/packet_reference.h"
#include "tunnel/datapath/packet_workers.h"
#include "tunnel/datapath/tun_offload.h"

using namespace kova::tunnel::datapath;
using Bytes = std::vector<uint8_t>;
using kova::test::portOf;
using kova::test::udpBound;
using kova::test::v4;
using kova::test::packet::be32;

namespace {

// A TCP segment train 10.201.0.2:40000 -> 10.201.0.9:5201 as the device hands it over: the
// virtio-net header (TSO, partial checksum), then one IPv4 packet carrying `payload`.
Bytes tsoFrame(uint32_t tcpSeq, const Bytes &payload, uint16_t mss) {
  Bytes f(kVnetHdrLen + 40 + payload.size());
  VnetHeader h;
  h.flags = kVnetNeedsCsum;
  h.gsoType = kGsoTcpV4;
  h.hdrLen = 40;
  h.gsoSize = mss;
  h.csumStart = 20;
  h.csumOffset = 16;
  writeVnetHeader(h, f.data());
  uint8_t *p = f.data() + kVnetHdrLen;
  const size_t total = 40 + payload.size();
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = 6;
  const uint8_t a[8] = {10, 201, 0, 2, 10, 201, 0, 9};
  std::memcpy(p + 12, a, 8);
  uint8_t *t = p + 20;
  t[0] = 0x9c, t[1] = 0x40, t[2] = 0x14, t[3] = 0x51;  // 40000 -> 5201
  t[4] = static_cast<uint8_t>(tcpSeq >> 24), t[5] = static_cast<uint8_t>(tcpSeq >> 16);
  t[6] = static_cast<uint8_t>(tcpSeq >> 8), t[7] = static_cast<uint8_t>(tcpSeq);
  t[12] = 0x50;
  t[13] = 0x18;  // ACK, PSH
  t[14] = 0xff, t[15] = 0xff;
  std::memcpy(p + 40, payload.data(), payload.size());
  return f;
}

} // namespace

class PacketWorkersTx : public ::testing::TestWithParam<bool> {};

// Three frames at MSS 100: 90 segments, 90 more (together past one batch's slots), then 300
// (more than a batch holds at all). Every segment must leave, none twice, in number order.
TEST_P(PacketWorkersTx, SegmentTrainsLargerThanABatchLeaveWhole) {
  const bool offloads = GetParam();
  const uint8_t key[36] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2, 3,
                           5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6, 6, 2, 4, 9};
  ASSERT_TRUE(kova::test::startLoopbackGcmTunnel(0x5151, key));
  int dev[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, dev), 0);
  const int ep = udpBound("127.0.0.1", 0, true), gw = udpBound("127.0.0.2", 0);
  ASSERT_GE(ep, 0);
  ASSERT_GE(gw, 0);
  const int rcv = 4 << 20;
  if (setsockopt(gw, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) != 0)
    setsockopt(gw, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);

  constexpr uint16_t kMss = 100;
  const int counts[] = {90, 90, 300};
  Bytes stream;
  uint32_t tcpSeq = 1000;
  for (int segs : counts) {
    Bytes payload(static_cast<size_t>(segs) * kMss);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>((stream.size() + i) * 7 + 1);
    const Bytes f = tsoFrame(tcpSeq, payload, kMss);
    ASSERT_EQ(send(dev[1], f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
    stream.insert(stream.end(), payload.begin(), payload.end());
    tcpSeq += static_cast<uint32_t>(payload.size());
  }
  const int total = 90 + 90 + 300;

  PacketWorkerConfig cfg;
  cfg.tunFd = dev[0];
  cfg.tunVnetHdr = true;
  cfg.udpFd = ep;
  cfg.local = v4("127.0.0.1");
  cfg.localPort = portOf(ep);
  cfg.gateway = v4("127.0.0.2");
  cfg.gatewayPort = portOf(gw);
  cfg.offloads = offloads;
  PacketWorkers workers(cfg, {});
  ASSERT_TRUE(workers.start());

  Bytes carried;
  uint32_t expectSeq = 1000;
  for (int i = 0; i < total; ++i) {
    pollfd p{gw, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0) << "segment " << i << " of " << total << " never left";
    uint8_t d[2048];
    const ssize_t n = recv(gw, d, sizeof d, 0);
    ASSERT_GE(n, 8) << i;
    EXPECT_EQ(be32(d), 0x5151u);
    ASSERT_EQ(be32(d + 4), static_cast<uint32_t>(i + 1)) << "ESP sequence numbers out of order or skipped";
    uint8_t buf[2048] = {};
    const size_t outer = 28 + static_cast<size_t>(n);
    buf[0] = 0x45;
    buf[2] = static_cast<uint8_t>(outer >> 8);
    buf[3] = static_cast<uint8_t>(outer);
    buf[8] = 64;
    buf[9] = 17;
    buf[24] = static_cast<uint8_t>((8 + n) >> 8);
    buf[25] = static_cast<uint8_t>(8 + n);
    std::memcpy(buf + 28, d, static_cast<size_t>(n));
    uint32_t len = static_cast<uint32_t>(outer), off = 0;
    ASSERT_EQ(IPSEC_permitInPlace(buf, &len, &off), 0) << i;
    const uint8_t *inner = buf + off;
    ASSERT_EQ(len, 40u + kMss) << i;
    EXPECT_EQ(be32(inner + 24), expectSeq) << i;
    uint16_t stored;
    std::memcpy(&stored, inner + 36, 2);
    EXPECT_EQ(stored, transportChecksum(inner, len)) << i;
    carried.insert(carried.end(), inner + 40, inner + len);
    expectSeq += kMss;
  }
  pollfd p{gw, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "more datagrams than segments";
  EXPECT_EQ(carried, stream);
  EXPECT_EQ(workers.sendDrops(), 0u);

  workers.stop();
  close(gw);
  close(ep);
  close(dev[0]);
  close(dev[1]);
  IPSEC_shutdown();
}

INSTANTIATE_TEST_SUITE_P(Offloads, PacketWorkersTx, ::testing::Bool(),
                         [](const auto &i) { return std::string(i.param ? "UdpGso" : "PlainSends"); });

namespace {

// A UDP socket on 127.0.0.1 that shares its port (SO_REUSEPORT from the bind), as the provider's
// endpoint does.
int sharedEndpoint() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

// An IKE datagram as it arrives on the NAT traversal port: marker, then an IKE header with the
// given SPIs, version and exchange type, then a little body.
Bytes markedIke(uint8_t spiI, uint8_t spiR, uint8_t version, uint8_t exchange) {
  Bytes d(4 + 28 + 8, 0);
  if (spiI) d[4 + 7] = spiI;
  if (spiR) d[12 + 7] = spiR;
  d[21] = version;
  d[22] = exchange;
  d[23] = 0x08;
  d[31] = static_cast<uint8_t>(d.size() - 4);
  return d;
}

// ESP the workers' inbound SA opens: sealed with the fixture's outbound SA (same key and SPI).
Bytes sealedEsp(uint8_t mark, uint16_t payload = 20) {
  uint8_t buf[2048] = {};
  uint8_t *p = buf;
  const uint16_t total = static_cast<uint16_t>(28 + payload), udp = static_cast<uint16_t>(8 + payload);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  const uint8_t a[8] = {10, 201, 0, 9, 10, 201, 0, 2};
  std::memcpy(p + 12, a, 8);
  p[24] = static_cast<uint8_t>(udp >> 8);
  p[25] = static_cast<uint8_t>(udp);
  std::memset(p + 28, mark, payload);
  uint32_t len = total;
  if (IPSEC_applyEx(buf, sizeof buf, &len, nullptr, nullptr) != 0 || len <= 28) return {};
  return Bytes(buf + 28, buf + len);
}

struct SeenIke {
  std::mutex mu;
  std::vector<std::pair<vsk_ipaddr, Bytes>> got;
  size_t count() {
    std::lock_guard g(mu);
    return got.size();
  }
};

// What the receive tests stand on: the device as a socket pair, our shared endpoint with room
// for what a test queues before the start, the gateway's socket, and the workers' configuration
// over them (unconnected, so datagrams queued before the start are taken).
struct RxBed {
  int dev[2] = {-1, -1};
  int ep = -1, gw = -1;
  PacketWorkerConfig cfg;
  ~RxBed() {
    for (int fd : {gw, ep, dev[0], dev[1]})
      if (fd >= 0) close(fd);
  }
};

void openRxBed(RxBed &bed) {
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, bed.dev), 0);
  bed.ep = sharedEndpoint();
  bed.gw = udpBound("127.0.0.2", 0);
  ASSERT_GE(bed.ep, 0);
  ASSERT_GE(bed.gw, 0);
  const int rcv = 1 << 20;
  ASSERT_EQ(setsockopt(bed.ep, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv), 0);
  bed.cfg.tunFd = bed.dev[0];
  bed.cfg.udpFd = bed.ep;
  bed.cfg.local = v4("127.0.0.1");
  bed.cfg.localPort = portOf(bed.ep);
  bed.cfg.gateway = v4("127.0.0.2");
  bed.cfg.gatewayPort = portOf(bed.gw);
  bed.cfg.connectSocket = false;
}

} // namespace

struct SenderCase {
  bool connected;
  bool gro;  // off: the receive batches are plain datagrams
};
void PrintTo(const SenderCase &c, std::ostream *os) {
  *os << (c.connected ? "connected" : "unconnected") << (c.gro ? ", GRO" : ", plain");
}
class PacketWorkersSenders : public ::testing::TestWithParam<SenderCase> {};

// The gateway's ESP and IKE go their ways; from another address only an IKEv2 message of an SA
// that exists reaches the IKE hook (with its real sender), while ESP that would open, an
// IKE_SA_INIT and an IKEv1 message are dropped. Connected, that path is the side socket;
// unconnected, the workers' own receive batches, with GRO reads and without.
TEST_P(PacketWorkersSenders, AnotherSenderReachesOnlyTheIkeIntake) {
  const bool connected = GetParam().connected;
  const uint8_t key[36] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3,
                           8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5, 0, 2, 8, 8};
  ASSERT_TRUE(kova::test::startLoopbackGcmTunnel(0x6161, key));
  int dev[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, dev), 0);
  const int ep = sharedEndpoint(), gw = udpBound("127.0.0.2", 0), stranger = udpBound("127.0.0.3", 0);
  ASSERT_GE(ep, 0);
  ASSERT_GE(gw, 0);
  ASSERT_GE(stranger, 0);

  PacketWorkerConfig cfg;
  cfg.tunFd = dev[0];
  cfg.udpFd = ep;
  cfg.local = v4("127.0.0.1");
  cfg.localPort = portOf(ep);
  cfg.gateway = v4("127.0.0.2");
  cfg.gatewayPort = portOf(gw);
  cfg.connectSocket = connected;
  cfg.offloads = GetParam().gro;
  SeenIke seen;
  PacketWorkerHooks hooks;
  hooks.ike = [&seen](const vsk_ipaddr &from, uint16_t, Bytes d) {
    std::lock_guard g(seen.mu);
    seen.got.emplace_back(from, std::move(d));
  };
  PacketWorkers workers(cfg, std::move(hooks));
  ASSERT_TRUE(workers.start());
  ASSERT_EQ(workers.features().connected, connected);
  ASSERT_EQ(workers.features().elsewhere, connected);
  ASSERT_EQ(workers.features().udpGro, GetParam().gro);

  const uint16_t port = portOf(ep);
  auto send = [&](int from, const Bytes &d) { kova::test::sendTo(from, "127.0.0.1", port, d.data(), d.size()); };
  const Bytes info = markedIke(0x11, 0x22, 0x20, 37), init = markedIke(0x11, 0, 0x20, 34),
              initWithSpi = markedIke(0x11, 0x22, 0x20, 34), v1 = markedIke(0x11, 0x22, 0x10, 5);
  const Bytes forged = sealedEsp(0xee), esp = sealedEsp(0x77);
  ASSERT_FALSE(forged.empty());
  ASSERT_FALSE(esp.empty());
  send(stranger, forged);  // opens with the SA: only the sender check keeps it out
  send(stranger, init);
  send(stranger, initWithSpi);
  send(stranger, v1);
  send(stranger, info);
  send(gw, esp);
  send(gw, init);  // the gateway may start an SA

  std::vector<Bytes> delivered;
  for (int i = 0; i < 100 && (seen.count() < 2 || delivered.empty()); ++i) {
    pollfd p{dev[1], POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      uint8_t b[2048];
      const ssize_t n = recv(dev[1], b, sizeof b, 0);
      if (n > 0) delivered.emplace_back(b, b + n);
    }
  }
  // Whatever else would come has had its time.
  pollfd p{dev[1], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "a stranger's ESP reached the device";
  ASSERT_EQ(delivered.size(), 1u);
  ASSERT_EQ(delivered[0].size(), 48u);
  EXPECT_EQ(delivered[0][28], 0x77);  // the gateway's packet

  std::lock_guard g(seen.mu);
  ASSERT_EQ(seen.got.size(), 2u);
  const auto stranger3 = v4("127.0.0.3"), gateway = v4("127.0.0.2");
  bool fromStranger = false, fromGateway = false;
  for (const auto &[from, d] : seen.got) {
    if (from.addr.v4 == stranger3.addr.v4) {
      EXPECT_EQ(d, info);
      fromStranger = true;
    } else if (from.addr.v4 == gateway.addr.v4) {
      EXPECT_EQ(d, init);
      fromGateway = true;
    }
  }
  EXPECT_TRUE(fromStranger);
  EXPECT_TRUE(fromGateway);
  EXPECT_EQ(workers.foreignDrops(), 4u);

  workers.stop();
  close(stranger);
  close(gw);
  close(ep);
  close(dev[0]);
  close(dev[1]);
  IPSEC_shutdown();
}

INSTANTIATE_TEST_SUITE_P(Socket, PacketWorkersSenders,
                         ::testing::Values(SenderCase{true, true}, SenderCase{false, true}, SenderCase{true, false},
                                           SenderCase{false, false}),
                         [](const auto &i) {
                           return std::string(i.param.connected ? "Connected" : "Unconnected") +
                                  (i.param.gro ? "Gro" : "PlainDatagrams");
                         });

struct ReceiveCase {
  bool gro;
  int rxThreads;
  int rxBatch;  // small: many batches, opened at once and finished in turn
};
void PrintTo(const ReceiveCase &c, std::ostream *os) {
  *os << (c.gro ? "GRO, " : "plain, ") << c.rxThreads << " workers, batch " << c.rxBatch;
}
class PacketWorkersRx : public ::testing::TestWithParam<ReceiveCase> {};

// A gateway that sends datagram by datagram (nothing for GRO to coalesce): what it queued is
// taken in batches, many datagrams a call, and the replay window decides in the order the
// datagrams arrived although several workers open them at once. Queued: 1..4, 6..40, 30..40
// again (replays), 80, 41..79 (late but inside the 64-wide window); then 5 (never seen, but 75
// behind 80: too old) and 79 again. All but the replays and 5 reach the device once, in
// arrival order (one flow).
TEST_P(PacketWorkersRx, DatagramsOneByOneAreTakenInBatchesAndReplayDecidedInArrivalOrder) {
  const uint8_t key[36] = {1, 4, 1, 4, 2, 1, 3, 5, 6, 2, 3, 7, 3, 0, 9, 5, 0, 4,
                           8, 8, 0, 1, 6, 8, 8, 7, 2, 4, 2, 0, 9, 6, 9, 8, 0, 7};
  ASSERT_TRUE(kova::test::startLoopbackGcmTunnel(0x7171, key));
  RxBed bed;
  ASSERT_NO_FATAL_FAILURE(openRxBed(bed));
  const int gw = bed.gw, *dev = bed.dev;

  std::vector<Bytes> sealed(81);  // by sequence number
  for (int seq = 1; seq <= 80; ++seq) {
    sealed[static_cast<size_t>(seq)] = sealedEsp(static_cast<uint8_t>(seq));
    ASSERT_EQ(be32(sealed[static_cast<size_t>(seq)].data() + 4), static_cast<uint32_t>(seq));
  }
  std::vector<int> order, expected;
  const auto run = [](std::vector<int> &v, int from, int to) {
    for (int seq = from; seq <= to; ++seq) v.push_back(seq);
  };
  run(order, 1, 4), run(order, 6, 40), run(order, 30, 40), run(order, 80, 80), run(order, 41, 79);
  run(expected, 1, 4), run(expected, 6, 40), run(expected, 80, 80), run(expected, 41, 79);

  const uint16_t port = bed.cfg.localPort;
  for (int seq : order) {
    const Bytes &d = sealed[static_cast<size_t>(seq)];
    kova::test::sendTo(gw, "127.0.0.1", port, d.data(), d.size());
  }

  PacketWorkerConfig cfg = bed.cfg;
  cfg.offloads = GetParam().gro;
  cfg.rxThreads = GetParam().rxThreads;
  cfg.rxBatch = GetParam().rxBatch;
  ipsecStats before{};
  IPSEC_getStats(&before);
  PacketWorkers workers(cfg, {});
  ASSERT_TRUE(workers.start());
  ASSERT_EQ(workers.features().udpGro, GetParam().gro);

  std::vector<int> delivered;
  const auto collect = [&](size_t until, int rounds) {
    for (int i = 0; i < rounds && delivered.size() < until; ++i) {
      pollfd p{dev[1], POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t b[2048];
      const ssize_t n = recv(dev[1], b, sizeof b, 0);
      if (n == 48) delivered.push_back(b[28]);
    }
  };
  collect(expected.size(), 200);
  // Queued before the workers started: batches of many datagrams, not a call each.
  EXPECT_LE(workers.receiveCalls(), 2 * order.size() / static_cast<size_t>(cfg.rxBatch)) << "datagrams not taken in batches";
  // The held-back 5 arrives last, behind 80 by more than the window.
  kova::test::sendTo(gw, "127.0.0.1", port, sealed[5].data(), sealed[5].size());
  const Bytes last = sealed[79];  // a replay after it, so its verdict has been reached once this one's is
  kova::test::sendTo(gw, "127.0.0.1", port, last.data(), last.size());
  for (int i = 0; i < 200; ++i) {
    ipsecStats now{};
    IPSEC_getStats(&now);
    if (now.dropReplay - before.dropReplay >= 13) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  collect(expected.size() + 1, 4);  // whatever else would come has had its time
  EXPECT_EQ(delivered, expected);
  ipsecStats after{};
  IPSEC_getStats(&after);
  EXPECT_EQ(after.dropReplay - before.dropReplay, 13u);  // 30..40, 5, 79
  EXPECT_EQ(workers.foreignDrops(), 0u);

  workers.stop();
  IPSEC_shutdown();
}

INSTANTIATE_TEST_SUITE_P(Receive, PacketWorkersRx,
                         ::testing::Values(ReceiveCase{true, 1, 32}, ReceiveCase{true, 3, 4}, ReceiveCase{false, 1, 32},
                                           ReceiveCase{false, 3, 4}),
                         [](const auto &i) {
                           return std::string(i.param.gro ? "Gro" : "PlainDatagrams") +
                                  std::to_string(i.param.rxThreads) + "Workers";
                         });

// A steady stream whose batch came out small waits once for more, whatever its datagrams'
// size (acknowledgements taken in batches save their sender wake-ups). Queued before the
// start: a full batch (the stream is steady), then three more, a small batch that leaves the
// socket empty: one wait. A batch that fills, or one after a quiet spell, never waits.
TEST(PacketWorkersGather, ASteadyStreamsSmallBatchWaitsOnceForMore) {
  for (const uint16_t payload : {uint16_t{20}, uint16_t{1000}}) {
    SCOPED_TRACE(payload);
    const uint8_t key[36] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2, 3,
                             5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6, 6, 2, 4, 9};
    ASSERT_TRUE(kova::test::startLoopbackGcmTunnel(0x7272, key));
    RxBed bed;
    ASSERT_NO_FATAL_FAILURE(openRxBed(bed));
    const int gw = bed.gw, *dev = bed.dev;
    PacketWorkerConfig cfg = bed.cfg;
    cfg.offloads = false;
    cfg.rxThreads = 1;
    const int count = cfg.rxBatch + 3;
    for (int i = 0; i < count; ++i) {
      const Bytes d = sealedEsp(static_cast<uint8_t>(i), payload);
      ASSERT_FALSE(d.empty());
      kova::test::sendTo(gw, "127.0.0.1", cfg.localPort, d.data(), d.size());
    }
    PacketWorkers workers(cfg, {});
    ASSERT_TRUE(workers.start());
    int delivered = 0;
    for (int i = 0; i < 400 && delivered < count; ++i) {
      pollfd p{dev[1], POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      uint8_t b[2048];
      if (recv(dev[1], b, sizeof b, 0) == 28 + payload) ++delivered;
    }
    EXPECT_EQ(delivered, count);
    EXPECT_EQ(workers.gatherWaits(), 1u);
    workers.stop();
    IPSEC_shutdown();
  }
}

TEST(IkeFromElsewhere, OnlyAnIkev2MessageOfAnSaPasses) {
  struct Case {
    const char *what;
    Bytes d;
    bool passes;
  } cases[] = {
      {"INFORMATIONAL of an SA", markedIke(1, 2, 0x20, 37), true},
      {"CREATE_CHILD_SA of an SA", markedIke(1, 2, 0x20, 36), true},
      {"IKE_SA_INIT without a responder SPI", markedIke(1, 0, 0x20, 34), false},
      {"IKE_SA_INIT with both SPIs", markedIke(1, 2, 0x20, 34), false},
      {"no initiator SPI", markedIke(0, 2, 0x20, 37), false},
      {"IKEv1", markedIke(1, 2, 0x10, 5), false},
      {"ESP (no marker)", [] { Bytes d = markedIke(1, 2, 0x20, 37); d[3] = 1; return d; }(), false},
      {"a short header", Bytes(20, 0), false},
  };
  for (const auto &c : cases) EXPECT_EQ(ikeFromElsewhere(c.d.data(), c.d.size()), c.passes) << c.what;
}
