#include "kit/ipsec/ipsec.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "kit/crypto/fips_status.h"
#include "kit/ipsec/esp_suite.h"
#include "kit/ipsec/policy.h"
#include "kit/ipsec/replay_window.h"

using namespace kova::kit::ipsec;

namespace {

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

Layer &layer() {
  static Layer l;
  return l;
}

// Publishes the tables to the packet path; called with l.mu held after every change.
void publish(Layer &l) {
  auto v = std::make_shared<View>();
  v->policies = l.policies;
  v->outbound.reserve(l.outbound.size());
  for (const auto &sa : l.outbound) v->outbound.push_back(OutSa{sa, sa->ends});
  v->inbound = l.inbound;
  l.view = std::move(v);
  l.viewGen.fetch_add(1, std::memory_order_release);
}

// The calling thread's copy of the packet path's view, taken again only when the tables changed
// (one atomic load per packet, no lock). The copy keeps the SAs it names alive until the thread
// refreshes it or ends.
const std::shared_ptr<const View> &currentView(Layer &l) {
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

constexpr auto kAcquireHoldOff = std::chrono::seconds(1);

uint32_t policyNumber(uint32_t spdRef) { return (spdRef >> 16) & 0x7fff; }

const Policy *findPolicyByNumber(const Layer &l, uint32_t number) {
  for (const auto &p : l.policies)
    if (policyNumber(p.info.spdRef) == number) return &p;
  return nullptr;
}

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

void runDeferred(const ipsecUpcalls &up, std::vector<Deferred> &todo) {
  for (auto &d : todo) {
    switch (d.kind) {
      case Deferred::Acquire:
        if (up.acquire) up.acquire(&d.dst, &d.src, d.proto, d.dstPort, d.srcPort, &d.policy);
        break;
      case Deferred::AcqExp:
        d.sa.policy = d.hasPolicy ? &d.policy : nullptr;
        if (up.acqExp) up.acqExp(&d.sa, d.type);
        break;
      case Deferred::Inform:
        if (up.inform) up.inform(&d.dst, &d.src, d.peerPort, d.spi, d.proto, d.ikeSaId, d.slot, d.type);
        break;
    }
  }
}

ipsecSaInfo saInfo(const Sa &s) {
  ipsecSaInfo i{};
  i.spi = s.spi;
  i.ipProto = s.ipProto;
  i.mode = s.mode;
  i.selProto = s.selProto;
  i.inbound = s.inbound ? 1 : 0;
  i.dst = s.ends.dst;
  i.src = s.ends.src;
  i.dstPort = s.dstPort;
  i.srcPort = s.srcPort;
  i.encapPort = s.ends.encapPort;
  i.dstSelStart = s.dstSelStart;
  i.dstSelEnd = s.dstSelEnd;
  i.srcSelStart = s.srcSelStart;
  i.srcSelEnd = s.srcSelEnd;
  i.ikeSaId = s.ikeSaId;
  i.ikeSaSlot = s.ikeSaSlot;
  return i;
}

Deferred expireEvent(const Layer &l, const Sa &s, int type) {
  Deferred d{};
  d.kind = Deferred::AcqExp;
  d.sa = saInfo(s);
  d.type = type;
  if (const Policy *p = findPolicyByNumber(l, policyNumber(s.spdRef))) {
    d.policy = p->info;
    d.hasPolicy = true;
  }
  return d;
}

// The key manager learns that an SA is gone, or carried its first traffic. Called with l.mu held
// (the end points may be moving).
Deferred informEvent(const Sa &s, int type) {
  Deferred d{};
  d.kind = Deferred::Inform;
  d.dst = s.ends.dst;
  d.src = s.ends.src;
  d.peerPort = s.ends.encapPort;
  d.spi = s.spi;
  d.proto = s.ipProto;
  d.ikeSaId = s.ikeSaId;
  d.slot = s.ikeSaSlot;
  d.type = type;
  return d;
}

void removeSaLocked(Layer &l, const std::shared_ptr<Sa> &sa) {
  if (sa->inbound) {
    auto it = l.inbound.find(sa->spi);
    if (it != l.inbound.end() && it->second == sa) l.inbound.erase(it);
  } else {
    l.outbound.erase(std::remove(l.outbound.begin(), l.outbound.end(), sa), l.outbound.end());
  }
  publish(l);
}

// Counts `add` more bytes and checks the soft and hard limits (the clock only for an SA with a
// time limit: it runs per packet). Each event is raised once, by the thread whose packet or
// tick crossed the limit.
void checkLimits(Sa &sa, uint64_t add, bool &soft, bool &hard) {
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
void expireSa(Layer &l, const std::shared_ptr<Sa> &sa, bool soft, bool hard, bool tellDeleted = false) {
  std::vector<Deferred> todo;
  {
    std::lock_guard g(l.mu);
    if (soft) todo.push_back(expireEvent(l, *sa, IPSEC_EXP_SOFT));
    if (hard) {
      todo.push_back(expireEvent(l, *sa, IPSEC_EXP_HARD));
      removeSaLocked(l, sa);
      if (tellDeleted) todo.push_back(informEvent(*sa, IPSEC_INFORM_DELETED));
    }
  }
  runDeferred(l.up, todo);
}

void putBe16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void putBe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t getBe32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint16_t ipChecksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  if (n & 1) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Whether an address lies within an SA's selector range. A range left unset, or of the other
// family, does not narrow the SA.
bool selectorCovers(const vsk_ipaddr &lo, const vsk_ipaddr &hi, uint16_t family, const uint8_t *addr) {
  if ((addrIsZero(lo) && addrIsZero(hi)) || lo.family != family) return true;
  uint8_t a[16], b[16];
  addrToBytes(lo, a);
  addrToBytes(hi, b);
  const int n = family == VSK_AF_INET ? 4 : 16;
  return std::memcmp(addr, a, n) >= 0 && std::memcmp(addr, b, n) <= 0;
}

// The newest outbound SA of the policy whose selectors carry the packet. `policyHasSa` tells
// whether the policy has SAs at all, so traffic beyond what the gateway agreed to can ask for
// a child SA of its own.
const OutSa *pickOutbound(const std::vector<OutSa> &outbound, const Policy &p, const PacketKey &key,
                          bool *policyHasSa) {
  const uint32_t number = policyNumber(p.info.spdRef);
  *policyHasSa = false;
  for (auto it = outbound.rbegin(); it != outbound.rend(); ++it) {
    const Sa &s = *it->sa;
    if (policyNumber(s.spdRef) != number) continue;
    *policyHasSa = true;
    if (selectorCovers(s.srcSelStart, s.srcSelEnd, key.family, key.src) &&
        selectorCovers(s.dstSelStart, s.dstSelEnd, key.family, key.dst))
      return &*it;
  }
  return nullptr;
}

// The SA that carries this inner packet out, by policy and selectors; raises an acquire (at most
// one a second per policy) when the policy has none yet. On IPSEC_OK *out points into the
// calling thread's view (*view, when asked for): valid until the thread's next look at the tables.
int32_t findOutbound(Layer &l, const uint8_t *inner, uint32_t len, PacketKey &key, uint32_t *innerLen,
                     const OutSa **out, const std::shared_ptr<const View> **view = nullptr) {
  uint32_t total = 0;
  if (!readPacketKey(inner, len, key, &total)) {
    l.dropMalformed.fetch_add(1, std::memory_order_relaxed);
    return ERR_IPSEC_MALFORMED;
  }
  *innerLen = total;  // trailing bytes behind the IP packet are not sent
  const std::shared_ptr<const View> &current = currentView(l);
  const View &v = *current;
  const Policy *match = nullptr;
  for (const auto &p : v.policies)
    if (policyMatches(p, key, kDirOut)) { match = &p; break; }
  if (match == nullptr || match->info.action == kActionBypass) return STATUS_IPSEC_BYPASS;
  if (match->info.action == kActionDrop) {
    l.dropPolicy.fetch_add(1, std::memory_order_relaxed);
    return ERR_IPSEC_DROP;
  }
  bool policyHasSa = false;
  if (const OutSa *sa = pickOutbound(v.outbound, *match, key, &policyHasSa)) {
    *out = sa;
    if (view) *view = &current;
    return IPSEC_OK;
  }
  l.dropNoSa.fetch_add(1, std::memory_order_relaxed);
  std::vector<Deferred> todo;
  {
    std::lock_guard g(l.mu);
    const auto now = Clock::now();
    auto &last = l.lastAcquire[match->info.spdRef];
    if (last == Clock::time_point{} || now - last >= kAcquireHoldOff) {
      last = now;
      Deferred d{};
      d.kind = Deferred::Acquire;
      d.src = bytesToAddr(key.family, key.src);
      d.dst = bytesToAddr(key.family, key.dst);
      d.proto = key.proto;
      d.dstPort = key.dstPort;
      d.srcPort = key.srcPort;
      d.policy = match->info;
      if (policyHasSa) {
        // The policy's SAs were narrowed and do not carry this packet: ask for the traffic
        // between its two hosts, every protocol.
        d.policy.fromPacket = 1;
        d.proto = 0;
        d.dstPort = d.srcPort = 0;
      }
      todo.push_back(d);
    }
  }
  runDeferred(l.up, todo);
  return ERR_IPSEC_NO_SA;
}

// Reserves `count` consecutive sequence numbers; the first, or 0 when the SA is dead or its
// numbers ran out (then it counts as a drop).
uint64_t reserveSeq(Layer &l, Sa &sa, uint32_t count) {
  if (!sa.dead.load(std::memory_order_relaxed)) {
    const uint64_t first = sa.seq.fetch_add(count, std::memory_order_relaxed) + 1;
    if (first + count - 1 <= 0xffffffffull) return first;
  }
  l.dropNoSa.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Encapsulates the inner packet (innerLen bytes at buf + headroom) with sequence number seq,
// or (seq 0) the SA's next one once the packet is known to fit, toward the end points the
// route was published with.
int32_t sealWith(Layer &l, const OutSa &route, uint64_t seq, uint8_t *buf, uint32_t space, uint32_t headroom,
                 uint32_t innerLen, uint8_t tos, uint16_t family, uint32_t *len, uint32_t *outOffset,
                 bool moveInner) {
  Sa &sa = *route.sa;
  const Endpoints &ends = route.ends;
  const EspSuite &suite = *sa.suite;
  const uint8_t *inner = buf + headroom;
  const uint32_t outerLen = outerHeaderLen(ends.dst.family);
  const uint32_t ivLen = suite.ivLen();
  const uint32_t espHdr = 8 + ivLen;
  const uint32_t align = suite.padAlign();
  const uint32_t padded = (innerLen + 2 + align - 1) / align * align;
  const uint32_t padLen = padded - innerLen - 2;
  const uint32_t need = outerLen + espHdr + padded + suite.icvLen();
  uint32_t start = 0;
  if (moveInner) {
    if (need > space) return ERR_IPSEC_NO_ROOM;
    std::memmove(buf + outerLen + espHdr, inner, innerLen);
    start = 0;
  } else {
    if (headroom < outerLen + espHdr) return ERR_IPSEC_NO_ROOM;
    start = headroom - outerLen - espHdr;
    if (start + need > space) return ERR_IPSEC_NO_ROOM;
  }
  if (seq == 0 && (seq = reserveSeq(l, sa, 1)) == 0) return ERR_IPSEC_EXPIRED;
  uint8_t *outer = buf + start;
  uint8_t *esp = outer + outerLen;
  uint8_t *payload = esp + espHdr;
  // Trailer: monotonically increasing pad bytes 1, 2, 3... (RFC 4303 2.4), pad length, next header.
  for (uint32_t i = 0; i < padLen; ++i) payload[innerLen + i] = static_cast<uint8_t>(i + 1);
  payload[innerLen + padLen] = static_cast<uint8_t>(padLen);
  payload[innerLen + padLen + 1] = family == VSK_AF_INET ? 4 : 41;

  putBe32(esp, sa.spi);
  putBe32(esp + 4, static_cast<uint32_t>(seq));
  if (!suite.makeIv(seq, esp + 8) || !suite.seal(esp, 8, esp + 8, payload, padded, payload + padded))
    return ERR_IPSEC_MALFORMED;
  bool soft = false, hard = false;
  checkLimits(sa, innerLen, soft, hard);
  if (seq >= 0xfff00000ull && !sa.dead.load() && !sa.softRaised.exchange(true)) {
    // Close to running out of sequence numbers: ask for a new SA in time.
    soft = true;
  }
  // Outer headers.
  const uint32_t espTotal = espHdr + padded + suite.icvLen();
  const uint32_t udpLen = 8 + espTotal;
  uint8_t *udp = outer + outerLen - 8;
  putBe16(udp, ends.localEncapPort);
  putBe16(udp + 2, ends.encapPort);
  putBe16(udp + 4, static_cast<uint16_t>(udpLen));
  putBe16(udp + 6, 0);
  uint8_t a[16];
  if (ends.dst.family == VSK_AF_INET6) {
    outer[0] = 0x60; outer[1] = 0; outer[2] = 0; outer[3] = 0;
    putBe16(outer + 4, static_cast<uint16_t>(udpLen));
    outer[6] = 17;
    outer[7] = 64;
    addrToBytes(ends.src, a);
    std::memcpy(outer + 8, a, 16);
    addrToBytes(ends.dst, a);
    std::memcpy(outer + 24, a, 16);
  } else {
    outer[0] = 0x45;
    outer[1] = tos;  // the inner packet's TOS travels outside too
    putBe16(outer + 2, static_cast<uint16_t>(20 + udpLen));
    putBe16(outer + 4, 0);
    putBe16(outer + 6, 0);
    outer[8] = 64;
    outer[9] = 17;
    putBe16(outer + 10, 0);
    addrToBytes(ends.src, a);
    std::memcpy(outer + 12, a, 4);
    addrToBytes(ends.dst, a);
    std::memcpy(outer + 16, a, 4);
    putBe16(outer + 10, ipChecksum(outer, 20));
  }
  *len = outerLen + espTotal;
  if (outOffset) *outOffset = start;
  l.outPackets.fetch_add(1, std::memory_order_relaxed);
  l.outBytes.fetch_add(innerLen, std::memory_order_relaxed);
  if (soft || hard) {
    const std::shared_ptr<Sa> keep = route.sa;  // the upcalls may look at the tables again
    expireSa(l, keep, soft, hard);
  }
  return IPSEC_OK;
}

int32_t applyCore(uint8_t *buf, uint32_t space, uint32_t headroom, uint32_t *len, uint32_t *outOffset,
                  bool moveInner) {
  if (buf == nullptr || len == nullptr || *len == 0 || headroom > space || *len > space - headroom)
    return ERR_IPSEC_BAD_ARG;
  Layer &l = layer();
  const uint8_t *inner = buf + headroom;
  PacketKey key;
  uint32_t innerLen = 0;
  const OutSa *sa = nullptr;
  const int32_t rc = findOutbound(l, inner, *len, key, &innerLen, &sa);
  if (rc != IPSEC_OK) return rc;
  const uint8_t tos = key.family == VSK_AF_INET ? inner[1] : 0;
  return sealWith(l, *sa, 0, buf, space, headroom, innerLen, tos, key.family, len, outOffset, moveInner);
}

} // namespace

int32_t IPSEC_init(const ipsecUpcalls *upcalls) {
  Layer &l = layer();
  std::lock_guard g(l.mu);
  l.up = upcalls ? *upcalls : ipsecUpcalls{};
  l.policies.clear();
  l.inbound.clear();
  l.outbound.clear();
  l.lastAcquire.clear();
  publish(l);
  l.nextPolicy = 1;
  l.initiateLocalPort = 0;
  for (auto *c : {&l.outPackets, &l.outBytes, &l.inPackets, &l.inBytes, &l.dropReplay, &l.dropAuth,
                  &l.dropMalformed, &l.dropNoSa, &l.dropPolicy})
    c->store(0);
  return IPSEC_OK;
}

void IPSEC_shutdown(void) {
  Layer &l = layer();
  std::lock_guard g(l.mu);
  l.up = ipsecUpcalls{};
  l.policies.clear();
  l.inbound.clear();
  l.outbound.clear();
  l.lastAcquire.clear();
  publish(l);
}

int32_t IPSEC_initSpd(void) {
  Layer &l = layer();
  std::lock_guard g(l.mu);
  l.policies.clear();
  l.inbound.clear();
  l.outbound.clear();
  l.lastAcquire.clear();
  publish(l);
  return IPSEC_OK;
}

int32_t IPSEC_ParseScript(const char *script, uint32_t *spdRef) {
  if (script == nullptr) return ERR_IPSEC_BAD_ARG;
  Policy p;
  if (!parsePolicyScript(script, p)) return ERR_IPSEC_SCRIPT;
  Layer &l = layer();
  std::lock_guard g(l.mu);
  if (l.nextPolicy > 0x7fff) return ERR_IPSEC_NO_MEMORY;
  p.info.spdRef = l.nextPolicy++ << 16;
  l.policies.push_back(p);
  publish(l);
  if (spdRef) *spdRef = p.info.spdRef;
  return IPSEC_OK;
}

int32_t IPSEC_keyInitiate(const vsk_ipaddr *src, const vsk_ipaddr *dst, uint16_t dstPort, uint16_t srcPort) {
  if (src == nullptr || dst == nullptr) return ERR_IPSEC_BAD_ARG;
  Layer &l = layer();
  std::vector<Deferred> todo;
  {
    std::lock_guard g(l.mu);
    uint8_t s[16];
    addrToBytes(*src, s);
    const Policy *match = nullptr;
    // The newest tunnel policy whose local side covers the source.
    for (auto it = l.policies.rbegin(); it != l.policies.rend(); ++it) {
      if (it->info.action != kActionIpsec) continue;
      if (!inRange(it->local, src->family, s)) continue;
      match = &*it;
      break;
    }
    if (match == nullptr) return ERR_IPSEC_NO_POLICY;
    l.initiateLocalPort = srcPort;
    Deferred d{};
    d.kind = Deferred::Acquire;
    d.src = *src;
    d.dst = *dst;
    // No packet started this acquire: the ports are the transport's, not selectors.
    d.dstPort = 0;
    d.srcPort = 0;
    (void)dstPort;
    d.policy = match->info;
    l.lastAcquire[match->info.spdRef] = Clock::now();
    todo.push_back(d);
  }
  if (!l.up.acquire) return ERR_IPSEC_BAD_ARG;
  int32_t rc = IPSEC_OK;
  for (auto &d : todo) rc = l.up.acquire(&d.dst, &d.src, d.proto, d.dstPort, d.srcPort, &d.policy);
  return rc < 0 ? rc : IPSEC_OK;
}

namespace {

// The policy a request belongs to: the one it names when that exists and is accepted, else the
// first accepted tunnel policy toward its peer, then the first toward any peer.
template <class Accept>
const Policy *policyToward(const Layer &l, const ipsecKeyReq &r, Accept accept) {
  if (r.spdRef != 0)
    if (const Policy *p = findPolicyByNumber(l, policyNumber(r.spdRef))) return accept(*p) ? p : nullptr;
  const vsk_ipaddr &peer = (r.flags & IPSEC_KEY_INBOUND) ? r.src : r.dst;
  const Policy *any = nullptr;
  for (const auto &p : l.policies) {
    if (p.info.action != kActionIpsec || !accept(p)) continue;
    if (addrEqual(p.info.tunnelRemote, peer)) return &p;
    if (any == nullptr && addrIsZero(p.info.tunnelRemote)) any = &p;
  }
  return any;
}

// The policy an SA belongs to: by reference, else the tunnel policy toward its peer.
const Policy *policyForReq(const Layer &l, const ipsecKeyReq &r) {
  return policyToward(l, r, [](const Policy &) { return true; });
}

bool algorithmAllowed(const Policy &p, const ipsecKeyReq &r) {
  const ipsecProtoSpec &params = p.info.protos[0];
  if (params.cipher != 0 && params.cipher != r.cipher) return false;
  if (params.auth != 0 && params.auth != r.auth) return false;
  return true;
}

// Whether every address from lo to hi lies in the policy's range. A selector without an address
// family (a name, not an address) is covered only by a policy that takes any address at all.
bool rangeCovered(const AddrRange &r, const vsk_ipaddr &lo, const vsk_ipaddr &hi) {
  if (lo.family != hi.family) return false;
  if (lo.family != VSK_AF_INET && lo.family != VSK_AF_INET6) return r.any && r.family == 0;
  uint8_t a[16], b[16];
  addrToBytes(lo, a);
  addrToBytes(hi, b);
  if (std::memcmp(a, b, 16) > 0) return false;
  // The policy's range is contiguous: holding both ends, it holds all between.
  return inRange(r, lo.family, a) && inRange(r, hi.family, b);
}

// Whether the traffic the request would carry lies within the policy: both address ranges, the
// protocol and the ports. A request wider than the policy (another protocol or any port where
// the policy names one) is not covered.
bool selectorsCovered(const Policy &p, const ipsecKeyReq &r) {
  const bool inbound = (r.flags & IPSEC_KEY_INBOUND) != 0;
  const vsk_ipaddr &localLo = inbound ? r.dstSelStart : r.srcSelStart;
  const vsk_ipaddr &localHi = inbound ? r.dstSelEnd : r.srcSelEnd;
  const vsk_ipaddr &remoteLo = inbound ? r.srcSelStart : r.dstSelStart;
  const vsk_ipaddr &remoteHi = inbound ? r.srcSelEnd : r.dstSelEnd;
  const uint16_t localPort = inbound ? r.dstPort : r.srcPort;
  const uint16_t remotePort = inbound ? r.srcPort : r.dstPort;
  if (!rangeCovered(p.local, localLo, localHi) || !rangeCovered(p.remote, remoteLo, remoteHi)) return false;
  if (p.info.selProto != 0 && p.info.selProto != r.selProto) return false;
  if (p.info.localPort != 0 && p.info.localPort != localPort) return false;
  if (p.info.remotePort != 0 && p.info.remotePort != remotePort) return false;
  return true;
}

// The tunnel policy that admits the request: whose selectors and algorithms cover it.
const Policy *admittingPolicy(const Layer &l, const ipsecKeyReq &r) {
  return policyToward(l, r, [&r](const Policy &p) {
    return p.info.action == kActionIpsec && algorithmAllowed(p, r) && selectorsCovered(p, r);
  });
}

} // namespace

int32_t IPSEC_keyReady(ipsecKeyReq *req) {
  if (req == nullptr) return ERR_IPSEC_BAD_ARG;
  // Only ESP tunnels are carried (see IPSEC_keyAddEx): anything else is refused before it is
  // agreed with the peer.
  if (req->ipProto != 50 || req->mode == IPSEC_MODE_TRANSPORT) return ERR_IPSEC_UNSUPPORTED;
  Layer &l = layer();
  std::lock_guard g(l.mu);
  const Policy *p = admittingPolicy(l, *req);
  if (p == nullptr) return ERR_IPSEC_NOT_IN_POLICY;
  req->spdRef = p->info.spdRef;
  if (p->info.lifeSecs) req->lifeSecs = p->info.lifeSecs;
  if (p->info.lifeBytes) req->lifeKBytes = static_cast<uint32_t>((p->info.lifeBytes + 1023) / 1024);
  return IPSEC_OK;
}

int32_t IPSEC_keyAddEx(ipsecKeyReq *req) {
  if (req == nullptr || req->spi == 0) return ERR_IPSEC_BAD_ARG;
  if (req->ipProto != 50) return ERR_IPSEC_UNSUPPORTED;
  if (req->mode == IPSEC_MODE_TRANSPORT) return ERR_IPSEC_UNSUPPORTED;
  if ((req->dst.family != VSK_AF_INET && req->dst.family != VSK_AF_INET6) || req->src.family != req->dst.family)
    return ERR_IPSEC_BAD_ARG;
  const bool inbound = (req->flags & IPSEC_KEY_INBOUND) != 0;
  EspSuiteParams sp;
  sp.cipher = req->cipher;
  sp.encKey = req->encKey;
  sp.encKeyLen = req->encKeyLen;
  sp.icvLen = req->icvLen;
  sp.auth = req->auth;
  sp.authKey = req->authKey;
  sp.authKeyLen = req->authKeyLen;
  auto suite = EspSuite::create(sp, !inbound);
  if (!suite) return ERR_IPSEC_UNSUPPORTED;
  auto sa = std::make_shared<Sa>();
  sa->spi = req->spi;
  sa->inbound = inbound;
  sa->ipProto = req->ipProto;
  sa->mode = IPSEC_MODE_TUNNEL;
  sa->selProto = req->selProto;
  sa->ends.dst = req->dst;
  sa->ends.src = req->src;
  sa->dstPort = req->dstPort;
  sa->srcPort = req->srcPort;
  sa->dstSelStart = req->dstSelStart;
  sa->dstSelEnd = req->dstSelEnd;
  sa->srcSelStart = req->srcSelStart;
  sa->srcSelEnd = req->srcSelEnd;
  sa->ends.encapPort = req->encapPort ? req->encapPort : 4500;
  sa->ikeSaId = req->ikeSaId;
  sa->ikeSaSlot = req->ikeSaSlot;
  sa->suite = std::move(suite);
  const auto now = Clock::now();
  if (req->lifeSecs) {
    // Rekey ahead of the hard limit, as far ahead as a tenth of the lifetime (at most 60 s).
    const uint32_t margin = std::min<uint32_t>(60, req->lifeSecs / 10);
    sa->hasTimeLimit = true;
    const uint32_t age = req->ageMs / 1000;
    const uint32_t hard = req->lifeSecs > age ? req->lifeSecs - age : 1;
    sa->hardAt = now + std::chrono::seconds(hard);
    sa->softAt = now + std::chrono::seconds(hard > margin ? hard - margin : 0);
  }
  if (req->lifeKBytes) {
    sa->hardBytes = uint64_t{req->lifeKBytes} * 1024;
    sa->softBytes = sa->hardBytes - sa->hardBytes / 10;
  }
  Layer &l = layer();
  std::lock_guard g(l.mu);
  sa->ends.localEncapPort = req->localEncapPort ? req->localEncapPort : (l.initiateLocalPort ? l.initiateLocalPort : 4500);
  const Policy *p = policyForReq(l, *req);
  if (p == nullptr) return ERR_IPSEC_NO_POLICY;
  sa->spdRef = p->info.spdRef;
  req->spdRef = p->info.spdRef;
  if (inbound) {
    l.inbound[sa->spi] = sa;  // a reinstalled SPI replaces the old SA
  } else {
    l.outbound.push_back(sa);
    l.lastAcquire.erase(p->info.spdRef);
  }
  publish(l);
  return IPSEC_OK;
}

int32_t IPSEC_keyDelete(const ipsecKeyDel *del) {
  if (del == nullptr) return ERR_IPSEC_BAD_ARG;
  Layer &l = layer();
  std::lock_guard g(l.mu);
  auto hit = [&](const Sa &s) {
    if (del->ipProto != 0 && s.ipProto != del->ipProto) return false;
    const Endpoints &e = s.ends;
    if (del->peerPort != 0 && e.encapPort != del->peerPort) return false;
    if (del->spi != 0) return s.spi == del->spi && (addrIsZero(del->dst) || addrEqual(e.dst, del->dst) || addrEqual(e.src, del->dst));
    const bool fwd = addrEqual(e.dst, del->dst) && (addrIsZero(del->src) || addrEqual(e.src, del->src));
    const bool rev = addrEqual(e.src, del->dst) && (addrIsZero(del->src) || addrEqual(e.dst, del->src));
    return fwd || rev;
  };
  uint32_t removed = 0;
  for (auto it = l.inbound.begin(); it != l.inbound.end();) {
    if (hit(*it->second)) { it = l.inbound.erase(it); ++removed; }
    else ++it;
  }
  const auto before = l.outbound.size();
  l.outbound.erase(std::remove_if(l.outbound.begin(), l.outbound.end(), [&](const auto &s) { return hit(*s); }),
                   l.outbound.end());
  removed += static_cast<uint32_t>(before - l.outbound.size());
  if (removed == 0) return ERR_IPSEC_NO_SA;
  publish(l);
  return IPSEC_OK;
}

// The packet path sees the move whole with the next view: never one end moved and the other not.
int32_t IPSEC_keyUpdate(uint32_t ikeSaId, const vsk_ipaddr *newLocal, const vsk_ipaddr *newPeer, uint16_t newPeerPort) {
  if (newLocal == nullptr || (newLocal->family != VSK_AF_INET && newLocal->family != VSK_AF_INET6))
    return ERR_IPSEC_BAD_ARG;
  const bool peerMoves = newPeer && !addrIsZero(*newPeer);
  Layer &l = layer();
  std::lock_guard g(l.mu);
  std::vector<Sa *> hits;
  for (auto &kv : l.inbound)
    if (kv.second->ikeSaId == ikeSaId) hits.push_back(kv.second.get());
  for (auto &s : l.outbound)
    if (s->ikeSaId == ikeSaId) hits.push_back(s.get());
  if (hits.empty()) return ERR_IPSEC_NO_SA;
  // Both ends stay of one family, as IPSEC_keyAddEx demands: a move that would leave an SA
  // between an IPv4 and an IPv6 address moves nothing.
  for (const Sa *s : hits) {
    const vsk_ipaddr &peer = peerMoves ? *newPeer : (s->inbound ? s->ends.src : s->ends.dst);
    if (peer.family != newLocal->family) return ERR_IPSEC_BAD_ARG;
  }
  for (Sa *s : hits) {
    Endpoints &e = s->ends;
    const vsk_ipaddr oldPeer = s->inbound ? e.src : e.dst;
    (s->inbound ? e.dst : e.src) = *newLocal;
    if (peerMoves) (s->inbound ? e.src : e.dst) = *newPeer;
    if (newPeerPort) e.encapPort = newPeerPort;
    // The tunnel policy toward the old peer address moves with its SAs: the SAs the peer makes
    // next (a child rekey from the new address) belong to it too, and acquires go there.
    if (peerMoves)
      for (auto &pol : l.policies)
        if (policyNumber(pol.info.spdRef) == policyNumber(s->spdRef) && addrEqual(pol.info.tunnelRemote, oldPeer))
          pol.info.tunnelRemote = *newPeer;
  }
  publish(l);
  return IPSEC_OK;
}

void IPSEC_tick(void) {
  Layer &l = layer();
  std::vector<std::shared_ptr<Sa>> all;
  {
    std::lock_guard g(l.mu);
    for (auto &kv : l.inbound) all.push_back(kv.second);
    all.insert(all.end(), l.outbound.begin(), l.outbound.end());
  }
  for (auto &sa : all) {
    bool soft = false, hard = false;
    checkLimits(*sa, 0, soft, hard);
    if (soft || hard) expireSa(l, sa, soft, hard, /*tellDeleted=*/true);
  }
}

// Packet work stops while the crypto module's self test has failed, like every other kit entry.
int32_t IPSEC_applyEx(uint8_t *pkt, uint32_t space, uint32_t *len, void *, void *) {
  FIPS_GATE_STATUS();
  return applyCore(pkt, space, 0, len, nullptr, true);
}

int32_t IPSEC_applyHeadroom(uint8_t *buf, uint32_t space, uint32_t headroom, uint32_t *len, uint32_t *outOffset) {
  FIPS_GATE_STATUS();
  return applyCore(buf, space, headroom, len, outOffset, false);
}

namespace {

// An outbound hold carries the route it was given (sharing ownership of the view it came from, so
// a whole segment train leaves toward one set of end points); an inbound hold carries the SA.
using HeldRoute = std::shared_ptr<const OutSa>;
static_assert(sizeof(HeldRoute) <= sizeof(ipsecOutHold::ref) && alignof(HeldRoute) <= alignof(ipsecOutHold) &&
              sizeof(std::shared_ptr<Sa>) <= sizeof(ipsecInHold::ref) && alignof(std::shared_ptr<Sa>) <= alignof(ipsecInHold));

HeldRoute &heldRoute(uint8_t *ref) { return *std::launder(reinterpret_cast<HeldRoute *>(ref)); }
std::shared_ptr<Sa> &heldSa(uint8_t *ref) { return *std::launder(reinterpret_cast<std::shared_ptr<Sa> *>(ref)); }

} // namespace

int32_t IPSEC_outboundHold(const uint8_t *inner, uint32_t len, uint32_t count, ipsecOutHold *hold) {
  FIPS_GATE_STATUS();
  if (hold == nullptr) return ERR_IPSEC_BAD_ARG;
  hold->held = 0;
  if (inner == nullptr || len == 0 || count == 0) return ERR_IPSEC_BAD_ARG;
  Layer &l = layer();
  PacketKey key;
  uint32_t innerLen = 0;
  const OutSa *sa = nullptr;
  const std::shared_ptr<const View> *view = nullptr;
  const int32_t rc = findOutbound(l, inner, len, key, &innerLen, &sa, &view);
  if (rc != IPSEC_OK) return rc;
  const uint64_t first = reserveSeq(l, *sa->sa, count);
  if (first == 0) return ERR_IPSEC_EXPIRED;
  new (hold->ref) HeldRoute(*view, sa);
  hold->next = first;
  hold->left = count;
  hold->held = 1;
  return IPSEC_OK;
}

int32_t IPSEC_applyHeld(ipsecOutHold *hold, uint8_t *buf, uint32_t space, uint32_t headroom, uint32_t *len,
                        uint32_t *outOffset) {
  FIPS_GATE_STATUS();
  if (hold == nullptr || hold->held == 0 || hold->left == 0 || buf == nullptr || len == nullptr || *len == 0 ||
      headroom > space || *len > space - headroom)
    return ERR_IPSEC_BAD_ARG;
  Layer &l = layer();
  const uint8_t *inner = buf + headroom;
  PacketKey key;
  uint32_t innerLen = 0;
  // A number left unused is a gap the receiver's window steps over.
  const uint64_t seq = hold->next++;
  --hold->left;
  if (!readPacketKey(inner, *len, key, &innerLen)) {
    l.dropMalformed.fetch_add(1, std::memory_order_relaxed);
    return ERR_IPSEC_MALFORMED;
  }
  const OutSa &route = *heldRoute(hold->ref);
  if (route.sa->dead.load(std::memory_order_relaxed)) {
    l.dropNoSa.fetch_add(1, std::memory_order_relaxed);
    return ERR_IPSEC_EXPIRED;
  }
  const uint8_t tos = key.family == VSK_AF_INET ? inner[1] : 0;
  return sealWith(l, route, seq, buf, space, headroom, innerLen, tos, key.family, len, outOffset, false);
}

void IPSEC_sealBatchBegin(void) { kova::kit::ipsec::beginSealBatch(); }

void IPSEC_sealBatchEnd(void) { kova::kit::ipsec::endSealBatch(); }

void IPSEC_outboundRelease(ipsecOutHold *hold) {
  if (hold == nullptr || hold->held == 0) return;
  heldRoute(hold->ref).~HeldRoute();
  hold->held = 0;
}

namespace {

int32_t espOpen(uint8_t *esp, uint32_t espLen, ipsecInHold *hold);

// Checks and decrypts without moving the replay window; on IPSEC_OK the hold carries the SA and
// the decrypted payload for permitCommit.
int32_t permitOpen(uint8_t *pkt, uint32_t *len, ipsecInHold *hold) {
  hold->held = 0;
  if (pkt == nullptr || len == nullptr) return ERR_IPSEC_BAD_ARG;
  Layer &l = layer();
  const uint32_t n = *len;
  auto malformed = [&]() {
    l.dropMalformed.fetch_add(1, std::memory_order_relaxed);
    return ERR_IPSEC_MALFORMED;
  };
  if (n < 20) return malformed();
  uint32_t ipHdr = 0, ipTotal = 0;
  if ((pkt[0] >> 4) == 4) {
    ipHdr = (pkt[0] & 0x0f) * 4u;
    ipTotal = (uint32_t{pkt[2]} << 8) | pkt[3];
    if (ipHdr < 20 || ipTotal < ipHdr || ipTotal > n || pkt[9] != 17) return malformed();
    if (((pkt[6] & 0x3f) | pkt[7]) != 0) return malformed();  // fragments are reassembled before us
  } else if ((pkt[0] >> 4) == 6) {
    if (n < 40) return malformed();
    ipHdr = 40;
    ipTotal = 40 + ((uint32_t{pkt[4]} << 8) | pkt[5]);
    if (ipTotal > n || pkt[6] != 17) return malformed();
  } else {
    return malformed();
  }
  if (ipTotal < ipHdr + 8) return malformed();
  const uint8_t *udp = pkt + ipHdr;
  const uint32_t udpLen = (uint32_t{udp[4]} << 8) | udp[5];
  if (udpLen < 8 || udpLen > ipTotal - ipHdr) return malformed();
  return espOpen(pkt + ipHdr + 8, udpLen - 8, hold);
}

// The ESP part of a permitOpen: from the SPI to the ICV, espLen bytes.
int32_t espOpen(uint8_t *esp, uint32_t espLen, ipsecInHold *hold) {
  Layer &l = layer();
  auto malformed = [&]() {
    l.dropMalformed.fetch_add(1, std::memory_order_relaxed);
    return ERR_IPSEC_MALFORMED;
  };
  if (espLen < 8) return malformed();
  const uint32_t spi = getBe32(esp);
  const uint32_t seq = getBe32(esp + 4);
  if (spi == 0) return malformed();  // a non-ESP marker: IKE, not ours
  const View &v = *currentView(l);
  const auto it = v.inbound.find(spi);
  if (it == v.inbound.end()) {
    l.dropNoSa.fetch_add(1, std::memory_order_relaxed);
    return ERR_IPSEC_NO_SA;
  }
  Sa &sa = *it->second;
  const EspSuite &suite = *sa.suite;
  const uint32_t ivLen = suite.ivLen(), icv = suite.icvLen();
  if (espLen < 8 + ivLen + 2 + icv) return malformed();
  const uint32_t ctLen = espLen - 8 - ivLen - icv;
  if (ctLen % suite.padAlign() != 0) return malformed();
  uint8_t *payload = esp + 8 + ivLen;
  if (sa.dead.load(std::memory_order_relaxed)) {
    l.dropNoSa.fetch_add(1, std::memory_order_relaxed);
    return ERR_IPSEC_EXPIRED;
  }
  {
    // Seen before or too old: not worth a decryption. The commit checks again.
    std::lock_guard g(sa.mu);
    if (!sa.replay.check(seq)) {
      l.dropReplay.fetch_add(1, std::memory_order_relaxed);
      return ERR_IPSEC_REPLAY;
    }
  }
  if (!suite.open(esp, 8, esp + 8, payload, ctLen, payload + ctLen)) {
    l.dropAuth.fetch_add(1, std::memory_order_relaxed);
    return ERR_IPSEC_AUTH;
  }
  new (hold->ref) std::shared_ptr<Sa>(it->second);
  hold->payload = payload;
  hold->ctLen = ctLen;
  hold->seq = seq;
  hold->held = 1;
  return IPSEC_OK;
}

// Moves the window for an authentic packet, then checks what it carries. On IPSEC_OK the inner
// packet is hold->payload, *innerLen bytes.
int32_t permitCommit(ipsecInHold *hold, uint32_t *innerLen) {
  if (hold == nullptr || hold->held == 0) return ERR_IPSEC_BAD_ARG;
  Layer &l = layer();
  const std::shared_ptr<Sa> sa = std::move(heldSa(hold->ref));
  heldSa(hold->ref).~shared_ptr();
  hold->held = 0;
  uint8_t *payload = hold->payload;
  const uint32_t ctLen = hold->ctLen;
  auto malformed = [&]() {
    l.dropMalformed.fetch_add(1, std::memory_order_relaxed);
    return ERR_IPSEC_MALFORMED;
  };
  {
    std::lock_guard g(sa->mu);
    // Authentic from here on: move the window even if the content turns out unusable. A copy
    // that another thread committed first is a replay.
    if (!sa->replay.commit(hold->seq)) {
      l.dropReplay.fetch_add(1, std::memory_order_relaxed);
      return ERR_IPSEC_REPLAY;
    }
  }
  const uint8_t padLen = payload[ctLen - 2];
  const uint8_t next = payload[ctLen - 1];
  if (uint32_t{padLen} + 2 > ctLen) return malformed();
  for (uint32_t i = 0; i < padLen; ++i)
    if (payload[ctLen - 2 - padLen + i] != static_cast<uint8_t>(i + 1)) return malformed();
  const uint32_t plainLen = ctLen - 2 - padLen;
  if (next == 59) {  // dummy packet (RFC 4303 2.6): authentic, nothing to deliver
    *innerLen = 0;
    return STATUS_IPSEC_BYPASS;
  }
  if (next != 4 && next != 41) return malformed();
  // Authentic bytes count toward the SA's lifetime whatever the checks below decide.
  bool soft = false, hard = false;
  checkLimits(*sa, plainLen, soft, hard);
  int32_t rc = IPSEC_OK;
  PacketKey key;
  uint32_t innerTotal = 0;
  if (!readPacketKey(payload, plainLen, key, &innerTotal) || (next == 4) != (key.family == VSK_AF_INET)) {
    l.dropMalformed.fetch_add(1, std::memory_order_relaxed);
    rc = ERR_IPSEC_MALFORMED;
  } else {
    // The decapsulated packet must be one the policy sends through this tunnel.
    const Policy *match = nullptr;
    for (const auto &p : currentView(l)->policies)
      if (policyMatches(p, key, kDirIn)) { match = &p; break; }
    if (match == nullptr || match->info.action != kActionIpsec) {
      l.dropPolicy.fetch_add(1, std::memory_order_relaxed);
      rc = match == nullptr ? ERR_IPSEC_NO_POLICY : ERR_IPSEC_DROP;
    }
  }
  // A limit reached by a packet that is then refused still raises its event.
  if (rc != IPSEC_OK) {
    if (soft || hard) expireSa(l, sa, soft, hard);
    return rc;
  }
  const bool first = !sa->seenTraffic.load(std::memory_order_relaxed) && !sa->seenTraffic.exchange(true);
  *innerLen = innerTotal;
  l.inPackets.fetch_add(1, std::memory_order_relaxed);
  l.inBytes.fetch_add(innerTotal, std::memory_order_relaxed);
  if (first && l.up.inform) {
    std::vector<Deferred> todo;
    {
      std::lock_guard g(l.mu);  // once per SA: its end points are the layer's, under the lock
      todo.push_back(informEvent(*sa, IPSEC_INFORM_CONNECTED));
    }
    runDeferred(l.up, todo);
  }
  if (soft || hard) expireSa(l, sa, soft, hard);
  return IPSEC_OK;
}

// Decapsulates without moving the inner packet: on 0 it is at pkt + *offset, *len bytes.
int32_t permitCore(uint8_t *pkt, uint32_t *len, uint32_t *offset) {
  ipsecInHold hold;
  const int32_t rc = permitOpen(pkt, len, &hold);
  if (rc != IPSEC_OK) return rc;
  uint32_t inner = 0;
  const int32_t st = permitCommit(&hold, &inner);
  if (st == IPSEC_OK) *offset = static_cast<uint32_t>(hold.payload - pkt);
  if (st == IPSEC_OK || st == STATUS_IPSEC_BYPASS) *len = inner;  // 0 for a dummy packet
  return st;
}

} // namespace

int32_t IPSEC_permitOpen(uint8_t *esp, uint32_t len, uint32_t *offset, ipsecInHold *hold) {
  FIPS_GATE_STATUS();
  if (hold == nullptr) return ERR_IPSEC_BAD_ARG;
  hold->held = 0;
  if (esp == nullptr || offset == nullptr) return ERR_IPSEC_BAD_ARG;
  const int32_t rc = espOpen(esp, len, hold);
  if (rc == IPSEC_OK) *offset = static_cast<uint32_t>(hold->payload - esp);
  return rc;
}

int32_t IPSEC_permitCommit(ipsecInHold *hold, uint32_t *len) {
  if (hold == nullptr || len == nullptr) return ERR_IPSEC_BAD_ARG;
  return permitCommit(hold, len);
}

int32_t IPSEC_permitInPlace(uint8_t *pkt, uint32_t *len, uint32_t *offset) {
  FIPS_GATE_STATUS();
  if (offset == nullptr) return ERR_IPSEC_BAD_ARG;
  return permitCore(pkt, len, offset);
}

int32_t IPSEC_permitEx(uint8_t *pkt, uint32_t *len, void *, void *) {
  FIPS_GATE_STATUS();
  uint32_t offset = 0;
  const int32_t rc = permitCore(pkt, len, &offset);
  if (rc == IPSEC_OK) std::memmove(pkt, pkt + offset, *len);
  return rc;
}

void IPSEC_getStats(ipsecStats *out) {
  if (out == nullptr) return;
  Layer &l = layer();
  out->outPackets = l.outPackets.load();
  out->outBytes = l.outBytes.load();
  out->inPackets = l.inPackets.load();
  out->inBytes = l.inBytes.load();
  out->dropReplay = l.dropReplay.load();
  out->dropAuth = l.dropAuth.load();
  out->dropMalformed = l.dropMalformed.load();
  out->dropNoSa = l.dropNoSa.load();
  out->dropPolicy = l.dropPolicy.load();
}

uint32_t IPSEC_saCount(void) {
  Layer &l = layer();
  std::lock_guard g(l.mu);
  return static_cast<uint32_t>(l.inbound.size() + l.outbound.size());
}
