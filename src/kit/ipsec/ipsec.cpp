// The IPsec layer's tables: policies from scripts, SAs added, deleted, moved and aged, counters.
#include "kit/ipsec/ipsec.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kit/ipsec/ipsec_layer.h"

using namespace kova::kit::ipsec;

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
