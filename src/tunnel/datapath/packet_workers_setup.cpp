// The packet workers' start and stop, the side socket for other senders, the path MTU, counters
// and what both directions' workers share (turns, the take lock, idle waits).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "ike/core/ike.h"
#include "kit/ipsec/ipsec.h"
#include "support/log/line_limiter.h"
#include "tunnel/datapath/datapath.h"
#include "tunnel/datapath/packet_workers_parts.h"
#include "tunnel/errors/vpn_errors.h"

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

namespace kova::tunnel::datapath {

namespace {

// Attaches one more queue to the multi-queue TUN device behind fd (same flags); -1 when the
// device has a single queue or the kernel refuses.
int openTunQueue(int fd) {
  ifreq ifr{};
  if (ioctl(fd, TUNGETIFF, &ifr) != 0 || (ifr.ifr_flags & IFF_MULTI_QUEUE) == 0) return -1;
  const int q = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (q < 0) return -1;
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE | (ifr.ifr_flags & IFF_VNET_HDR));
  if (ioctl(q, TUNSETIFF, &ifr) != 0) {
    ::close(q);
    return -1;
  }
  return q;
}

// A TCP SYN (IPv4 without options in the way of a quick look, or IPv6): the one packet whose
// MSS is clamped. Anything it misses, clampTcpMss would leave alone as well.
bool tcpSyn(const uint8_t *p, size_t len) {
  if (len >= 40 && (p[0] >> 4) == 4 && p[9] == 6) {
    const size_t ihl = (p[0] & 0x0f) * 4u;
    return len >= ihl + 20 && (p[ihl + 13] & 0x02) != 0;
  }
  return len >= 60 && (p[0] >> 4) == 6 && p[6] == 6 && (p[53] & 0x02) != 0;
}

void setBuffer(int fd, int force, int plain, int bytes) {
  // The forced form passes the system's limit (the provider has CAP_NET_ADMIN); else the limit holds.
  if (setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) != 0)
    setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
}

} // namespace

bool ikeFromElsewhere(const uint8_t *d, size_t len) {
  if (len < kMarkedIkeHeader || d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0) return false;
  const auto zero = [](const uint8_t *p) { return std::all_of(p, p + 8, [](uint8_t b) { return b == 0; }); };
  return (d[21] >> 4) == 2 && !zero(d + 4) && !zero(d + 12) && d[22] != kIkeSaInit;
}
size_t PacketWorkers::residentBufferBytes() const {
  const size_t page = pageSize();
  std::lock_guard g(scratchMu_);
  size_t resident = 0;
  std::vector<unsigned char> in;
  for (const Scratch *s : scratches_)
    for (const auto &[at, len] : s->areas) {
      const auto [from, bytes] = innerPages(at, len);
      if (bytes == 0) continue;
      in.assign(bytes / page, 0);
      if (::mincore(reinterpret_cast<void *>(from), bytes, in.data()) != 0) continue;
      for (unsigned char c : in) resident += (c & 1) ? page : 0;
    }
  return resident;
}

PacketWorkers::PacketWorkers(const PacketWorkerConfig &config, PacketWorkerHooks hooks)
    : cfg_(config), hooks_(std::move(hooks)) {
  toLen_ = toSockaddr(cfg_.gateway, cfg_.gatewayPort, to_);
}

PacketWorkers::~PacketWorkers() { stop(); }
void PacketWorkers::Turns::await(uint32_t ticket) const {
  // The turn usually comes within a batch's send.
  uint32_t t = 0;
  if (spinFor(kTurnSpinUs, [&] { return (t = turn.load(std::memory_order_acquire)) == ticket; })) return;
  for (; t != ticket; t = turn.load(std::memory_order_acquire)) turn.wait(t, std::memory_order_acquire);
}

void PacketWorkers::Turns::pass() {
  turn.fetch_add(1, std::memory_order_release);
  turn.notify_all();
}

void PacketWorkers::clampSyn(uint8_t *pkt, size_t len) const {
  const int fit = innerFit_.load(std::memory_order_relaxed);
  if (fit <= 0 || !tcpSyn(pkt, len)) return;
  const int hdr = (pkt[0] >> 4) == 6 ? 60 : 40;
  if (fit > hdr) clampTcpMss(pkt, len, static_cast<uint16_t>(fit - hdr));
}

// Reads the path MTU the kernel holds for the connected socket (lowered by ICMP "fragmentation
// needed" / "packet too big", raised again when that expires) and the inner packet size whose
// datagram fits it; says so once per change. `refused`: the size of a datagram the kernel just
// refused, which is logged (at most once a second when the MTU stays the same).
void PacketWorkers::refreshPathMtu(size_t refused) {
  const int64_t now = static_cast<int64_t>(IKE_nowMs());
  mtuCheckedMs_.store(now, std::memory_order_relaxed);
  if (!features_.connected) return;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  const bool v6 = cfg_.gateway.family == VSK_AF_INET6;
  if (getsockopt(cfg_.udpFd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &len) != 0 || mtu <= 0) return;
  if (cfg_.knownPathMtu > 0 && cfg_.knownPathMtu < mtu) mtu = cfg_.knownPathMtu;
  const int outer = int(kova::kit::ipsec::outerHeaderLen(cfg_.gateway.family));
  const int fit = static_cast<int>(kova::kit::ipsec::innerPacketFit(static_cast<uint32_t>(mtu), cfg_.gateway.family));
  pathMtu_.store(mtu, std::memory_order_relaxed);
  innerFit_.store(fit > 0 ? fit : 0, std::memory_order_relaxed);
  std::lock_guard g(mtuMu_);
  fitDeviceMtu(fit);
  if (mtu != loggedMtu_) {
    loggedMtu_ = mtu;
    if (refused != 0)
      WLOG(kLogInfo, "The kernel refused a datagram of %zu bytes toward the gateway: path MTU %d; sent again, larger "
                     "datagrams without segmentation offload, TCP MSS through the tunnel at most %d",
           refused + outer, mtu, fit - 40);
    else
      WLOG(kLogInfo, "Path MTU toward the gateway %d: larger datagrams go without segmentation offload, TCP MSS "
                     "through the tunnel at most %d", mtu, fit - 40);
  } else if (refused != 0 && now - refusedLoggedMs_ >= 1000) {
    refusedLoggedMs_ = now;
    WLOG(kLogInfo, "The kernel refused a datagram of %zu bytes toward the gateway (path MTU %d); sent again",
         refused + outer, mtu);
  }
}

// The TUN device's MTU set to the largest inner packet that fits the path: the kernel's TCP
// reads the device's MTU at every send, so connections already open take the smaller segments
// at once (their SYN's clamp came too early), and new ones start with them. When the path grows
// again (an exception expires, a link's MTU goes back) the device follows it up, never above
// the MTU the tunnel's settings gave it: left low, every datagram between the two sizes would
// be cut by the sender's kernel into two packets, each sealed and sent on its own. Checked at
// every read of the path MTU, since applying the tunnel's settings again sets the configured
// MTU back (which is then the top). Under mtuMu_.
void PacketWorkers::fitDeviceMtu(int fit) {
  ifreq ifr{};
  if (fit <= 0 || ::ioctl(cfg_.tunFd, TUNGETIFF, &ifr) != 0) return;  // not a TUN device (tests)
  ifr.ifr_name[IFNAMSIZ - 1] = 0;
  if (::ioctl(cfg_.udpFd, SIOCGIFMTU, &ifr) != 0) return;
  const int was = ifr.ifr_mtu;
  if (was != deviceMtuSet_) deviceMtuTop_ = was;  // not ours: the settings' MTU
  const int want = std::min(std::max(fit, kDeviceMtuFloor), deviceMtuTop_);
  if (was == want) return;
  ifr.ifr_mtu = want;
  if (::ioctl(cfg_.udpFd, SIOCSIFMTU, &ifr) == 0) {
    deviceMtuSet_ = want;
    WLOG(kLogDebug, "Tunnel device MTU %d %s to %d to fit the path MTU %d toward the gateway", was,
         want < was ? "lowered" : "raised", want, pathMtu_.load(std::memory_order_relaxed));
  } else if (was != loggedDeviceMtu_) {
    WLOG(kLogError, "Tunnel device MTU %d could not be set to %d (%s): larger packets leave fragmented", was, want,
         std::strerror(errno));
  }
  loggedDeviceMtu_ = was;
}

// The TUN device's queue lengthened to kDeviceQueuePackets, never shortened, for the device's
// life: while the pace grows from its floor at a flow's start the reading waits, and a short
// queue drops what the application sends meanwhile (most of a small path's UDP loss).
void PacketWorkers::lengthenDeviceQueue() {
  ifreq ifr{};
  if (::ioctl(cfg_.tunFd, TUNGETIFF, &ifr) != 0) return;  // not a TUN device (tests)
  ifr.ifr_name[IFNAMSIZ - 1] = 0;
  if (::ioctl(cfg_.udpFd, SIOCGIFTXQLEN, &ifr) != 0 || ifr.ifr_qlen >= kDeviceQueuePackets) return;
  const int was = ifr.ifr_qlen;
  ifr.ifr_qlen = kDeviceQueuePackets;
  if (::ioctl(cfg_.udpFd, SIOCSIFTXQLEN, &ifr) == 0)
    WLOG(kLogDebug, "Tunnel device queue lengthened from %d to %d packets", was, kDeviceQueuePackets);
  else
    WLOG(kLogInfo, "Tunnel device queue of %d packets could not be lengthened (%s): a flow that starts at once may "
                   "lose packets there", was, std::strerror(errno));
}

// Sealed datagrams the socket would not take: counted, and logged at most once a second.
void PacketWorkers::noteDrops(uint64_t n, int err) {
  const uint64_t total = sendDrops_.fetch_add(n, std::memory_order_relaxed) + n;
  const int64_t now = static_cast<int64_t>(IKE_nowMs());
  int64_t last = dropLoggedMs_.load(std::memory_order_relaxed);
  if (now - last < 1000 || !dropLoggedMs_.compare_exchange_strong(last, now)) return;
  WLOG(kLogError, " status = %s error = %s: %llu sealed datagrams dropped (%llu so far)",
       kova_error_label(KOVA_ERROR_UDP_SEND_FAILED), std::strerror(err), static_cast<unsigned long long>(n),
       static_cast<unsigned long long>(total));
}

bool PacketWorkers::start() {
  if (running() || cfg_.tunFd < 0 || cfg_.udpFd < 0) return false;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return false;
  stopping_ = false;
  features_ = PacketWorkerFeatures{};
  if (cfg_.tunVnetHdr && cfg_.offloads) {
    // Newest first; each older kernel refuses the flags it does not know with EINVAL.
    const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (ioctl(cfg_.tunFd, TUNSETOFFLOAD, base | TUN_F_USO4 | TUN_F_USO6) == 0) {
      features_.tunOffload = features_.udpOffload = true;
    } else if (ioctl(cfg_.tunFd, TUNSETOFFLOAD, base) == 0) {
      features_.tunOffload = true;
    }
  }
  int on = 1, seg = 0;
  socklen_t segLen = sizeof seg;
  features_.udpGso = cfg_.offloads && getsockopt(cfg_.udpFd, SOL_UDP, UDP_SEGMENT, &seg, &segLen) == 0;
  features_.udpGro = cfg_.offloads && setsockopt(cfg_.udpFd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  if (cfg_.connectSocket)
    features_.connected = ::connect(cfg_.udpFd, reinterpret_cast<const sockaddr *>(&to_), toLen_) == 0;
  features_.elsewhere = features_.connected && openElsewhere();
  // The link is known once the socket has its local address (from the connect, or its bind).
  const uint64_t link = cfg_.linkBitsPerSecond != 0 ? cfg_.linkBitsPerSecond : linkRateOf(cfg_.udpFd);
  link_ = link;
  pacer_ = SendPacer();
  pacedWaits_ = 0;
  gatherWaits_ = 0;
  socketBuffer_ = socketBufferBytes(link);
  setBuffer(cfg_.udpFd, SO_SNDBUFFORCE, SO_SNDBUF, socketBuffer_);
  setBuffer(cfg_.udpFd, SO_RCVBUFFORCE, SO_RCVBUF, socketBuffer_);
  gso_ = features_.udpGso;
  pathMtu_ = 0;
  innerFit_ = 0;
  loggedMtu_ = 0;
  deviceMtuSet_ = 0;
  refreshPathMtu(0);
  lengthenDeviceQueue();
  // Never more workers a direction than half the machine's cores (one on a machine of one or two).
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  const int most = cores > 0 ? std::clamp(cores / 2, 1, kMaxThreads) : kMaxThreads;
  threads_ = std::clamp(cfg_.threads, 1, most);
  rxThreads_ = std::clamp(cfg_.rxThreads, 1, most);
  rxBatch_ = std::clamp(cfg_.rxBatch, 1, kMaxRxBatch);
  txTurns_.next = 0;
  txTurns_.turn = 0;
  rxTurns_.next = 0;
  rxTurns_.turn = 0;
  // Trains need a kernel that takes segment trains from us; it is the one that offloads to us.
  // UDP trains only where the device takes UDP segmentation too.
  delivery_ = std::make_unique<Delivery>(cfg_.tunFd, features_.udpOffload);
  // A queue per transmit worker when asked; a device or kernel without them leaves one queue for all.
  for (int i = 1; cfg_.multiQueue && i < threads_; ++i) {
    const int q = openTunQueue(cfg_.tunFd);
    if (q < 0) {
      for (int fd : queues_) ::close(fd);
      queues_.clear();
      break;
    }
    queues_.push_back(q);
  }
  features_.tunQueues = 1 + static_cast<int>(queues_.size());
  lanes_.clear();
  if (rxThreads_ > 1) {
    for (int i = 0; i < kLanesPerWorker * rxThreads_; ++i) {
      const int fd = i % features_.tunQueues == 0 ? cfg_.tunFd : queues_[static_cast<size_t>(i % features_.tunQueues) - 1];
      lanes_.push_back(std::make_unique<Lane>(fd, features_.udpOffload));
    }
  }
  try {
    for (int i = 0; i < threads_; ++i) workers_.emplace_back([this, i] { txLoop(i); });
    for (int i = 0; i < rxThreads_; ++i) workers_.emplace_back([this] { rxLoop(); });
    if (features_.elsewhere) workers_.emplace_back([this] { elsewhereLoop(); });
  } catch (...) {
    stop();
    return false;
  }
  WLOG(kLogInfo,
       "Packet workers started: %d out, %d in, TUN queues %d, TUN offload %d (USO %d), UDP GSO %d, GRO %d, connected %d, "
       "other senders' IKE %d, link %llu Mbit/s, socket buffers %d KB, pacing %d",
       threads_, rxThreads_, features_.tunQueues, features_.tunOffload, features_.udpOffload, features_.udpGso,
       features_.udpGro, features_.connected, features_.elsewhere, static_cast<unsigned long long>(link / 1000000),
       socketBuffer_ / 1024, cfg_.pacing);
  return true;
}

void PacketWorkers::stop() {
  if (stopFd_ < 0) return;
  stopping_ = true;
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  for (auto &t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  ::close(stopFd_);
  stopFd_ = -1;
  delivery_.reset();
  lanes_.clear();
  for (int fd : queues_) ::close(fd);  // detaches them; the device keeps its first queue
  queues_.clear();
  // The loop's own path reads plain packets and datagrams again.
  if (features_.tunOffload) ioctl(cfg_.tunFd, TUNSETOFFLOAD, 0u);
  {
    // The device back at the settings' MTU: workers started again fit it to the path anew.
    std::lock_guard g(mtuMu_);
    if (deviceMtuSet_ != 0) fitDeviceMtu(std::numeric_limits<int>::max());
  }
  if (features_.udpGro) {
    int off = 0;
    setsockopt(cfg_.udpFd, SOL_UDP, UDP_GRO, &off, sizeof off);
  }
  // The side socket goes before the main one is disconnected: two unconnected sockets on the
  // port would share its datagrams. What it still holds is handed on first (a move restarts the
  // workers just as the gateway's next request arrives).
  if (elsewhereFd_ >= 0) {
    drainElsewhere();
    ::close(elsewhereFd_);
  }
  elsewhereFd_ = -1;
  if (features_.connected) {
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(cfg_.udpFd, &unspec, sizeof unspec);
  }
  features_ = PacketWorkerFeatures{};
}

// The unconnected side socket on the main socket's address and port. False (the workers run
// without it) when the main socket was not bound with SO_REUSEPORT or the kernel refuses.
bool PacketWorkers::openElsewhere() {
  sockaddr_storage own{};
  socklen_t ownLen = sizeof own;
  if (::getsockname(cfg_.udpFd, reinterpret_cast<sockaddr *>(&own), &ownLen) != 0) return false;
  const int fd = ::socket(own.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr *>(&own), ownLen) != 0) {
    WLOG(kLogInfo, "No side socket for other senders' IKE (%s): only the gateway's address is heard", std::strerror(errno));
    ::close(fd);
    return false;
  }
  elsewhereFd_ = fd;
  return true;
}

// Reads the side socket: rare datagrams, each one the kernel did not give the connected socket.
void PacketWorkers::elsewhereLoop() {
  for (;;) {
    pollfd p[2] = {{elsewhereFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN) != 0 || stopping_.load()) return;
    drainElsewhere();
  }
}

// Hands on what the side socket holds now (its reader, or stop() once the reader has ended).
void PacketWorkers::drainElsewhere() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(elsewhereFd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    uint16_t port = 0;
    // The gateway's address from another port than the connected one: its IKE as on the
    // unconnected socket, never its ESP.
    const bool marked = n >= 4 && buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 0;
    if (!(marked && fromGateway(from, cfg_.gateway, &port)) && !ikeFromElsewhere(buf.data(), static_cast<size_t>(n))) {
      foreignDrops_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const vsk_ipaddr sender = fromSockaddr(from, &port);
    if (hooks_.ike) hooks_.ike(sender, port, std::vector<uint8_t>(buf.data(), buf.data() + n));
  }
}

PacketWorkers::Counters PacketWorkers::takeCounters() {
  Counters c;
  notePending_.store(false);
  c.sent = sent_.exchange(0);
  c.received = received_.exchange(0);
  c.lastRxMs = lastRxMs_.load();
  return c;
}

void PacketWorkers::noteCounters(bool force) {
  if (!hooks_.countersChanged) return;
  if (sent_.load(std::memory_order_relaxed) == 0 && received_.load(std::memory_order_relaxed) == 0) return;
  const int64_t now = static_cast<int64_t>(IKE_nowMs());
  if (!force && now - lastNoteMs_.load(std::memory_order_relaxed) < kCounterNoteMs) return;
  if (notePending_.exchange(true)) return;
  lastNoteMs_.store(now, std::memory_order_relaxed);
  hooks_.countersChanged();
}

bool PacketWorkers::waitReadable(int fd, const Scratch &scratch) {
  bool released = false;
  for (;;) {
    if (stopping_.load()) return false;
    // Counts not yet taken wake the worker once more to hand them over, and a worker idle for
    // kIdleReleaseMs once more to hand its buffers back; otherwise it sleeps until a packet or
    // the stop arrives.
    const bool pending = sent_.load(std::memory_order_relaxed) != 0 || received_.load(std::memory_order_relaxed) != 0;
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int r = ::poll(p, 2, pending ? kCounterNoteMs : released ? -1 : kIdleReleaseMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN) != 0) return false;
    if (r == 0) {
      if (pending) {
        noteCounters(true);
      } else {
        scratch.release();
        released = true;
      }
      continue;
    }
    return true;
  }
}
// Takes the lock, spinning a moment first: right after a batch the next one is usually waiting,
// and a worker still awake takes over the reading without the cost of a wake-up. A worker that
// waits long (another carries the traffic alone) hands its buffers back meanwhile.
void PacketWorkers::lockSoon(std::unique_lock<std::timed_mutex> &take, const Scratch &scratch) {
  if (spinFor(kTakeSpinUs, [&] { return take.try_lock(); })) return;
  if (!take.try_lock_for(std::chrono::milliseconds(kIdleReleaseMs))) {
    scratch.release();
    take.lock();
  }
}
} // namespace kova::tunnel::datapath
