// Outbound ESP: the SA that carries an inner packet, sequence numbers (one at a time or held for a
// train), the encapsulation in UDP toward the SA's published end points.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "kit/crypto/fips_status.h"
#include "kit/ipsec/ipsec_layer.h"

using namespace kova::kit::ipsec;

namespace {

constexpr auto kAcquireHoldOff = std::chrono::seconds(1);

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
// a whole segment train leaves toward one set of end points).
using HeldRoute = std::shared_ptr<const OutSa>;
static_assert(sizeof(HeldRoute) <= sizeof(ipsecOutHold::ref) && alignof(HeldRoute) <= alignof(ipsecOutHold));

HeldRoute &heldRoute(uint8_t *ref) { return *std::launder(reinterpret_cast<HeldRoute *>(ref)); }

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
