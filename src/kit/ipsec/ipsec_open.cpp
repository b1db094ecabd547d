// Inbound ESP: checked and decrypted without the SA's lock, then the replay window moved and the
// inner packet checked against the policy (for callers on several threads, in two steps).
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "kit/crypto/fips_status.h"
#include "kit/ipsec/ipsec_layer.h"

using namespace kova::kit::ipsec;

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
