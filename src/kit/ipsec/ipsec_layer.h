// The IPsec layer's shared state: the SA and policy tables, the packet path's published view of
// them, and the upcalls raised when an SA expires, is missing or carries its first traffic. The
// tables' entry points, sealing and opening each live in a file of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "kit/ipsec/esp_suite.h"
#include "kit/ipsec/ipsec.h"
#include "kit/ipsec/policy.h"
#include "kit/ipsec/replay_window.h"

namespace kova::kit::ipsec {

using Clock = std::chrono::steady_clock;

// Where an SA's packets travel: its outer addresses and UDP ports. An address change rewrites
// them, so the packet path never reads an SA's own copy: it reads the one published with its view.
struct Endpoints {
  vsk_ipaddr dst{}, src{};  // dst is the receiver of this SA
  uint16_t encapPort = 4500, localEncapPort = 4500;  // the peer's and ours
};

struct Sa {
  // Fixed at installation.
  uint32_t spi = 0;
  bool inbound = false;
  uint8_t ipProto = 50, mode = IPSEC_MODE_TUNNEL, selProto = 0;
  uint16_t dstPort = 0, srcPort = 0;
  vsk_ipaddr dstSelStart{}, dstSelEnd{}, srcSelStart{}, srcSelEnd{};
  uint32_t spdRef = 0;
  // Changed by address updates: read and written only under the layer's lock.
  Endpoints ends;
  uint32_t ikeSaId = 0, ikeSaSlot = 0;
  uint64_t softBytes = 0, hardBytes = 0;
  Clock::time_point softAt{}, hardAt{};
  bool hasTimeLimit = false;
  std::unique_ptr<EspSuite> suite;  // seals and opens on any number of threads at once

  // Data path state. Sealing reserves numbers and counts bytes without a lock; the replay
  // window (inbound) sits under mu.
  std::atomic<uint64_t> seq{0};  // last sequence number handed out
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> softRaised{false}, dead{false}, seenTraffic{false};
  std::mutex mu;
  ReplayWindow replay;
};

// An outbound SA as the packet path sees it: the SA and its end points when the view was made.
struct OutSa {
  std::shared_ptr<Sa> sa;
  Endpoints ends;
};

// What the packet path reads: an immutable copy of the tables, replaced whenever they change.
struct View {
  std::vector<Policy> policies;                               // in order of addition
  std::vector<OutSa> outbound;                                // newest last
  std::unordered_map<uint32_t, std::shared_ptr<Sa>> inbound;  // by SPI
};

struct Layer {
  std::mutex mu;
  ipsecUpcalls up{};
  std::vector<Policy> policies;  // in order of addition
  uint32_t nextPolicy = 1;
  std::unordered_map<uint32_t, std::shared_ptr<Sa>> inbound;  // by SPI
  std::vector<std::shared_ptr<Sa>> outbound;                  // newest last
  std::unordered_map<uint32_t, Clock::time_point> lastAcquire;  // by policy reference
  uint16_t initiateLocalPort = 0;
  // The tables as the packet path sees them; viewGen moves on with every new view.
  std::shared_ptr<const View> view = std::make_shared<const View>();
  std::atomic<uint64_t> viewGen{1};

  std::atomic<uint64_t> outPackets{0}, outBytes{0}, inPackets{0}, inBytes{0};
  std::atomic<uint64_t> dropReplay{0}, dropAuth{0}, dropMalformed{0}, dropNoSa{0}, dropPolicy{0};
};

Layer &layer();

// Publishes the tables to the packet path; called with l.mu held after every change.
void publish(Layer &l);

// The calling thread's copy of the packet path's view, taken again only when the tables changed
// (one atomic load per packet, no lock). The copy keeps the SAs it names alive until the thread
// refreshes it or ends.
inline const std::shared_ptr<const View> &currentView(Layer &l) {
  struct Cache {
    uint64_t gen = 0;
    std::shared_ptr<const View> view;
  };
  thread_local Cache cache;
  if (l.viewGen.load(std::memory_order_acquire) != cache.gen) {
    std::lock_guard g(l.mu);
    cache.view = l.view;
    cache.gen = l.viewGen.load(std::memory_order_relaxed);
  }
  return cache.view;
}

inline uint32_t policyNumber(uint32_t spdRef) { return (spdRef >> 16) & 0x7fff; }

const Policy *findPolicyByNumber(const Layer &l, uint32_t number);

// Pending upcalls, run once the layer's lock is released.
struct Deferred {
  enum Kind { Acquire, AcqExp, Inform } kind;
  vsk_ipaddr dst{}, src{};
  uint8_t proto = 0;
  uint16_t dstPort = 0, srcPort = 0;
  ipsecPolicyInfo policy{};
  bool hasPolicy = false;
  ipsecSaInfo sa{};
  int type = 0;
  uint32_t spi = 0, ikeSaId = 0, slot = 0;
  uint16_t peerPort = 0;
};

void runDeferred(const ipsecUpcalls &up, std::vector<Deferred> &todo);

ipsecSaInfo saInfo(const Sa &s);
Deferred expireEvent(const Layer &l, const Sa &s, int type);

// The key manager learns that an SA is gone, or carried its first traffic. Called with l.mu held
// (the end points may be moving).
Deferred informEvent(const Sa &s, int type);

void removeSaLocked(Layer &l, const std::shared_ptr<Sa> &sa);

// Counts `add` more bytes and checks the soft and hard limits (the clock only for an SA with a
// time limit: it runs per packet). Each event is raised once, by the thread whose packet or
// tick crossed the limit.
inline void checkLimits(Sa &sa, uint64_t add, bool &soft, bool &hard) {
  if (sa.hardBytes == 0 && sa.softBytes == 0 && !sa.hasTimeLimit) return;
  // Bytes are counted only where a byte limit needs them (the counter is shared by threads).
  const bool counts = sa.hardBytes != 0 || sa.softBytes != 0;
  const uint64_t bytes = counts && add ? sa.bytes.fetch_add(add, std::memory_order_relaxed) + add
                                       : sa.bytes.load(std::memory_order_relaxed);
  const Clock::time_point now = sa.hasTimeLimit ? Clock::now() : Clock::time_point{};
  if ((sa.hardBytes && bytes >= sa.hardBytes) || (sa.hasTimeLimit && now >= sa.hardAt)) {
    if (!sa.dead.exchange(true)) hard = true;
  }
  if (!sa.dead.load() && ((sa.softBytes && bytes >= sa.softBytes) || (sa.hasTimeLimit && now >= sa.softAt))) {
    if (!sa.softRaised.exchange(true)) soft = true;
  }
}

// Raises the SA's expiry events and removes it at the hard limit; `tellDeleted` also tells the
// key manager it is gone.
void expireSa(Layer &l, const std::shared_ptr<Sa> &sa, bool soft, bool hard, bool tellDeleted = false);

inline void putBe16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void putBe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t getBe32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// An inbound hold carries the SA it was opened with.
inline std::shared_ptr<Sa> &heldSa(uint8_t *ref) { return *std::launder(reinterpret_cast<std::shared_ptr<Sa> *>(ref)); }
static_assert(sizeof(std::shared_ptr<Sa>) <= sizeof(ipsecInHold::ref) && alignof(std::shared_ptr<Sa>) <= alignof(ipsecInHold));

} // namespace kova::kit::ipsec
