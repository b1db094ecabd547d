// What the packet workers' transmit side (packet_workers.cpp), receive side
// (packet_workers_rx.cpp) and their start, stop and upkeep (packet_workers_setup.cpp) share.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "support/log/logger.h"
#include "tunnel/datapath/packet_workers.h"
#include "tunnel/datapath/tun_offload.h"

#define WLOG(level, ...) QVLOG((level), kLogModuleTunnel, __VA_ARGS__)

namespace kova::tunnel::datapath {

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

// An IKEv2 header behind the non-ESP marker: initiator SPI (8), responder SPI (8), next payload,
// version, exchange type, flags, message ID, length.
constexpr size_t kMarkedIkeHeader = 4 + 28;
constexpr uint8_t kIkeSaInit = 34;

inline bool fromGateway(const sockaddr_storage &ss, const vsk_ipaddr &gw, uint16_t *port) {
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

// The whole pages inside [p, p + n): only those can go back to the system without touching a
// neighbour's bytes. {0, 0} when there are none.
inline size_t pageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

inline std::pair<uintptr_t, size_t> innerPages(const void *p, size_t n) {
  const uintptr_t page = pageSize();
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  return to > from ? std::pair{from, static_cast<size_t>(to - from)} : std::pair<uintptr_t, size_t>{0, 0};
}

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

} // namespace kova::tunnel::datapath
