#include "tunnel/datapath/packet_workers.h"

#include <netinet/udp.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "ike/core/ike.h"
#include "kit/ipsec/ipsec.h"
#include "tunnel/datapath/packet_workers_parts.h"
#include "tunnel/errors/vpn_errors.h"

namespace kova::tunnel::datapath {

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

  // Waits until the datagrams [first, end) may leave at the pace (send_pacer.h); the turn is
  // held meanwhile, so the datagrams after them wait too.
  void pace(int first, int end, uint32_t outer) {
    size_t bytes = 0;
    for (int k = first; k < end; ++k) bytes += iov[k].iov_len + outer;
    const int64_t now = steadyNs();
    const int64_t wait = owner.pacer_.reserve(bytes, now);
    if (wait <= 0) return;
    owner.pacedWaits_.fetch_add(1, std::memory_order_relaxed);
    const int64_t until = now + wait;
    const timespec ts{static_cast<time_t>(until / 1'000'000'000), static_cast<long>(until % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }

  static int64_t steadyNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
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
      if (owner.cfg_.pacing) pace(i, j, outer);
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
} // namespace kova::tunnel::datapath
