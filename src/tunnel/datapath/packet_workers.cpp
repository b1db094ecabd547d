#include "tunnel/datapath/packet_workers.h"

#include <arpa/inet.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ike/core/ike.h"
#include "kit/ipsec/ipsec.h"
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
constexpr uint32_t kTxHeadroom = 64;  // outer IPv6 (40) + UDP (8) + ESP (8) + IV (up to 16)
constexpr uint32_t kTxSlotSize = kTxHeadroom + 2048;
constexpr int kTxSlots = 128;
constexpr size_t kTunReadMax = 65536 + kVnetHdrLen;
constexpr uint32_t kGsoMaxBytes = 65000;  // one UDP GSO send stays inside one IP datagram's size
constexpr int kGsoMaxSegments = 64;
constexpr uint32_t kRxHeadroom = 64;  // room to rebuild outer IPv6 (40) + UDP (8) headers
constexpr size_t kGroMax = 65536;
constexpr int kRxBatch = 16;
constexpr uint32_t kRxMax = 4096;
constexpr int kSendWaitMs = 100;  // a full socket buffer gets this long to drain before a drop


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

void setBuffer(int fd, int force, int plain) {
  const int bytes = kSocketBufferBytes;
  // The forced form passes the system's limit (the provider has CAP_NET_ADMIN); else the limit holds.
  if (setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) != 0)
    setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
}

} // namespace

// The transmit worker's batch: sealed datagrams waiting for one send.
struct PacketWorkers::Tx : SegmentSink {
  explicit Tx(PacketWorkers &w) : owner(w) {}
  PacketWorkers &owner;
  bool gso = false;
  int count = 0;
  alignas(64) uint8_t slots[kTxSlots][kTxSlotSize];
  iovec iov[kTxSlots];
  int tos[kTxSlots];
  alignas(64) uint8_t readBuf[kTunReadMax];

  uint8_t *room(size_t len) override {
    if (len > 1500) return nullptr;  // larger than any tunnel MTU: not ours to send
    if (count == kTxSlots) flush();
    return slots[count] + kTxHeadroom;
  }

  void done(uint8_t *packet, size_t len) override {
    const PacketWorkerConfig &c = owner.cfg_;
    uint8_t *slot = packet - kTxHeadroom;
    const int innerTos = (packet[0] >> 4) == 4 ? packet[1] : 0;
    uint32_t outLen = static_cast<uint32_t>(len), off = 0;
    const int32_t st = IPSEC_applyHeadroom(slot, kTxSlotSize, kTxHeadroom, &outLen, &off);
    if (st != 0) {
      WLOG(kLogError, " status = %s reason = %d", kova_error_label(KOVA_ERROR_IPSECENCRYPT_FAILED), st);
      return;
    }
    const uint32_t outer = c.gateway.family == VSK_AF_INET6 ? 48 : 28;
    if (outLen <= outer) return;
    iov[count].iov_base = slot + off + outer;
    iov[count].iov_len = outLen - outer;
    tos[count] = c.fixedTos >= 0 ? c.fixedTos : innerTos;
    ++count;
  }

  // One sendmsg: a GSO train when segSize is set, else one datagram. Returns datagrams sent
  // (0 when the batch was dropped) or -1 when the kernel refused segmentation offload.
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
      if (segSize != 0 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT)) return -1;
      break;  // ECONNREFUSED and the like: the gateway's ICMP, reported on the next send
    }
    owner.sendDrops_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    return 0;
  }

  void flush() {
    int i = 0;
    while (i < count) {
      int j = i + 1;
      const size_t size = iov[i].iov_len;
      if (gso) {
        // Equal datagrams with one TOS go as one train; a shorter one may end it.
        size_t total = size;
        while (j < count && j - i < kGsoMaxSegments && tos[j] == tos[i] && iov[j].iov_len <= size &&
               total + iov[j].iov_len <= kGsoMaxBytes) {
          total += iov[j].iov_len;
          if (iov[j++].iov_len < size) break;
        }
      }
      int r = sendOne(i, j - i, j - i > 1 ? static_cast<uint16_t>(size) : 0);
      if (r < 0) {
        WLOG(kLogInfo, "UDP segmentation offload refused by the kernel; sending datagrams one by one");
        gso = false;
        continue;  // the same datagrams again, one at a time
      }
      owner.sent_.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
      i = j;
    }
    count = 0;
    owner.noteCounters(false);
  }
};

// The receive worker's buffers and its TUN writer.
struct PacketWorkers::Rx : TunWriter {
  Rx(int fd, bool udpTrains) : tunFd(fd), trains(*this, udpTrains) {}
  int tunFd;
  TrainCoalescer trains;
  void write(uint8_t *frame, size_t len) override { (void)!::write(tunFd, frame, len); }
  bool gro = false;
  alignas(64) uint8_t big[kRxHeadroom + kGroMax];
  alignas(64) uint8_t bufs[kRxBatch][kRxHeadroom + kRxMax];
  mmsghdr msgs[kRxBatch];
  iovec iov[kRxBatch];
  sockaddr_storage froms[kRxBatch];
};

PacketWorkers::PacketWorkers(const PacketWorkerConfig &config, PacketWorkerHooks hooks)
    : cfg_(config), hooks_(std::move(hooks)) {
  toLen_ = toSockaddr(cfg_.gateway, cfg_.gatewayPort, to_);
}

PacketWorkers::~PacketWorkers() { stop(); }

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
  try {
    tx_ = std::thread([this] { txLoop(); });
    rx_ = std::thread([this] { rxLoop(); });
  } catch (...) {
    stop();
    return false;
  }
  WLOG(kLogInfo, "Packet workers started: TUN offload %d (USO %d), UDP GSO %d, GRO %d, connected %d",
       features_.tunOffload, features_.udpOffload, features_.udpGso, features_.udpGro, features_.connected);
  return true;
}

void PacketWorkers::stop() {
  if (stopFd_ < 0) return;
  stopping_ = true;
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  if (tx_.joinable()) tx_.join();
  if (rx_.joinable()) rx_.join();
  ::close(stopFd_);
  stopFd_ = -1;
  // The loop's own path reads plain packets and datagrams again.
  if (features_.tunOffload) ioctl(cfg_.tunFd, TUNSETOFFLOAD, 0u);
  if (features_.udpGro) {
    int off = 0;
    setsockopt(cfg_.udpFd, SOL_UDP, UDP_GRO, &off, sizeof off);
  }
  if (features_.connected) {
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(cfg_.udpFd, &unspec, sizeof unspec);
  }
  features_ = PacketWorkerFeatures{};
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

bool PacketWorkers::waitReadable(int fd) {
  for (;;) {
    if (stopping_.load()) return false;
    // Counts not yet taken wake the worker once more to hand them over; otherwise it sleeps
    // until a packet or the stop arrives.
    const bool pending = sent_.load(std::memory_order_relaxed) != 0 || received_.load(std::memory_order_relaxed) != 0;
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int r = ::poll(p, 2, pending ? kCounterNoteMs : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN) != 0) return false;
    if (r == 0) {
      noteCounters(true);
      continue;
    }
    return true;
  }
}

void PacketWorkers::txLoop() {
  auto tx = std::make_unique<Tx>(*this);
  tx->gso = features_.udpGso;
  const bool vnet = cfg_.tunVnetHdr;
  while (waitReadable(cfg_.tunFd)) {
    // Drained until empty: the kernel's queue is read in one go and leaves in as few sends as
    // the batch allows.
    for (int reads = 0;; ++reads) {
      if ((reads & 63) == 63 && stopping_.load()) break;
      const ssize_t n = ::read(cfg_.tunFd, tx->readBuf, sizeof tx->readBuf);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN: drained
      }
      if (n == 0) break;
      VnetHeader h;
      const uint8_t *pkt = tx->readBuf;
      size_t len = static_cast<size_t>(n);
      if (vnet) {
        if (len <= kVnetHdrLen) continue;
        h = readVnetHeader(tx->readBuf);
        pkt += kVnetHdrLen;
        len -= kVnetHdrLen;
      }
      if (segmentPacket(h, pkt, len, *tx) < 0) WLOG(kLogDebug, "Dropped an unreadable offloaded packet of %zu bytes", len);
    }
    tx->flush();
  }
  tx->flush();
}

void PacketWorkers::rxLoop() {
  // UDP trains only where the device takes UDP segmentation too.
  auto rx = std::make_unique<Rx>(cfg_.tunFd, features_.udpOffload);
  rx->gro = features_.udpGro;
  const bool vnet = cfg_.tunVnetHdr;
  // Trains need a kernel that takes segment trains from us; it is the one that offloads to us.
  const bool trains = vnet && features_.tunOffload;
  const int fd = cfg_.udpFd;
  uint64_t delivered = 0;
  // One datagram at dgram (kRxHeadroom bytes before it are free).
  auto handle = [&](uint8_t *dgram, uint32_t len, const sockaddr_storage &from) {
    uint16_t port = 0;
    if (!fromGateway(from, cfg_.gateway, &port)) {
      foreignDrops_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (len == 0) return;
    if (len >= 4 && dgram[0] == 0 && dgram[1] == 0 && dgram[2] == 0 && dgram[3] == 0) {
      if (hooks_.ike) hooks_.ike(cfg_.gateway, port, std::vector<uint8_t>(dgram, dgram + len));
      return;
    }
    if (len < 8 || len > 65535 - 48) return;  // a keep-alive (0xff) or too short for ESP
    uint8_t *pkt;
    uint32_t total;
    if (cfg_.gateway.family == VSK_AF_INET) {
      pkt = dgram - 28;
      init_ipv4_header(pkt, 17, static_cast<uint16_t>(len + 8), cfg_.gateway, cfg_.local);
      init_udp_header(pkt + 20, htons(port), htons(cfg_.localPort), static_cast<uint16_t>(len));
      total = 28 + len;
    } else {
      pkt = dgram - 48;
      init_ipv6_header(pkt, 17, static_cast<uint16_t>(len + 8), cfg_.gateway, cfg_.local);
      init_udp_header(pkt + 40, htons(port), htons(cfg_.localPort), static_cast<uint16_t>(len));
      total = 48 + len;
    }
    uint32_t inner = total, off = 0;
    const int32_t st = IPSEC_permitInPlace(pkt, &inner, &off);
    if (st != 0) {
      if (st != STATUS_IPSEC_BYPASS) WLOG(kLogError, " status = %s reason = %d", "KOVA_ERROR_IPSECDECRYPT_FAILED", st);
      return;
    }
    if (off < kVnetHdrLen || uint64_t{off} + inner > total) return;
    uint8_t *out = pkt + off;
    ssize_t w;
    if (trains) {
      rx->trains.add(out, inner);
      w = 0;
    } else if (vnet) {
      std::memset(out - kVnetHdrLen, 0, kVnetHdrLen);
      w = ::write(cfg_.tunFd, out - kVnetHdrLen, inner + kVnetHdrLen);
    } else {
      w = ::write(cfg_.tunFd, out, inner);
    }
    if (w >= 0) ++delivered;
  };
  auto publish = [&] {
    rx->trains.flush();
    if (delivered) {
      lastRxMs_.store(static_cast<int64_t>(IKE_nowMs()));
      received_.fetch_add(delivered, std::memory_order_relaxed);
      delivered = 0;
    }
    noteCounters(false);
  };
  while (waitReadable(fd)) {
    for (;;) {
      publish();
      if (stopping_.load()) break;
      if (rx->gro) {
        sockaddr_storage from{};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
        iovec iov{rx->big + kRxHeadroom, kGroMax};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EINTR || errno == ECONNREFUSED) continue;
          break;
        }
        uint32_t seg = static_cast<uint32_t>(n);
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int s = 0;
            std::memcpy(&s, CMSG_DATA(c), sizeof s);
            if (s > 0) seg = static_cast<uint32_t>(s);
          }
        if (seg == 0) seg = 1;
        // In order: a datagram's rebuilt headers overwrite the tail of the one before it,
        // which is done with by then.
        for (uint32_t o = 0; o < static_cast<uint32_t>(n); o += seg) {
          const uint32_t l = static_cast<uint32_t>(n) - o < seg ? static_cast<uint32_t>(n) - o : seg;
          handle(rx->big + kRxHeadroom + o, l, from);
        }
        continue;
      }
      for (int i = 0; i < kRxBatch; ++i) {
        rx->iov[i].iov_base = rx->bufs[i] + kRxHeadroom;
        rx->iov[i].iov_len = kRxMax;
        rx->msgs[i] = mmsghdr{};
        rx->msgs[i].msg_hdr.msg_name = &rx->froms[i];
        rx->msgs[i].msg_hdr.msg_namelen = sizeof rx->froms[i];
        rx->msgs[i].msg_hdr.msg_iov = &rx->iov[i];
        rx->msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(fd, rx->msgs, kRxBatch, MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        break;
      }
      for (int i = 0; i < got; ++i) handle(rx->bufs[i] + kRxHeadroom, rx->msgs[i].msg_len, rx->froms[i]);
      if (got < kRxBatch) break;
    }
    publish();
  }
}

} // namespace kova::tunnel::datapath
