// The packet workers against a gateway socket in a private network namespace: inbound ESP is
// opened and delivered once (every replay dropped by the threaded path), IKE datagrams go to
// the hook, strangers are dropped; outbound traffic (a UDP segment train from an application)
// leaves as ESP with unique sequence numbers while another thread seals on the same SA.
// Run with every offload and with none (the fallbacks of a kernel without them), on one worker
// per direction and on several (batches sealed and opened at once, finished in order). Idle
// workers hand their buffers back and carry packets again afterwards.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/ipsec/ipsec.h"
#include "platform/netext/utun.h"
#include "transport/esp_lab_fixture.h"
#include "tunnel/datapath/packet_reference.h"
#include "tunnel/datapath/packet_workers.h"
#include "tunnel/datapath/tun_offload.h"

using namespace kova::tunnel::datapath;
using Bytes = std::vector<uint8_t>;
using kova::test::sendTo;
using kova::test::portOf;
using kova::test::udpBound;
using kova::test::v4;
using kova::test::packet::be32;

namespace {

// Receives one datagram within the time limit; empty when none came.
Bytes recvWithin(int s, int ms, sockaddr_in *from = nullptr) {
  pollfd p{s, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return {};
  uint8_t buf[70000];
  socklen_t fromLen = sizeof(sockaddr_in);
  const ssize_t n = recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(from),
                             from ? &fromLen : nullptr);
  return n > 0 ? Bytes(buf, buf + n) : Bytes{};
}

// The ESP datagram (no outer IP/UDP) of an inner IPv4/UDP packet 10.201.0.1:srcPort -> 10.201.0.2:7000.
Bytes sealInbound(const std::string &text, uint16_t srcPort = 7001) {
  uint8_t buf[2048] = {};
  uint8_t *p = buf + 64;
  const size_t len = 28 + text.size();
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  p[8] = 64;
  p[9] = 17;
  const uint8_t a[8] = {10, 201, 0, 1, 10, 201, 0, 2};
  std::memcpy(p + 12, a, 8);
  const uint16_t c = foldChecksum(addChecksumWords(p, 20, 0));
  std::memcpy(p + 10, &c, 2);
  p[20] = static_cast<uint8_t>(srcPort >> 8), p[21] = static_cast<uint8_t>(srcPort);
  p[22] = 0x1b, p[23] = 0x58;  // -> 7000
  p[24] = static_cast<uint8_t>((8 + text.size()) >> 8);
  p[25] = static_cast<uint8_t>(8 + text.size());
  std::memcpy(p + 28, text.data(), text.size());
  uint32_t n = static_cast<uint32_t>(len), off = 0;
  if (IPSEC_applyHeadroom(buf, sizeof buf, 64, &n, &off) != 0) return {};
  return Bytes(buf + off + 28, buf + off + n);
}

// Sends `train` from `sock` to 10.201.0.9:7003 as one UDP segment train of segSize-byte datagrams.
ssize_t sendTrain(int sock, const Bytes &train, uint16_t segSize) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(7003);
  inet_pton(AF_INET, "10.201.0.9", &dst.sin_addr);
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  iovec iov{const_cast<uint8_t *>(train.data()), train.size()};
  msghdr m{};
  m.msg_name = &dst;
  m.msg_namelen = sizeof dst;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr *cm = CMSG_FIRSTHDR(&m);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof segSize);
  std::memcpy(CMSG_DATA(cm), &segSize, sizeof segSize);
  return sendmsg(sock, &m, 0);
}

int openTun(bool vnet, char name[IFNAMSIZ]) {
  if (vnet) return kova::netext::openTunDevice("kvt%d", name);
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strcpy(ifr.ifr_name, "kvt%d");
  if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0) return -1;
  std::memcpy(name, ifr.ifr_name, IFNAMSIZ);
  return fd;
}

// What both tests stand on: a TUN device at 10.201.0.2 (MTU 1400), a static GCM SA pair toward
// the loopback gateway 127.0.0.2, the client's endpoint and the gateway's socket, and the
// workers' configuration over them.
struct Bed {
  int tun = -1, ep = -1, gw = -1;
  PacketWorkerConfig cfg;
};

void openBed(Bed &bed, bool offloads, const uint8_t (&key)[36]) {
  char name[IFNAMSIZ] = {};
  bed.tun = openTun(offloads, name);
  ASSERT_GE(bed.tun, 0);
  ASSERT_EQ(system(("ip addr add 10.201.0.2/24 dev " + std::string(name) + " && ip link set " + name +
                    " mtu 1400 up").c_str()),
            0);
  ASSERT_TRUE(kova::test::startLoopbackGcmTunnel(0x4242, key));
  bed.ep = udpBound("127.0.0.1", 0, true);
  bed.gw = udpBound("127.0.0.2", 4500);
  ASSERT_GE(bed.ep, 0);
  ASSERT_GE(bed.gw, 0);
  bed.cfg.tunFd = bed.tun;
  bed.cfg.tunVnetHdr = offloads;
  bed.cfg.udpFd = bed.ep;
  bed.cfg.local = v4("127.0.0.1");
  bed.cfg.localPort = portOf(bed.ep);
  bed.cfg.gateway = v4("127.0.0.2");
  bed.cfg.offloads = offloads;
}

} // namespace

struct WorkerCase {
  bool offloads;
  int threads;
  bool ownQueues = false;  // a TUN queue per transmit worker
};
void PrintTo(const WorkerCase &c, std::ostream *os) {
  *os << (c.offloads ? "offloads, " : "none, ") << c.threads << (c.ownQueues ? ", own queues" : "");
}
class PacketWorkersLab : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(PacketWorkersLab, CarryEspBothWaysDropReplaysAndKeepSequenceNumbersUnique) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  const bool offloads = GetParam().offloads;
  ASSERT_EQ(system("ip link set lo up"), 0);
  const uint8_t key[36] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3,
                           8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5, 0, 2, 8, 8};
  Bed bed;
  ASSERT_NO_FATAL_FAILURE(openBed(bed, offloads, key));
  const int tun = bed.tun, ep = bed.ep, gw = bed.gw;
  const int stranger = udpBound("127.0.0.3", 4500), app = udpBound("10.201.0.2", 7000);
  ASSERT_GE(stranger, 0);
  ASSERT_GE(app, 0);

  PacketWorkerConfig cfg = bed.cfg;
  cfg.threads = GetParam().threads;
  cfg.rxThreads = GetParam().threads;
  cfg.multiQueue = GetParam().ownQueues;
  std::mutex mu;
  std::vector<Bytes> ike;
  std::atomic<int> notes{0};
  PacketWorkerHooks hooks;
  hooks.ike = [&](const vsk_ipaddr &, uint16_t port, Bytes d) {
    EXPECT_EQ(port, 4500);
    std::lock_guard g(mu);
    ike.push_back(std::move(d));
  };
  hooks.countersChanged = [&] { ++notes; };
  PacketWorkers workers(cfg, hooks);
  ASSERT_TRUE(workers.start());
  // The workers may run fewer than asked (the machine's cores bound them), never none or more.
  const int threads = workers.threadsPerDirection();
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, GetParam().threads);
  EXPECT_GE(workers.receiveThreads(), 1);
  EXPECT_LE(workers.receiveThreads(), GetParam().threads);
  EXPECT_EQ(workers.features().udpGso, offloads);
  EXPECT_EQ(workers.features().udpGro, offloads);
  EXPECT_EQ(workers.features().tunOffload, offloads);
  EXPECT_EQ(workers.features().connected, true);
  // The device made by the product's own call is multi-queue: a queue per transmit worker when
  // asked. Otherwise, and on the plain device here, all the workers share one.
  EXPECT_EQ(workers.features().tunQueues, offloads && GetParam().ownQueues ? threads : 1);

  // Inbound: 40 packets of four flows, then every one again (replays), an IKE message and a
  // stranger's copy.
  constexpr int kIn = 40;
  std::vector<Bytes> esp;
  for (int i = 0; i < kIn; ++i) esp.push_back(sealInbound("inbound " + std::to_string(i), static_cast<uint16_t>(7001 + i % 4)));
  ipsecStats before{};
  IPSEC_getStats(&before);
  for (const auto &d : esp) sendTo(gw, "127.0.0.1", cfg.localPort, d.data(), d.size());
  for (auto it = esp.rbegin(); it != esp.rend(); ++it) sendTo(gw, "127.0.0.1", cfg.localPort, it->data(), it->size());
  Bytes ikeMsg(40, 0x33);
  std::memset(ikeMsg.data(), 0, 4);
  sendTo(gw, "127.0.0.1", cfg.localPort, ikeMsg.data(), ikeMsg.size());
  sendTo(stranger, "127.0.0.1", cfg.localPort, esp[0].data(), esp[0].size());
  std::set<std::string> got;
  int lastOfFlow[4] = {-1, -1, -1, -1};
  for (int i = 0; i < kIn; ++i) {
    sockaddr_in from{};
    Bytes d = recvWithin(app, 3000, &from);
    ASSERT_FALSE(d.empty()) << i;
    got.insert(std::string(d.begin(), d.end()));
    // Each flow arrives in the order it was sent, whichever worker wrote it.
    const int flow = ntohs(from.sin_port) - 7001, n = std::stoi(std::string(d.begin() + 8, d.end()));
    ASSERT_TRUE(flow >= 0 && flow < 4) << flow;
    EXPECT_GT(n, lastOfFlow[flow]) << "flow " << flow << " reordered";
    lastOfFlow[flow] = n;
  }
  EXPECT_EQ(got.size(), size_t{kIn});
  EXPECT_TRUE(recvWithin(app, 300).empty());  // no replay got through
  ipsecStats after{};
  IPSEC_getStats(&after);
  EXPECT_EQ(after.dropReplay - before.dropReplay, uint64_t{kIn});
  {
    std::lock_guard g(mu);
    ASSERT_EQ(ike.size(), 1u);
    EXPECT_EQ(ike[0], ikeMsg);
  }
  // The stranger's datagram never reaches a connected socket; unconnected, it is counted.
  EXPECT_LE(workers.foreignDrops(), 1u);
  for (int i = 0; i < 100 && notes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(notes.load(), 1);
  EXPECT_EQ(workers.takeCounters().received, uint64_t{kIn});

  // Outbound: an application's UDP segment train (20 x 1000 bytes) through the TUN device while
  // this thread seals 200 packets on the same SA, as the event loop's liveness ping would.
  const int sender = udpBound("10.201.0.2", 7002);
  ASSERT_GE(sender, 0);
  constexpr int kSegs = 20;
  Bytes train(kSegs * 1000);
  for (size_t i = 0; i < train.size(); ++i) train[i] = static_cast<uint8_t>(i / 1000 + i);
  std::set<uint32_t> seqs;
  for (const auto &d : esp) seqs.insert(be32(d.data() + 4));
  std::thread sealer([&] {
    for (int i = 0; i < 200; ++i) {
      const Bytes d = sealInbound("loop " + std::to_string(i));
      ASSERT_FALSE(d.empty());
      std::lock_guard g(mu);
      EXPECT_TRUE(seqs.insert(be32(d.data() + 4)).second);
    }
  });
  ASSERT_EQ(sendTrain(sender, train, 1000), static_cast<ssize_t>(train.size())) << std::strerror(errno);
  Bytes carried;
  uint32_t lastSeq = 0;
  for (int i = 0; i < kSegs; ++i) {
    Bytes d = recvWithin(gw, 3000);
    ASSERT_GE(d.size(), 8u) << i;
    EXPECT_EQ(be32(d.data()), 0x4242u);
    {
      std::lock_guard g(mu);
      EXPECT_TRUE(seqs.insert(be32(d.data() + 4)).second) << "sequence number used twice";
    }
    // The SA's datagrams leave in the order of their numbers (a gateway's replay window is short).
    EXPECT_GT(be32(d.data() + 4), lastSeq) << i;
    lastSeq = be32(d.data() + 4);
    // Opened with the inbound SA: a complete UDP datagram with a valid checksum.
    uint8_t buf[2048] = {};
    buf[0] = 0x45;
    const size_t total = 28 + d.size();
    buf[2] = static_cast<uint8_t>(total >> 8);
    buf[3] = static_cast<uint8_t>(total);
    buf[8] = 64;
    buf[9] = 17;
    buf[24] = static_cast<uint8_t>((8 + d.size()) >> 8);
    buf[25] = static_cast<uint8_t>(8 + d.size());
    std::memcpy(buf + 28, d.data(), d.size());
    uint32_t n = static_cast<uint32_t>(total), off = 0;
    ASSERT_EQ(IPSEC_permitInPlace(buf, &n, &off), 0) << i;
    const uint8_t *inner = buf + off;
    ASSERT_EQ(n, 28u + 1000) << i;
    uint16_t stored;
    std::memcpy(&stored, inner + 26, 2);
    EXPECT_EQ(stored, transportChecksum(inner, n)) << i;
    carried.insert(carried.end(), inner + 28, inner + n);
  }
  sealer.join();
  EXPECT_EQ(carried, train);
  EXPECT_EQ(seqs.size(), size_t{kIn} + 200 + kSegs);
  EXPECT_EQ(*seqs.rbegin(), uint32_t{kIn} + 200 + kSegs);  // none skipped
  EXPECT_EQ(workers.sendDrops(), 0u);

  // A burst of four trains of 40 back to back: batches of several trains each, on every worker,
  // still leave in the order of their numbers, none lost.
  const int big = 4 << 20;
  ASSERT_EQ(setsockopt(gw, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
  Bytes burst(40 * 1000, 0x5a);
  for (int t = 0; t < 4; ++t) ASSERT_EQ(sendTrain(sender, burst, 1000), static_cast<ssize_t>(burst.size())) << t;
  for (int i = 0; i < 160; ++i) {
    Bytes d = recvWithin(gw, 3000);
    ASSERT_GE(d.size(), 8u) << i;
    EXPECT_GT(be32(d.data() + 4), lastSeq) << i;
    lastSeq = be32(d.data() + 4);
  }
  EXPECT_EQ(lastSeq, uint32_t{kIn} + 200 + kSegs + 160);
  EXPECT_EQ(workers.sendDrops(), 0u);

  workers.stop();
  EXPECT_FALSE(workers.running());
  close(sender);
  close(app);
  close(stranger);
  close(gw);
  close(ep);
  close(tun);
  IPSEC_shutdown();
}

INSTANTIATE_TEST_SUITE_P(Offloads, PacketWorkersLab,
                         ::testing::Values(WorkerCase{true, 1}, WorkerCase{false, 1}, WorkerCase{true, 3},
                                           WorkerCase{true, 3, true}, WorkerCase{false, 3}),
                         [](const auto &i) {
                           return std::string(i.param.offloads ? "AllOffloads" : "NoOffloads") +
                                  (i.param.threads > 1 ? "ThreeWorkers" : "OneWorker") +
                                  (i.param.ownQueues ? "OwnQueues" : "");
                         });

// Workers hold their packet buffers while traffic flows, hand them back once idle, and carry
// packets again afterwards (the pages come back zeroed; nothing of a batch lived in them).
TEST(PacketWorkersIdle, BuffersGoBackWhenIdleAndTrafficFlowsAgain) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(system("ip link set lo up"), 0);
  const uint8_t key[36] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2, 3,
                           5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6, 6, 2, 4, 9};
  Bed bed;
  ASSERT_NO_FATAL_FAILURE(openBed(bed, true, key));
  const int tun = bed.tun, ep = bed.ep, gw = bed.gw;
  const int app = udpBound("10.201.0.2", 7000), sender = udpBound("10.201.0.2", 7004);
  ASSERT_GE(app, 0);
  ASSERT_GE(sender, 0);

  PacketWorkerConfig cfg = bed.cfg;
  cfg.threads = 2;
  cfg.rxThreads = 2;
  PacketWorkers workers(cfg, PacketWorkerHooks{});
  ASSERT_TRUE(workers.start());

  // Bursts both ways for a moment (segment trains out, runs of datagrams in), so batches fill
  // more than a page of the buffers; those pages are in memory meanwhile.
  const Bytes train(20 * 1000, 0x6b);
  const std::string text(900, 'b');
  size_t busy = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    for (int k = 0; k < 30; ++k) {
      const Bytes d = sealInbound(text);
      ASSERT_FALSE(d.empty());
      sendTo(gw, "127.0.0.1", cfg.localPort, d.data(), d.size());
    }
    ASSERT_EQ(sendTrain(sender, train, 1000), static_cast<ssize_t>(train.size())) << std::strerror(errno);
    busy = std::max(busy, workers.residentBufferBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(busy, 0u);

  // Idle: every worker hands its buffers back (each within about a second; generous bound).
  // The counts are taken meanwhile, as the event loop does.
  size_t resident = workers.residentBufferBytes();
  for (int i = 0; i < 200 && resident != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    workers.takeCounters();
    resident = workers.residentBufferBytes();
  }
  EXPECT_EQ(resident, 0u);

  // And a packet afterwards arrives whole.
  while (!recvWithin(app, 0).empty()) {
  }
  const Bytes d = sealInbound("after the rest");
  sendTo(gw, "127.0.0.1", cfg.localPort, d.data(), d.size());
  const Bytes got = recvWithin(app, 3000);
  EXPECT_EQ(std::string(got.begin(), got.end()), "after the rest");

  workers.stop();
  close(sender);
  close(app);
  close(gw);
  close(ep);
  close(tun);
  IPSEC_shutdown();
}

// The path MTU known at the start (learnt before the tunnel carried traffic) sets the TUN
// device's MTU to the largest inner packet whose ESP datagram fits it, so the system's TCP,
// connections already open included, sends segments that fit; a device already small enough,
// or a path with room, keeps its MTU.
TEST(PacketWorkersPath, DeviceMtuFitsThePathKnownAtTheStart) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(system("ip link set lo up"), 0);
  const uint8_t key[36] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3,
                           8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5, 0, 2, 8, 8};
  struct Case {
    int known, want;
  } cases[] = {
      {0, 1400},     // loopback's path has room
      {1280, 1182},  // 1280 - 28 (IPv4, UDP) - 56 (ESP header, IV, ICV): 74 whole blocks less the trailer
      {1500, 1400},  // 1406 would fit: the settings' MTU stays
      {600, 576},    // never below the configuration's least tunnel MTU
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.known);
    Bed bed;
    ASSERT_NO_FATAL_FAILURE(openBed(bed, false, key));
    ifreq ifr{};
    ASSERT_EQ(ioctl(bed.tun, TUNGETIFF, &ifr), 0);
    PacketWorkerConfig cfg = bed.cfg;
    cfg.knownPathMtu = c.known;
    PacketWorkers workers(cfg, PacketWorkerHooks{});
    ASSERT_TRUE(workers.start());
    ASSERT_EQ(ioctl(bed.ep, SIOCGIFMTU, &ifr), 0);
    EXPECT_EQ(ifr.ifr_mtu, c.want);
    if (c.known) {
      EXPECT_EQ(workers.pathMtu(), c.known);
    }
    EXPECT_EQ(workers.innerFit(), static_cast<int>(kova::kit::ipsec::innerPacketFit(workers.pathMtu(), VSK_AF_INET)));
    workers.stop();
    close(bed.gw);
    close(bed.ep);
    close(bed.tun);
    IPSEC_shutdown();
  }
}

// The device follows the path back up when it grows again (a link's MTU restored, an exception
// expired), to the MTU the tunnel's settings gave it and no higher, and stop() hands that MTU
// back. Left low, each datagram between the two sizes would be cut by the application's kernel
// into two packets, each sealed and sent on its own (UDP sent through the lab gateway at 3 Gbit/s
// offered fell to half after one spell on a 1280-byte path).
TEST(PacketWorkersPath, DeviceMtuFollowsThePathBackUpToTheSettingsMtu) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(system("ip link set lo mtu 1280 up"), 0);  // the path toward the gateway, for now
  const uint8_t key[36] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2, 3,
                           3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3};
  Bed bed;
  ASSERT_NO_FATAL_FAILURE(openBed(bed, false, key));
  const auto deviceMtu = [&] {
    ifreq ifr{};
    EXPECT_EQ(ioctl(bed.tun, TUNGETIFF, &ifr), 0);
    EXPECT_EQ(ioctl(bed.ep, SIOCGIFMTU, &ifr), 0);
    return ifr.ifr_mtu;
  };
  const int app = udpBound("10.201.0.2", 7005);
  ASSERT_GE(app, 0);
  {
    PacketWorkers workers(bed.cfg, PacketWorkerHooks{});
    ASSERT_TRUE(workers.start());
    EXPECT_EQ(deviceMtu(), 1182);
    workers.stop();
    EXPECT_EQ(deviceMtu(), 1400) << "stop() hands the settings' MTU back";
  }
  PacketWorkers workers(bed.cfg, PacketWorkerHooks{});
  ASSERT_TRUE(workers.start());
  EXPECT_EQ(deviceMtu(), 1182);
  ASSERT_EQ(system("ip link set lo mtu 65536"), 0);
  // The path is read again at a send, every few seconds (generous bound).
  const std::string text(100, 'u');
  int mtu = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((mtu = deviceMtu()) != 1400 && std::chrono::steady_clock::now() < until) {
    sendTo(app, "10.201.0.9", 7000, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(mtu, 1400) << "the device stays at the small path's fit";
  EXPECT_GT(workers.pathMtu(), 1500);
  workers.stop();
  close(app);
  close(bed.gw);
  close(bed.ep);
  close(bed.tun);
  IPSEC_shutdown();
}

namespace {

// A burst from idle toward the inner host beyond the tunnel (10.201.0.9:7003): `count`
// datagrams of 1000 bytes of `fill`, handed to the application's kernel at once.
void sendBurstToTheInnerHost(int sender, int count, uint8_t fill) {
  const Bytes payload(1000, fill);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(7003);
  inet_pton(AF_INET, "10.201.0.9", &dst.sin_addr);
  for (int k = 0; k < count; ++k)
    ASSERT_EQ(sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst),
              static_cast<ssize_t>(payload.size()));
}

} // namespace

// A backlog the application hands over at once, from idle, leaves at the pacer's floor for its
// first slot, not at memory speed (a gateway that reads datagram by datagram would drop what
// its socket cannot hold); the socket buffers follow the link's rate, which start() reads from
// the interface the socket sends through (a veth tells 10 Gbit/s, the loopback nothing).
TEST(PacketWorkersPace, BacklogFromIdleLeavesAtThePaceAndBuffersFollowTheLinksRate) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(system("ip link set lo up && ip link add kvp0 type veth peer name kvp1 && "
                   "ip addr add 10.203.0.1/24 dev kvp0 && ip link set kvp0 up && ip link set kvp1 up"),
            0);
  const int onVeth = udpBound("10.203.0.1", 0), onLoopback = udpBound("127.0.0.1", 0), onAny = udpBound("0.0.0.0", 0);
  EXPECT_EQ(linkRateOf(onVeth), 10'000'000'000ull);
  EXPECT_EQ(linkRateOf(onLoopback), 0u);
  EXPECT_EQ(linkRateOf(onAny), 0u);
  close(onVeth);
  close(onLoopback);
  close(onAny);

  const uint8_t key[36] = {1, 4, 1, 4, 2, 1, 3, 5, 6, 2, 3, 7, 3, 0, 9, 5, 0, 4,
                           8, 8, 0, 1, 6, 8, 8, 7, 2, 4, 2, 0, 9, 6, 9, 8, 0, 7};
  Bed bed;
  ASSERT_NO_FATAL_FAILURE(openBed(bed, false, key));
  const int sender = udpBound("10.201.0.2", 7004);
  ASSERT_GE(sender, 0);
  // The gateway's socket holds the whole backlog and stamps each datagram's arrival.
  const int big = 8 << 20, on = 1;
  ASSERT_EQ(setsockopt(bed.gw, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
  ASSERT_EQ(setsockopt(bed.gw, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);

  PacketWorkerConfig cfg = bed.cfg;
  cfg.threads = 2;
  {
    // The loopback tells no rate.
    PacketWorkers workers(cfg, PacketWorkerHooks{});
    ASSERT_TRUE(workers.start());
    EXPECT_EQ(workers.linkBitsPerSecond(), 0u);
    EXPECT_EQ(workers.socketBuffer(), kUnknownRateBufferBytes);
    workers.stop();
  }
  cfg.linkBitsPerSecond = 2'000'000'000;
  PacketWorkers workers(cfg, PacketWorkerHooks{});
  ASSERT_TRUE(workers.start());
  EXPECT_EQ(workers.linkBitsPerSecond(), 2'000'000'000u);
  EXPECT_EQ(workers.socketBuffer(), 2'000'000);  // 8 ms at 2 Gbit/s
  int got = 0;
  socklen_t gotLen = sizeof got;
  ASSERT_EQ(getsockopt(bed.ep, SOL_SOCKET, SO_SNDBUF, &got, &gotLen), 0);
  EXPECT_EQ(got, 2 * 2'000'000);  // the kernel doubles what it is asked for

  constexpr int kDatagrams = 240;
  ASSERT_NO_FATAL_FAILURE(sendBurstToTheInnerHost(sender, kDatagrams, 0x5a));

  // Each datagram's bytes on the wire and its arrival, stamped by the kernel (a slow host
  // only spreads them further).
  std::vector<std::pair<int64_t, size_t>> arrivals;
  int arrived = 0;
  for (; arrived < kDatagrams; ++arrived) {
    pollfd p{bed.gw, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    uint8_t buf[2048];
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec))];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(bed.gw, &m, 0);
    ASSERT_GT(n, 0);
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      arrivals.emplace_back(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec, static_cast<size_t>(n) + 28);
    }
  }
  EXPECT_EQ(arrived, kDatagrams);
  EXPECT_GT(workers.pacedWaits(), 0u);
  // Within the pacer's first slot: one burst, then the floor's pace.
  ASSERT_EQ(arrivals.size(), static_cast<size_t>(kDatagrams));
  size_t wire = 0, inFirstSlot = 0;
  for (const auto &[at, bytes] : arrivals) {
    wire += bytes;
    if (at - arrivals.front().first < SendPacer::kSlotNs) inFirstSlot += bytes;
  }
  const double most = SendPacer::kBurstBytes + SendPacer::kFloorBitsPerSecond / 8.0 * SendPacer::kSlotNs / 1e9;
  EXPECT_LE(static_cast<double>(inFirstSlot), most * 1.1) << wire << " bytes in all";
  EXPECT_GT(static_cast<double>(wire), most * 1.2);  // the backlog is larger than that

  workers.stop();
  close(sender);
  close(bed.gw);
  close(bed.ep);
  close(bed.tun);
  IPSEC_shutdown();
}

namespace {

// The device's drops so far, from the kernel's own counters (sysfs would show the namespace its
// mount was made in).
uint64_t deviceTxDropped(const char *name) {
  ifaddrs *all = nullptr;
  if (getifaddrs(&all) != 0) return ~0ull;
  uint64_t dropped = ~0ull;
  // Only a device's link entry carries its counters; a TUN device's has no address.
  for (const ifaddrs *a = all; a != nullptr; a = a->ifa_next)
    if ((a->ifa_addr == nullptr || a->ifa_addr->sa_family == AF_PACKET) && a->ifa_data != nullptr &&
        std::strcmp(a->ifa_name, name) == 0)
      dropped = static_cast<const rtnl_link_stats *>(a->ifa_data)->tx_dropped;
  freeifaddrs(all);
  return dropped;
}

} // namespace

// The provider's own device has its long queue from its creation, set while it is still down
// (on a device that is up the kernel stops and restarts its queues, which the tunnel's start
// would wait for), so the workers find nothing to lengthen.
TEST(PacketWorkersPace, TheProvidersDeviceIsMadeWithItsLongQueue) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  char name[IFNAMSIZ] = {};
  const int tun = kova::netext::openTunDevice("kvt%d", name);
  ASSERT_GE(tun, 0) << std::strerror(errno);
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name, IFNAMSIZ);
  ASSERT_EQ(ioctl(sock, SIOCGIFFLAGS, &ifr), 0);
  EXPECT_EQ(ifr.ifr_flags & IFF_UP, 0);
  ASSERT_EQ(ioctl(sock, SIOCGIFTXQLEN, &ifr), 0);
  EXPECT_EQ(ifr.ifr_qlen, kDeviceQueuePackets);
  close(sock);
  close(tun);
}

// A backlog from idle three times the kernel's default device queue (500) waits in the device
// while the pace grows from its floor: every datagram arrives and the device drops none (with
// the default queue, the application's kernel dropped about two thirds of it there).
TEST(PacketWorkersPace, BacklogFromIdleBeyondTheDefaultQueueWaitsInTheDevice) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(system("ip link set lo up"), 0);
  const uint8_t key[36] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2, 3,
                           5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6, 6, 2, 4, 9};
  Bed bed;
  ASSERT_NO_FATAL_FAILURE(openBed(bed, false, key));
  ifreq ifr{};
  ASSERT_EQ(ioctl(bed.tun, TUNGETIFF, &ifr), 0);
  char name[IFNAMSIZ] = {};
  std::memcpy(name, ifr.ifr_name, IFNAMSIZ - 1);
  ASSERT_EQ(ioctl(bed.ep, SIOCGIFTXQLEN, &ifr), 0);
  EXPECT_EQ(ifr.ifr_qlen, 500);  // the kernel's default, before the workers
  const int sender = udpBound("10.201.0.2", 7006);
  ASSERT_GE(sender, 0);
  const int big = 8 << 20;
  ASSERT_EQ(setsockopt(bed.gw, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);

  PacketWorkers workers(bed.cfg, PacketWorkerHooks{});
  ASSERT_TRUE(workers.start());
  ASSERT_EQ(ioctl(bed.ep, SIOCGIFTXQLEN, &ifr), 0);
  EXPECT_EQ(ifr.ifr_qlen, kDeviceQueuePackets);
  const uint64_t droppedBefore = deviceTxDropped(name);
  ASSERT_NE(droppedBefore, ~0ull);

  constexpr int kDatagrams = 1500;
  ASSERT_NO_FATAL_FAILURE(sendBurstToTheInnerHost(sender, kDatagrams, 0x6b));
  int arrived = 0;
  for (; arrived < kDatagrams; ++arrived)
    if (recvWithin(bed.gw, 5000).empty()) break;
  EXPECT_EQ(arrived, kDatagrams);
  EXPECT_EQ(deviceTxDropped(name) - droppedBefore, 0u);
  EXPECT_GT(workers.pacedWaits(), 0u);  // the backlog did wait for its pace

  workers.stop();
  close(sender);
  close(bed.gw);
  close(bed.ep);
  close(bed.tun);
  IPSEC_shutdown();
}
