// The receive side of the packet workers: datagrams taken in batches, opened on any worker, the
// replay window moved and the inner packets written to the device in ticket order.
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "ike/core/ike.h"
#include "kit/ipsec/ipsec.h"
#include "support/log/line_limiter.h"
#include "tunnel/datapath/datapath.h"
#include "tunnel/datapath/packet_workers_parts.h"

namespace kova::tunnel::datapath {

namespace {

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

} // namespace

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
      gatherWaits_.fetch_add(1, std::memory_order_relaxed);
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
