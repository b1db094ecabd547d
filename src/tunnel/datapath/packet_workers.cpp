#include "tunnel/datapath/packet_workers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ike/core/ike.h"
#include "kit/ipsec/ipsec.h"
#include "support/log/line_limiter.h"
#include "support/log/logger.h"
#include "tunnel/datapath/datapath.h"
#include "tunnel/datapath/tun_offload.h"
#include "tunnel/errors/vpn_errors.h"

#define WLOG(level, ...) QVLOG((level), kLogModuleTunnel, __VA_ARGS__)

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

namespace kova::tunnel::datapath {

namespace {

constexpr int kSocketBufferBytes = 4 << 20;
constexpr int kMaxThreads = 8;
// Delivery lanes per receive worker: a few flows spread over more lanes than workers, so a
// worker whose lane is still being written by the one before it finds the next lane free more
// often. A lane holds only a train's headers (its payloads stay in the workers' batches).
constexpr int kLanesPerWorker = 4;
constexpr int kMaxLanes = kLanesPerWorker * kMaxThreads;
static_assert(kMaxLanes <= 32, "a batch marks the lanes it uses in 32 bits");
constexpr uint32_t kTxHeadroom = 64;  // outer IPv6 (40) + UDP (8) + ESP (8) + IV (up to 16)
constexpr uint32_t kTxSlotSize = kTxHeadroom + 2048;
constexpr int kTxSlots = 160;
constexpr int kTxSegmentsPerFrame = 64;  // slots kept for one more frame (a larger one is sealed in parts)
constexpr int kTxFrames = 128;
constexpr size_t kTunReadMax = 65536 + kVnetHdrLen;
constexpr uint32_t kTxRawBytes = 4 * 65536 + 4096;  // frames read for one batch
constexpr uint32_t kGsoMaxBytes = 65000;  // one UDP GSO send stays inside one IP datagram's size
constexpr int kGsoMaxSegments = 64;
constexpr size_t kGroMax = 65536;    // one GRO read
constexpr int kGroSegments = 64;     // a GRO read holds at most 64 segments
constexpr int kGroReads = 2;         // reads a batch takes while the wire coalesces
constexpr int kMaxRxBatch = 64;
constexpr uint32_t kRxMax = 4096;    // one datagram without GRO
constexpr int kSendWaitMs = 100;
constexpr int kTakeSpinUs = 50;  // a worker spins this long for the take lock before it sleeps
constexpr int kTurnSpinUs = 100;  // ...and this long for its turn to finish a batch
constexpr int kIdleReleaseMs = 1000;  // a worker idle this long hands its buffers back
constexpr int kMtuCheckMs = 5000;  // the path MTU is read again this often (an exception expires)
constexpr int kDeviceMtuFloor = 576;  // the configuration's own least tunnel MTU
constexpr int kGatherBelow = 16;  // a steady stream's batch smaller than this waits for more...
constexpr long kGatherUs = 200;   // ...this long, once


bool fromGateway(const sockaddr_storage &ss, const vsk_ipaddr &gw, uint16_t *port) {
  if (ss.ss_family == AF_INET && gw.family == VSK_AF_INET) {
    const auto *s = reinterpret_cast<const sockaddr_in *>(&ss);
    *port = ntohs(s->sin_port);
    return ntohl(s->sin_addr.s_addr) == gw.addr.v4;
  }
  if (ss.ss_family == AF_INET6) {
    const auto *s = reinterpret_cast<const sockaddr_in6 *>(&ss);
    *port = ntohs(s->sin6_port);
    if (gw.family == VSK_AF_INET6) return std::memcmp(&s->sin6_addr, gw.addr.v6, 16) == 0;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const auto *b = reinterpret_cast<const uint8_t *>(&s->sin6_addr);
    if (gw.family != VSK_AF_INET || std::memcmp(b, mapped, 12) != 0) return false;
    return ((uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15]) == gw.addr.v4;
  }
  return false;
}

// An IKEv2 header behind the non-ESP marker: initiator SPI (8), responder SPI (8), next payload,
// version, exchange type, flags, message ID, length.
constexpr size_t kMarkedIkeHeader = 4 + 28;
constexpr uint8_t kIkeSaInit = 34;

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

// The lane of an inner packet: a hash of its addresses, protocol and (TCP, UDP) ports, so one
// flow always takes the same lane.
int laneOf(const uint8_t *p, size_t len, int lanes) {
  uint32_t h = 2166136261u;
  auto mix = [&h](const uint8_t *b, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 16777619u;
  };
  size_t l4 = 0;
  uint8_t proto = 0;
  if (len >= 20 && (p[0] >> 4) == 4) {
    mix(p + 12, 8);
    proto = p[9];
    if (((p[6] & 0x3f) | p[7]) == 0) l4 = (p[0] & 0x0f) * 4u;  // not a fragment
  } else if (len >= 40 && (p[0] >> 4) == 6) {
    mix(p + 8, 32);
    proto = p[6];
    l4 = 40;
  }
  mix(&proto, 1);
  if (l4 != 0 && (proto == 6 || proto == 17) && l4 + 4 <= len) mix(p + l4, 4);
  return static_cast<int>(h % static_cast<uint32_t>(lanes));
}

// The whole pages inside [p, p + n): only those can go back to the system without touching a
// neighbour's bytes. {0, 0} when there are none.
size_t pageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

std::pair<uintptr_t, size_t> innerPages(const void *p, size_t n) {
  const uintptr_t page = pageSize();
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  return to > from ? std::pair{from, static_cast<size_t>(to - from)} : std::pair<uintptr_t, size_t>{0, 0};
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

void setBuffer(int fd, int force, int plain) {
  const int bytes = kSocketBufferBytes;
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

// The transmit worker's batch: TUN frames with their held sequence numbers, then the sealed
// datagrams waiting for their turn to be sent.
struct PacketWorkers::Tx : SegmentSink {
  explicit Tx(PacketWorkers &w) : owner(w) {}
  PacketWorkers &owner;
  struct Frame {
    uint32_t at = 0, len = 0;  // in raw, virtio-net header included when the device has one
    int segments = 0;          // numbers held: every segment the frame is cut into
    int emitted = 0;           // segments sealed (or dropped) so far
    ipsecOutHold hold{};
  };
  Frame frames[kTxFrames];
  int frameCount = 0;
  int segments = 0;  // held for the frames taken
  int sealFrom = 0;  // first frame not sealed to its end
  ipsecOutHold *sealing = nullptr;
  int count = 0;
  alignas(64) uint8_t raw[kTxRawBytes];
  alignas(64) uint8_t slots[kTxSlots][kTxSlotSize];
  iovec iov[kTxSlots];
  int tos[kTxSlots];

  uint8_t *room(size_t len) override {
    // Larger than any tunnel MTU is not ours to send. Full slots stop the cutting; seal() goes on
    // where it stopped once they are sent.
    if (len > 1500 || count == kTxSlots || sealing->left == 0) return nullptr;
    return slots[count] + kTxHeadroom;
  }

  void done(uint8_t *packet, size_t len) override {
    const PacketWorkerConfig &c = owner.cfg_;
    uint8_t *slot = packet - kTxHeadroom;
    const int innerTos = (packet[0] >> 4) == 4 ? packet[1] : 0;
    owner.clampSyn(packet, len);
    uint32_t outLen = static_cast<uint32_t>(len), off = 0;
    const int32_t st = IPSEC_applyHeld(sealing, slot, kTxSlotSize, kTxHeadroom, &outLen, &off);
    if (st != 0) {
      WLOG(kLogError, " status = %s reason = %d", kova_error_label(KOVA_ERROR_IPSECENCRYPT_FAILED), st);
      return;
    }
    const uint32_t outer = kova::kit::ipsec::outerHeaderLen(c.gateway.family);
    if (outLen <= outer) return;
    iov[count].iov_base = slot + off + outer;
    iov[count].iov_len = outLen - outer;
    tos[count] = c.fixedTos >= 0 ? c.fixedTos : innerTos;
    ++count;
  }

  // Cuts and seals the frames taken (any number of workers at once) until the slots are full.
  // True when every frame is sealed; false when the slots filled first: the caller sends them
  // (in its turn) and calls again for the rest, so a frame cut into more segments than the
  // slots hold still goes out whole, in the order of its numbers.
  bool seal() {
    // The kit seals the batch's packets together where that is faster (their payloads are final
    // at the end, before anything is sent).
    IPSEC_sealBatchBegin();
    const bool all = sealFrames();
    IPSEC_sealBatchEnd();
    return all;
  }

  bool sealFrames() {
    const bool vnet = owner.cfg_.tunVnetHdr;
    for (; sealFrom < frameCount; ++sealFrom) {
      Frame &fr = frames[sealFrom];
      const uint8_t *pkt = raw + fr.at;
      size_t len = fr.len;
      VnetHeader h;
      if (vnet) {
        h = readVnetHeader(pkt);
        pkt += kVnetHdrLen;
        len -= kVnetHdrLen;
      }
      sealing = &fr.hold;
      const int n = segmentPacket(h, pkt, len, *this, fr.emitted);
      if (n < 0) WLOG(kLogDebug, "Dropped an unreadable offloaded packet of %zu bytes", len);
      fr.emitted += std::max(n, 0);
      if (n >= 0 && fr.emitted < fr.segments && count == kTxSlots) return false;
      IPSEC_outboundRelease(&fr.hold);
    }
    sealing = nullptr;
    frameCount = 0;
    segments = 0;
    sealFrom = 0;
    return true;
  }

  static constexpr int kGsoRefused = -1, kTooBig = -2;
  // One sendmsg: a GSO train when segSize is set, else one datagram. Returns datagrams sent
  // (0 when the batch was dropped), kGsoRefused when the kernel refused segmentation offload, or
  // kTooBig when it reported the path too small for them (EMSGSIZE: the path MTU changed; an
  // ICMP "fragmentation needed" surfaces on the next send). The caller sends them again.
  int sendOne(int first, int n, uint16_t segSize) {
    const PacketWorkerConfig &c = owner.cfg_;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    if (!owner.features_.connected) {
      m.msg_name = &owner.to_;
      m.msg_namelen = owner.toLen_;
    }
    m.msg_iov = &iov[first];
    m.msg_iovlen = static_cast<size_t>(n);
    m.msg_control = control;
    size_t used = 0;
    cmsghdr *cm = reinterpret_cast<cmsghdr *>(control);
    if (segSize != 0) {
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      std::memcpy(CMSG_DATA(cm), &segSize, sizeof segSize);
      used += CMSG_SPACE(sizeof(uint16_t));
      cm = reinterpret_cast<cmsghdr *>(control + used);
    }
    if (c.gateway.family == VSK_AF_INET) {
      // Per send, not per socket: the loop may send on this socket with its own TOS.
      cm->cmsg_level = IPPROTO_IP;
      cm->cmsg_type = IP_TOS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cm), &tos[first], sizeof(int));
      used += CMSG_SPACE(sizeof(int));
    }
    m.msg_controllen = used;
    if (used == 0) m.msg_control = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const ssize_t r = ::sendmsg(c.udpFd, &m, 0);
      if (r >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == ENOBUFS) {
        pollfd p[2] = {{c.udpFd, POLLOUT, 0}, {owner.stopFd_, POLLIN, 0}};
        if (::poll(p, 2, kSendWaitMs) > 0 && (p[1].revents & POLLIN) == 0) continue;
        break;
      }
      if (errno == EMSGSIZE) return kTooBig;
      if (segSize != 0 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT)) return kGsoRefused;
      break;  // ECONNREFUSED and the like: the gateway's ICMP, reported on the next send
    }
    owner.noteDrops(static_cast<uint64_t>(n), errno);
    return 0;
  }

  // Sends the sealed datagrams (the finishing step: one worker at a time, in ticket order).
  void flush() {
    const uint32_t outer = kova::kit::ipsec::outerHeaderLen(owner.cfg_.gateway.family);
    if (count > 0 && owner.features_.connected && IKE_nowMs() - owner.mtuCheckedMs_.load(std::memory_order_relaxed) >= kMtuCheckMs)
      owner.refreshPathMtu(0);
    int i = 0, again = 0;
    while (i < count) {
      int j = i + 1;
      const size_t size = iov[i].iov_len;
      const int mtu = owner.pathMtu_.load(std::memory_order_relaxed);
      // A datagram the path does not carry whole goes alone: the kernel fragments it, where a
      // segment train of it would be refused or cut into datagrams the path drops.
      if (owner.gso_.load(std::memory_order_relaxed) && (mtu == 0 || size + outer <= static_cast<size_t>(mtu))) {
        // Equal datagrams with one TOS go as one train; a shorter one may end it.
        size_t total = size;
        while (j < count && j - i < kGsoMaxSegments && tos[j] == tos[i] && iov[j].iov_len <= size &&
               total + iov[j].iov_len <= kGsoMaxBytes) {
          total += iov[j].iov_len;
          if (iov[j++].iov_len < size) break;
        }
      }
      int r = sendOne(i, j - i, j - i > 1 ? static_cast<uint16_t>(size) : 0);
      if (r == kTooBig || r == kGsoRefused) {
        // The path may have changed under us: read its MTU again. Datagrams that no longer fit
        // go again alone; a train refused although it fits means the kernel's offload is gone.
        owner.refreshPathMtu(r == kTooBig ? size : 0);
        const int now = owner.pathMtu_.load(std::memory_order_relaxed);
        if (r == kGsoRefused && (now == 0 || size + outer <= static_cast<size_t>(now))) {
          WLOG(kLogInfo, "UDP segmentation offload refused by the kernel; sending datagrams one by one");
          owner.gso_.store(false, std::memory_order_relaxed);
          continue;  // the same datagrams again, one at a time
        }
        if (++again <= 3) continue;
        owner.noteDrops(static_cast<uint64_t>(j - i), EMSGSIZE);
        r = 0;
      }
      owner.sent_.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
      again = 0;
      i = j;
    }
    count = 0;
    owner.noteCounters(false);
  }
};

// What the receive side's finishing step writes with: the TUN device, segment trains joined.
struct PacketWorkers::Delivery : TunWriter {
  Delivery(int fd, bool udpTrains) : tunFd(fd), trains(*this, udpTrains) {}
  int tunFd;
  TrainCoalescer trains;
  uint64_t delivered = 0;
  void write(const iovec *pieces, int count) override { (void)!::writev(tunFd, pieces, count); }
};

// One lane of delivery: its batches are written in the order of their tickets.
struct PacketWorkers::Lane {
  Lane(int fd, bool udpTrains) : out(fd, udpTrains) {}
  Turns turns;
  Delivery out;
};

// The receive worker's batch: one recvmmsg call's slots (each a datagram, or with GRO a read
// of one or more segments of one size), and what opening gave.
struct PacketWorkers::Rx {
  // The packet area and the datagrams stay untouched (not resident) until traffic needs them.
  Rx(int slots, bool gro)
      : slots(slots), stride(gro ? kGroMax : kRxMax), capacity(gro ? slots * kGroSegments : slots),
        area(new uint8_t[static_cast<size_t>(slots) * stride + 64]),
        big(reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(area.get()) + 63) & ~uintptr_t{63})),
        dgrams(new Datagram[static_cast<size_t>(capacity)]), msgs(static_cast<size_t>(slots)), iov(static_cast<size_t>(slots)),
        froms(static_cast<size_t>(slots)), controls(gro ? static_cast<size_t>(slots) : 0) {}
  enum Kind : uint8_t { kSkip, kIke, kEsp };
  // Each field is written on the way through a batch before it is read.
  struct Datagram {
    uint8_t *data;
    uint32_t len;
    Kind kind;
    uint16_t port;
    bool elsewhere;   // not from the gateway: IKE only (ikeFromElsewhere)
    vsk_ipaddr from;  // its sender then
    uint32_t offset;  // the inner packet's, from data
    uint32_t inner;   // its length once committed
    int lane;         // the lane it is written in; -1: not to deliver
    ipsecInHold hold;
  };
  struct Control {
    alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };
  const int slots;       // datagrams (or GRO reads) one receive call takes
  const size_t stride;   // bytes per slot
  const int capacity;    // datagrams a batch holds
  std::unique_ptr<uint8_t[]> area;
  uint8_t *big;  // the slots, cache-line aligned
  std::unique_ptr<Datagram[]> dgrams;
  int count = 0;
  uint32_t lanesUsed = 0;  // lanes with packets of this batch still to write
  bool steady = false;     // the last take found datagrams without waiting for them
  bool trains = false;     // the last take's reads held segment trains (the wire coalesces)
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iov;
  std::vector<sockaddr_storage> froms;
  std::vector<Control> controls;
};

// A worker's packet buffers, handed back to the system while the worker sleeps, so a tunnel that
// carried traffic is as small at rest as a new one; the next batch faults its pages back in
// (zeroed: nothing in them outlives a batch).
struct PacketWorkers::Scratch {
  std::pair<uint8_t *, size_t> areas[2];
  void release() const {
    for (const auto &[at, len] : areas) {
      const auto [from, bytes] = innerPages(at, len);
      if (bytes != 0) ::madvise(reinterpret_cast<void *>(from), bytes, MADV_DONTNEED);
    }
  }
};

// Lists a worker's buffers for residentBufferBytes() while the worker runs.
class PacketWorkers::ScratchListing {
public:
  ScratchListing(PacketWorkers &w, const Scratch &s) : w_(w), s_(s) {
    std::lock_guard g(w_.scratchMu_);
    w_.scratches_.push_back(&s_);
  }
  ~ScratchListing() {
    std::lock_guard g(w_.scratchMu_);
    std::erase(w_.scratches_, &s_);
  }
  ScratchListing(const ScratchListing &) = delete;
  ScratchListing &operator=(const ScratchListing &) = delete;

private:
  PacketWorkers &w_;
  const Scratch &s_;
};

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

namespace {

// A spinning core's hint to its sibling thread and to the power management; on a machine
// without one the spin just rereads.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#elif defined(__powerpc64__)
  asm volatile("or 27,27,27" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Spins until done() or for `us` microseconds, whichever comes first; done()'s last answer. A
// worker still spinning takes over what it waits for without the cost of a wake-up, which on a
// virtual machine leaves the step it waits for idle for tens of microseconds.
template <class Done>
bool spinFor(int us, Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  for (int i = 1;; ++i) {
    if (done()) return true;
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
    spinPause();
  }
}

} // namespace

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
  const int fit = mtu - outer - kEspMostOverhead;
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

// The TUN device's MTU lowered to the largest inner packet that fits the path: the kernel's
// TCP reads the device's MTU at every send, so connections already open take the smaller
// segments at once (their SYN's clamp came too early), and new ones start with them. Checked
// at every read of the path MTU, since applying the tunnel's settings again sets the configured
// MTU back. Under mtuMu_.
void PacketWorkers::fitDeviceMtu(int fit) {
  ifreq ifr{};
  if (fit <= 0 || ::ioctl(cfg_.tunFd, TUNGETIFF, &ifr) != 0) return;  // not a TUN device (tests)
  ifr.ifr_name[IFNAMSIZ - 1] = 0;
  if (::ioctl(cfg_.udpFd, SIOCGIFMTU, &ifr) != 0) return;
  const int want = std::max(fit, kDeviceMtuFloor);
  if (ifr.ifr_mtu <= want) return;
  const int was = ifr.ifr_mtu;
  ifr.ifr_mtu = want;
  if (::ioctl(cfg_.udpFd, SIOCSIFMTU, &ifr) == 0)
    WLOG(kLogDebug, "Tunnel device MTU %d lowered to %d to fit the path MTU %d toward the gateway", was, want,
         pathMtu_.load(std::memory_order_relaxed));
  else if (was != loggedDeviceMtu_)
    WLOG(kLogError, "Tunnel device MTU %d could not be lowered to %d (%s): larger packets leave fragmented", was,
         want, std::strerror(errno));
  loggedDeviceMtu_ = was;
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
  setBuffer(cfg_.udpFd, SO_SNDBUFFORCE, SO_SNDBUF);
  setBuffer(cfg_.udpFd, SO_RCVBUFFORCE, SO_RCVBUF);
  int on = 1, seg = 0;
  socklen_t segLen = sizeof seg;
  features_.udpGso = cfg_.offloads && getsockopt(cfg_.udpFd, SOL_UDP, UDP_SEGMENT, &seg, &segLen) == 0;
  features_.udpGro = cfg_.offloads && setsockopt(cfg_.udpFd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  if (cfg_.connectSocket)
    features_.connected = ::connect(cfg_.udpFd, reinterpret_cast<const sockaddr *>(&to_), toLen_) == 0;
  features_.elsewhere = features_.connected && openElsewhere();
  gso_ = features_.udpGso;
  pathMtu_ = 0;
  innerFit_ = 0;
  loggedMtu_ = 0;
  refreshPathMtu(0);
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
       "other senders' IKE %d",
       threads_, rxThreads_, features_.tunQueues, features_.tunOffload, features_.udpOffload, features_.udpGso,
       features_.udpGro, features_.connected, features_.elsewhere);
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

// Reads TUN frames from fd until it is drained or the batch is full (their segments counted,
// no number held yet). False: nothing read.
bool PacketWorkers::readTx(Tx &tx, int fd, bool *drained) {
  const bool vnet = cfg_.tunVnetHdr;
  uint32_t used = 0;
  *drained = false;
  while (tx.frameCount < kTxFrames && tx.segments < kTxSlots - kTxSegmentsPerFrame && used + kTunReadMax <= kTxRawBytes) {
    const ssize_t n = ::read(fd, tx.raw + used, kTunReadMax);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *drained = true;  // EAGAIN
      break;
    }
    const uint8_t *pkt = tx.raw + used;
    size_t len = static_cast<size_t>(n);
    VnetHeader h;
    if (vnet) {
      if (len <= kVnetHdrLen) continue;
      h = readVnetHeader(pkt);
      pkt += kVnetHdrLen;
      len -= kVnetHdrLen;
    }
    const int segs = segmentCount(h, pkt, len);
    if (segs < 0) {
      WLOG(kLogDebug, "Dropped an unreadable offloaded packet of %zu bytes", len);
      continue;
    }
    Tx::Frame &fr = tx.frames[tx.frameCount++];
    fr.at = used;
    fr.len = static_cast<uint32_t>(n);
    fr.segments = segs;
    fr.emitted = 0;
    used += (static_cast<uint32_t>(n) + 63) & ~63u;
    tx.segments += segs;
  }
  return tx.frameCount > 0;
}

// With txTake_ held: holds the sequence numbers of every segment of the frames read (however
// many: seal() sends what the slots hold and goes on); frames without an SA are dropped.
void PacketWorkers::holdTx(Tx &tx) {
  const size_t hdr = cfg_.tunVnetHdr ? kVnetHdrLen : 0;
  int kept = 0;
  for (int f = 0; f < tx.frameCount; ++f) {
    Tx::Frame &fr = tx.frames[f];
    const int32_t st = IPSEC_outboundHold(tx.raw + fr.at + hdr, static_cast<uint32_t>(fr.len - hdr),
                                          static_cast<uint32_t>(fr.segments), &fr.hold);
    if (st != 0) {
      WLOG(kLogError, " status = %s reason = %d", kova_error_label(KOVA_ERROR_IPSECENCRYPT_FAILED), st);
      tx.segments -= fr.segments;
      continue;
    }
    if (kept != f) tx.frames[kept] = fr;
    ++kept;
  }
  tx.frameCount = kept;
}

// With txTake_ held: reads frames from the one device queue all workers share, holds their
// numbers and takes a ticket; waits for frames when there are none. False: stop.
bool PacketWorkers::takeTx(Tx &tx, const Scratch &scratch, uint32_t *ticket, bool *drained) {
  for (;;) {
    if (stopping_.load(std::memory_order_relaxed)) return false;
    if (readTx(tx, cfg_.tunFd, drained)) {
      holdTx(tx);
      if (tx.frameCount > 0) {
        *ticket = txTurns_.next++;
        return true;
      }
      continue;
    }
    if (!waitReadable(cfg_.tunFd, scratch)) return false;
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

void PacketWorkers::txLoop(int index) {
  auto tx = std::make_unique<Tx>(*this);
  const Scratch scratch{{{tx->raw, sizeof tx->raw}, {&tx->slots[0][0], sizeof tx->slots}}};
  const ScratchListing listed(*this, scratch);
  std::unique_lock take(txTake_, std::defer_lock);
  uint32_t ticket = 0;
  bool drained = false;
  const int ownQueue = features_.tunQueues > 1 ? (index == 0 ? cfg_.tunFd : queues_[static_cast<size_t>(index) - 1]) : -1;
  for (;;) {
    if (ownQueue >= 0) {
      // A queue of its own: read outside the take step, hold the numbers inside it.
      if (!readTx(*tx, ownQueue, &drained)) {
        if (!waitReadable(ownQueue, scratch)) break;
        continue;
      }
      take.lock();
      holdTx(*tx);
      const bool kept = tx->frameCount > 0;
      if (kept) ticket = txTurns_.next++;
      take.unlock();
      if (!kept) continue;
    } else {
      if (!take.owns_lock()) lockSoon(take, scratch);
      if (!takeTx(*tx, scratch, &ticket, &drained)) break;
      // A batch that left more queued hands the reading on: the next worker (spinning, or woken
      // by the unlock) takes the next batch while this one seals, so one flow's packets spread
      // over the workers. A drained device leaves nothing to take meanwhile: this worker keeps
      // the reading and carries its batch alone, as a single worker would.
      if (!drained) take.unlock();
    }
    bool sealed = tx->seal();
    txTurns_.await(ticket);
    tx->flush();
    while (!sealed) {  // a frame of more segments than the slots: the rest in this turn
      sealed = tx->seal();
      tx->flush();
    }
    txTurns_.pass();
  }
}

// One recvmmsg into the batch's slots from *slot on, at most `want` of them; *slot moves past
// what it filled. With GRO a slot holds a read of one or more segments: where the wire does not
// coalesce (a peer sending datagram by datagram) each brings one, and one call still takes
// many, which is what joins segments into trains on the way to the device. *drained: the
// socket had no more. True: interrupted before anything was read, read again.
bool PacketWorkers::readBatch(Rx &rx, int *slot, int want, bool *drained) {
  const bool gro = !rx.controls.empty();
  const int first = *slot, n = std::min(want, rx.slots) - first;
  *drained = false;
  if (n <= 0) return false;
  for (int s = first; s < first + n; ++s) {
    const size_t i = static_cast<size_t>(s);
    rx.iov[i] = iovec{rx.big + i * rx.stride, rx.stride};
    msghdr &m = rx.msgs[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &rx.froms[i];
    m.msg_namelen = sizeof rx.froms[i];
    m.msg_iov = &rx.iov[i];
    m.msg_iovlen = 1;
    if (gro) {
      m.msg_control = rx.controls[i].bytes;
      m.msg_controllen = sizeof rx.controls[i].bytes;
    }
  }
  const int got = ::recvmmsg(cfg_.udpFd, &rx.msgs[static_cast<size_t>(first)], static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  if (got < 0) {
    if (errno == EINTR || errno == ECONNREFUSED) return rx.count == 0 && first == 0;
    *drained = true;
    return false;
  }
  receiveCalls_.fetch_add(1, std::memory_order_relaxed);
  *drained = got < n;
  *slot = first + got;
  for (int s = first; s < first + got; ++s) {
    const size_t i = static_cast<size_t>(s);
    msghdr &m = rx.msgs[i].msg_hdr;
    uint8_t *data = rx.big + i * rx.stride;
    const uint32_t len = rx.msgs[i].msg_len;
    if ((m.msg_flags & MSG_TRUNC) != 0) continue;  // larger than a slot: it would not open anyway
    uint32_t seg = len;
    for (cmsghdr *c = gro ? CMSG_FIRSTHDR(&m) : nullptr; c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int sz = 0;
        std::memcpy(&sz, CMSG_DATA(c), sizeof sz);
        if (sz > 0) seg = static_cast<uint32_t>(sz);
      }
    if (seg == 0) seg = 1;
    uint16_t port = 0;
    const bool gateway = fromGateway(rx.froms[i], cfg_.gateway, &port);
    // Another sender's read counts only as one IKE message (never a train of ESP).
    const bool other = !gateway && seg >= len && ikeFromElsewhere(data, len);
    if (!gateway && !other) {
      foreignDrops_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (seg < len) rx.trains = true;
    for (uint32_t o = 0; o < len && rx.count < rx.capacity; o += seg) {
      Rx::Datagram &d = rx.dgrams[rx.count++];
      d.data = data + o;
      d.len = std::min(seg, len - o);
      d.port = port;
      d.elsewhere = other;
      if (other) d.from = fromSockaddr(rx.froms[i], &d.port);
    }
  }
  return false;
}

// With rxTake_ held: receives a batch (one recvmmsg; a second after a short wait, see below)
// and takes a ticket; waits for datagrams when there are none. *drained: nothing else is
// queued. False: stop.
bool PacketWorkers::takeRx(Rx &rx, const Scratch &scratch, uint32_t *ticket, bool *drained) {
  const int fd = cfg_.udpFd;
  for (;;) {
    if (stopping_.load(std::memory_order_relaxed)) return false;
    rx.count = 0;
    *drained = false;
    // While the wire coalesces, a batch of a few GRO reads holds trains enough; else every slot.
    const int want = rx.trains ? std::min(kGroReads, rx.slots) : rx.slots;
    rx.trains = false;
    int slot = 0;
    bool again = readBatch(rx, &slot, want, drained);
    // A steady stream that arrives a datagram at a time (a peer without segmentation offload)
    // and left the socket empty: wait a moment for more, as a network card's interrupt
    // moderation does, so the batch joins into longer trains and the device, the application
    // and its acknowledgements see fewer, larger writes. A datagram after a quiet spell is
    // never held.
    if (!again && rx.steady && *drained && rx.count > 0 && rx.count < kGatherBelow && slot < want) {
      const timespec pause{0, kGatherUs * 1000L};
      ::nanosleep(&pause, nullptr);
      again = readBatch(rx, &slot, want, drained);
    }
    if (again) continue;
    if (slot > 0 && rx.count == 0) continue;  // strangers only
    if (rx.count > 0) {
      if (!*drained) {
        int queued = 0;
        *drained = rxThreads_ == 1 || ioctl(fd, FIONREAD, &queued) != 0 || queued == 0;
      }
      *ticket = rxTurns_.next++;
      rx.steady = true;
      return true;
    }
    rx.steady = false;
    if (!waitReadable(fd, scratch)) return false;
  }
}

// Sorts the batch's datagrams and opens the ESP ones (any number of workers at once).
void PacketWorkers::openRx(Rx &rx) {
  for (int i = 0; i < rx.count; ++i) {
    Rx::Datagram &d = rx.dgrams[i];
    d.kind = Rx::kSkip;
    if (d.len >= 4 && d.data[0] == 0 && d.data[1] == 0 && d.data[2] == 0 && d.data[3] == 0) {
      d.kind = Rx::kIke;
      continue;
    }
    if (d.elsewhere) continue;  // only IKE is taken from another sender
    if (d.len < 8 || d.len > 65535 - 48) continue;  // a keep-alive (0xff) or too short for ESP
    uint32_t off = 0;
    const int32_t st = IPSEC_permitOpen(d.data, d.len, &off, &d.hold);
    if (st != 0) {
      // Anyone can send ESP from the gateway's address: a line per datagram would let a flood
      // rotate the log away.
      static kova::log::LineLimiter refusedOpen;
      QVLOG_LIMITED(refusedOpen, kLogError, kLogModuleTunnel, " status = %s reason = %d",
                    "KOVA_ERROR_IPSECDECRYPT_FAILED", st);
      continue;
    }
    d.offset = off;
    d.kind = Rx::kEsp;
  }
}

// Hands IKE datagrams on and moves the replay window for the opened ESP (the finishing step:
// one worker at a time, in ticket order). With one receive worker it writes what it delivers
// to the TUN device here; with lanes it gives each lane a ticket (in this step, so lane tickets
// follow batch order) for deliverLanes after the step.
void PacketWorkers::finishRx(Rx &rx, uint32_t *laneTickets) {
  const int lanes = static_cast<int>(lanes_.size());
  uint32_t used = 0;  // bit per lane with packets
  for (int i = 0; i < rx.count; ++i) {
    Rx::Datagram &d = rx.dgrams[i];
    d.lane = -1;
    if (d.kind == Rx::kIke) {
      if (hooks_.ike) hooks_.ike(d.elsewhere ? d.from : cfg_.gateway, d.port, std::vector<uint8_t>(d.data, d.data + d.len));
      continue;
    }
    if (d.kind != Rx::kEsp) continue;
    uint32_t inner = 0;
    const int32_t st = IPSEC_permitCommit(&d.hold, &inner);
    if (st != 0) {
      static kova::log::LineLimiter refusedCommit;  // replays of ESP that verified
      if (st != STATUS_IPSEC_BYPASS)
        QVLOG_LIMITED(refusedCommit, kLogError, kLogModuleTunnel, " status = %s reason = %d",
                      "KOVA_ERROR_IPSECDECRYPT_FAILED", st);
      continue;
    }
    // The ESP header and IV in front of the inner packet take the virtio-net header.
    if (d.offset < kVnetHdrLen || uint64_t{d.offset} + inner > d.len) continue;
    d.inner = inner;
    clampSyn(d.data + d.offset, inner);
    if (lanes == 0) {
      deliver(*delivery_, d.data + d.offset, inner);
      continue;
    }
    d.lane = laneOf(d.data + d.offset, inner, lanes);
    used |= 1u << d.lane;
  }
  if (lanes == 0) {
    finishDelivery(*delivery_);
    return;
  }
  for (int l = 0; l < lanes; ++l)
    if (used & (1u << l)) laneTickets[l] = lanes_[static_cast<size_t>(l)]->turns.next++;
  rx.lanesUsed = used;
}

void PacketWorkers::deliver(Delivery &out, uint8_t *pkt, uint32_t inner) {
  ssize_t w;
  if (cfg_.tunVnetHdr && features_.tunOffload) {
    out.trains.add(pkt, inner);
    w = 0;
  } else if (cfg_.tunVnetHdr) {
    std::memset(pkt - kVnetHdrLen, 0, kVnetHdrLen);
    w = ::write(out.tunFd, pkt - kVnetHdrLen, inner + kVnetHdrLen);
  } else {
    w = ::write(out.tunFd, pkt, inner);
  }
  if (w >= 0) ++out.delivered;
}

void PacketWorkers::finishDelivery(Delivery &out) {
  out.trains.flush();
  if (out.delivered) {
    lastRxMs_.store(static_cast<int64_t>(IKE_nowMs()));
    received_.fetch_add(out.delivered, std::memory_order_relaxed);
    out.delivered = 0;
  }
  noteCounters(false);
}

// Writes the batch's packets lane by lane, each lane in its ticket's turn (any number of
// workers at once, on different lanes): lanes whose turn has come go first, so a worker whose
// first lane is still being written by the batch before writes its other lanes meanwhile.
void PacketWorkers::deliverLanes(Rx &rx, const uint32_t *laneTickets) {
  const auto write = [&](int l) {
    Lane &lane = *lanes_[static_cast<size_t>(l)];
    for (int i = 0; i < rx.count; ++i)
      if (rx.dgrams[i].lane == l) deliver(lane.out, rx.dgrams[i].data + rx.dgrams[i].offset, rx.dgrams[i].inner);
    finishDelivery(lane.out);
    lane.turns.pass();
  };
  uint32_t left = rx.lanesUsed;
  while (left != 0) {
    uint32_t ready = 0;
    for (uint32_t rest = left; rest != 0; rest &= rest - 1) {
      const int l = std::countr_zero(rest);
      if (lanes_[static_cast<size_t>(l)]->turns.turn.load(std::memory_order_acquire) == laneTickets[l]) ready |= 1u << l;
    }
    if (ready == 0) {  // every lane left waits on an earlier batch: wait for the first
      const int l = std::countr_zero(left);
      lanes_[static_cast<size_t>(l)]->turns.await(laneTickets[l]);
      ready = 1u << l;
    }
    for (uint32_t rest = ready; rest != 0; rest &= rest - 1) write(std::countr_zero(rest));
    left &= ~ready;
  }
  rx.lanesUsed = 0;
}

void PacketWorkers::rxLoop() {
  auto rx = std::make_unique<Rx>(rxBatch_, features_.udpGro);
  const Scratch scratch{{{rx->big, static_cast<size_t>(rx->slots) * rx->stride},
                         {reinterpret_cast<uint8_t *>(rx->dgrams.get()), static_cast<size_t>(rx->capacity) * sizeof(Rx::Datagram)}}};
  const ScratchListing listed(*this, scratch);
  uint32_t laneTickets[kMaxLanes] = {};
  std::unique_lock take(rxTake_, std::defer_lock);
  uint32_t ticket = 0;
  bool drained = false;
  for (;;) {
    if (!take.owns_lock()) lockSoon(take, scratch);
    if (!takeRx(*rx, scratch, &ticket, &drained)) break;
    if (!drained) take.unlock();  // as on the transmit side
    openRx(*rx);
    rxTurns_.await(ticket);
    finishRx(*rx, laneTickets);
    rxTurns_.pass();
    if (rx->lanesUsed != 0) deliverLanes(*rx, laneTickets);
  }
}

} // namespace kova::tunnel::datapath
