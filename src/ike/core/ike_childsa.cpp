// Child SAs: their slots in the exchanges of an IKE SA, and installing a negotiated one into the
// IPsec layer, both directions of every protocol.
#include <cstdlib>
#include <cstring>

#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "ike/core/ike_sa_int.h"

namespace {
// Neither hook is ever null: both start at the kit's functions, and the setters below put those
// back when given nullptr, so IKE_keyReady can call through without a check.
ikeKeyAddFn g_keyAdd = IKE_kitKeyAdd;  // the kit IPsec layer unless a host installs another
ikeKeyReadyFn g_keyReady = IKE_kitKeyReady;

template <typename T> void swapv(T &a, T &b) {
  T t = a;
  a = b;
  b = t;
}

// Tells the peer we will not use this protocol's SA (IKEv1).
void sendProtoDelete(ikeSa *sa, const ipsecProto &p, bool initiator) {
  // The Delete carries the SPI of our own receiving side: spiI when we initiated the child, spiR
  // when we answered.
  IKE_sendChildDelete(sa, p.protocol, initiator ? p.spiI : p.spiR);
}

void printKey(const ikeKeyAddRequest &r, int32_t status) {
  IKE_trace("%s spi=%x ports %u/%u proto %u%s  spd=%u exp=%u secs %u kbytes  encr=%u integ=%u%s%d",
            r.ipProto == 51 ? "AH" : "ESP", r.spi, r.srcPort, r.dstPort, r.selProto,
            r.udpEncapPort && r.udpEncapPort != kIkeNattPort ? " udp-enc" : "", r.spdRef >> 16,
            r.lifeSecs, r.lifeKBytes, r.cipher, r.integ, status < 0 ? "    IPSEC_keyAddEx() = " : "",
            status < 0 ? status : 0);
}
} // namespace

void IKE_setKeyAdd(ikeKeyAddFn fn) { g_keyAdd = fn ? fn : IKE_kitKeyAdd; }
void IKE_setKeyReady(ikeKeyReadyFn fn) { g_keyReady = fn ? fn : IKE_kitKeyReady; }
int32_t IKE_keyReady(ikeKeyAddRequest *req) { return g_keyReady(req); }

// Builds the request for one direction of one protocol. Pass 0 describes the SA that ends at the
// child's initiator (spiI, selector 0 as destination), pass 1 the one that ends at the responder.
// The request only borrows `key`: encKey and integKey point into it, so the key material must stay
// in place until the request has been used.
void IKE_initIPsecKey(ikeKeyAddRequest *req, ikeSa *sa, ipsecSa *child, ipsecProto *p,
                      const uint8_t *key, uint32_t spdRef, uint8_t protoIndex, int pass) {
  std::memset(req, 0, sizeof *req);
  bool v2 = isV2(sa);
  bool initiator = (child->flags & IPSEC_SA_INITIATOR) != 0;
  // Direction depends on role as well as pass: pass 0 is inbound for the initiator but outbound
  // for the responder.
  bool inbound = (initiator && pass == 0) || (!initiator && pass == 1);
  req->flags = IKE_KEYADD_INITIATOR;
  if (inbound)
    req->flags |= IKE_KEYADD_INBOUND;
  if (child->flags & IPSEC_SA_DONE)
    req->flags |= IKE_KEYADD_COMMIT;
  if (v2) {
    req->flags |= IKE_KEYADD_IKEV2;
    if (child->flags & IPSEC_SA_IKEV2)
      req->flags |= IKE_KEYADD_IKEV2_INIT;
  }
  if (p->udpEncap && (sa->natFlags & IKE_NAT_PEER_BEHIND))
    req->flags |= IKE_KEYADD_NATT;
  req->ipProto = p->protocol == 2 ? 51 : 50;
  req->spi = pass == 0 ? p->spiI : p->spiR;
  req->peerSpi = pass == 0 ? p->spiR : p->spiI;
  if (inbound) {
    req->dst = sa->hostAddr;
    req->src = sa->peerAddr;
  } else {
    req->dst = sa->peerAddr;
    req->src = sa->hostAddr;
  }
  req->dstPort = pass == 0 ? child->selPorts[0] : child->selPorts[1];
  req->srcPort = pass == 0 ? child->selPorts[1] : child->selPorts[0];
  req->selProto = child->selProto;
  // Selector ranges in the order of the request's addresses.
  int dstId = inbound == initiator ? 0 : 1;
  // Tunnel mode takes the negotiated ranges. In other modes the traffic is that of the two hosts
  // themselves, so each range shrinks to the single address already chosen as dst or src.
  if (p->encapMode == 1) {
    req->mode = 2;
    req->dstSelStart = child->selStart[dstId];
    req->dstSelEnd = child->selEnd[dstId];
    req->srcSelStart = child->selStart[1 - dstId];
    req->srcSelEnd = child->selEnd[1 - dstId];
  } else {
    req->mode = p->encapMode == 2 ? 1 : 0;
    req->dstSelStart = req->dstSelEnd = req->dst;
    req->srcSelStart = req->srcSelEnd = req->src;
  }
  uint32_t encLen = 0;
  if (p->cipher) {
    uint32_t keyOut = 0;
    // IKEv1 and IKEv2 number their algorithms separately, so the identifier goes into the argument
    // of its own version and the other stays 0.
    const childEncrAlgo *a = CHILDSA_findAeadAlgo(v2 ? 0 : p->cipher, v2 ? p->cipher : 0, 0, 0,
                                                  p->keyLen, &keyOut);
    if (a) {
      req->cipher = a->kitCipher;
      req->encKey = key;
      // Key material is laid out as cipher key, salt, integrity key. With a 32-byte key and no
      // salt, encLen is 32 and the integrity key starts at key + 32; without a cipher encLen stays
      // 0 and it starts at key.
      encLen = keyOut + a->saltLen;
      req->encKeyLen = static_cast<uint16_t>(encLen);
      req->icvLen = static_cast<uint8_t>(a->icvLen);
    }
  }
  if (p->integAlg) {
    const childAuthAlgo *a = v2 ? CHILDSA_findAuthAlgo(0, 0, p->integAlg, 0)
                                : CHILDSA_findAuthAlgo(p->integAlg, 0, 0, 0);
    if (a) {
      req->integ = a->kitAlg;
      req->integKey = key + encLen;
      req->integKeyLen = static_cast<uint16_t>(a->keyLen);
    }
  }
  req->spdRef = spdRef;
  req->protoIndex = protoIndex;
  req->lifeSecs = p->lifeSecs;
  req->lifeKBytes = p->lifeKBytes;
  // As IKEv1 responder, a non-zero local lifetime replaces the negotiated one, for seconds and
  // kilobytes separately. If both limits are still 0 the default in seconds applies, so the SA
  // does not live without limit.
  if (!v2 && !initiator) {
    if (p->localLifeSecs)
      req->lifeSecs = p->localLifeSecs;
    if (p->localLifeKBytes)
      req->lifeKBytes = p->localLifeKBytes;
    if (req->lifeSecs == 0 && req->lifeKBytes == 0)
      req->lifeSecs = kIkeDefaultChildLifeSecs;
  }
  req->udpEncapPort = p->udpEncap ? sa->peerPort : 0;
  req->ikeSaId = sa->id;
  req->ikeSaSlot = sa->slot;
  req->ageMs = IKE_nowMs() - child->createdMs;
}

// Remembers an installed IKEv1 child's SPI pair (the gateway's Delete names one of them) and
// marks the children it replaces: those toward the same gateway with the same selectors.
static void rememberChild(ikeSa *sa, const ipsecSa &child, bool initiator) {
  const vsk_ipaddr sel[4] = {child.selStart[0], child.selEnd[0], child.selStart[1], child.selEnd[1]};
  const uint64_t now = IKE_nowMs();
  // Marking has to come before the new SPIs are stored; otherwise the new child would match its
  // own selectors and be marked as replaced. All IKEv1 SAs in use toward this peer are searched,
  // because the older child may belong to an earlier one.
  for (ikeSa &owner : m_ikeSa) {
    if (!(owner.flags & IKE_SA_FLAG_USED) || (owner.id & IKE2_SA_ID_BIT) ||
        !IKE_addrEqual(&owner.peerAddr, &sa->peerAddr))
      continue;
    for (auto &c : owner.childSpis) {
      // Entries already marked are passed over, so replacedMs keeps the time of the first
      // replacement.
      bool same = c.ipProto != 0 && c.replacedMs == 0;
      for (int k = 0; same && k < 4; ++k)
        same = IKE_addrEqual(&c.sel[k], &sel[k]);
      if (same)
        c.replacedMs = now;
    }
  }
  for (uint8_t i = 0; i < child.numProtos && i < 2; ++i) {
    const ipsecProto &p = child.protos[i];
    ikeChildSpis *slot = nullptr;
    for (auto &c : sa->childSpis)
      if (!slot && c.ipProto == 0)
        slot = &c;
    // With no free slot, the one at childSpiNext is overwritten and the index moves on round the
    // array, so successive overwrites take the slots in turn.
    if (!slot) {
      slot = &sa->childSpis[sa->childSpiNext % kIkeChildSpiSlots];
      sa->childSpiNext = static_cast<uint8_t>((sa->childSpiNext + 1) % kIkeChildSpiSlots);
    }
    *slot = ikeChildSpis{};
    slot->ipProto = p.protocol == 2 ? 51 : 50;
    // `out` is the SPI we send with and `in` the one we receive on, whichever side initiated.
    slot->out = initiator ? p.spiR : p.spiI;
    slot->in = initiator ? p.spiI : p.spiR;
    for (int k = 0; k < 4; ++k)
      slot->sel[k] = sel[k];
  }
}

// Turns a pass 1 request into the pass 0 request of the same protocol by swapping every paired
// field and moving the keys from keyR to keyI. Algorithms, lifetimes and age stay as they are,
// being common to both directions.
static void turnRound(ikeKeyAddRequest *r, const ipsecProto *p, bool initiator) {
  r->flags ^= IKE_KEYADD_INBOUND;
  swapv(r->spi, r->peerSpi);
  swapv(r->dst, r->src);
  swapv(r->dstPort, r->srcPort);
  swapv(r->dstSelStart, r->srcSelStart);
  swapv(r->dstSelEnd, r->srcSelEnd);
  // The distance between the two keys must be measured before encKey is moved. If integKey was 32
  // bytes past encKey in keyR, it ends up 32 bytes into keyI.
  uint32_t integOff = r->integKey && r->encKey ? static_cast<uint32_t>(r->integKey - r->encKey) : 0;
  const uint8_t *base = p->keyI;
  if (r->encKey)
    r->encKey = base;
  if (r->integKey)
    r->integKey = base + (r->encKey ? integOff : 0);
  (void)initiator;
}

int32_t IKE_addIPsecKey(ikeMsgContext *ctx) { return IKE_addIPsecKeys(ctx, IKE_KEYS_BOTH); }

// Installs up to two protocols, each as pass 1 and then, turned round, as pass 0; the initiator
// therefore adds its outbound SA first and the responder its inbound one. `which` filters what
// reaches the IPsec layer, but both requests are still prepared. Returns 0, or the status of the
// key-add that failed.
int32_t IKE_addIPsecKeys(ikeMsgContext *ctx, int which) {
  ikeSa *sa = ctx->sa;
  ipsecSa *child = ctx->xchg ? &ctx->xchg->child : nullptr;
  if (!sa || !child)
    return ERR_BAD_ARGUMENT;
  bool v2 = isV2(sa);
  bool initiator = (child->flags & IPSEC_SA_INITIATOR) != 0;
  IKE_trace(" IKE_addIPsecKey(%s%x)%s", v2 ? "ike=" : "isakmp=", sa->id,
            which == IKE_KEYS_INBOUND ? " inbound" : which == IKE_KEYS_OUTBOUND ? " outbound" : "");
  if (child->numProposals == 0)
    return ERR_IKE_NO_PROPOSAL_KEY;
  auto wanted = [which](const ikeKeyAddRequest &r) {
    bool in = (r.flags & IKE_KEYADD_INBOUND) != 0;
    // For a single direction the two comparisons must agree: IKE_KEYS_INBOUND accepts only
    // requests with the inbound flag, IKE_KEYS_OUTBOUND only those without it.
    return which == IKE_KEYS_BOTH || (which == IKE_KEYS_INBOUND) == in;
  };
  uint32_t spd[2] = {child->spdRef, child->spdRef};
  int32_t result = 0;
  bool failed = false;
  for (uint8_t i = 0; i < child->numProtos && i < 2; ++i) {
    ipsecProto *p = &child->protos[i];
    // After a failure the remaining protocols are not installed; an IKEv1 peer is told about each
    // of them, so it does not go on using SAs we lack.
    if (failed) {
      if (!v2)
        sendProtoDelete(sa, *p, initiator);
      continue;
    }
    ikeKeyAddRequest req;
    IKE_initIPsecKey(&req, sa, child, p, p->keyR, spd[1], i, 1);
    // Starts as the reference sent, so it still holds a usable value when this direction is
    // filtered out or the hook supplies no new one.
    uint32_t ref = req.spdRef;
    if (wanted(req)) {
      int32_t s = g_keyAdd ? g_keyAdd(&req, &ref) : ERR_IKE_NO_CALLBACK;
      printKey(req, s);
      if (s < 0) {
        child->merror = child->merror ? child->merror : s;
        child->flags |= IPSEC_SA_FAILED;
        result = s;
        failed = true;
        if (!v2)
          sendProtoDelete(sa, *p, initiator);
        continue;
      }
    }
    uint32_t ref1 = ref;
    turnRound(&req, p, initiator);
    req.spdRef = spd[0];
    ref = req.spdRef;
    if (wanted(req)) {
      int32_t s = g_keyAdd ? g_keyAdd(&req, &ref) : ERR_IKE_NO_CALLBACK;
      printKey(req, s);
      if (s < 0) {
        // Here the Delete depends on the policy reference: bits 16 to 30 must not all be zero and
        // the low 16 bits must be. 0x00030000 qualifies, 0x00030001 does not.
        if (initiator && (req.spdRef & 0x7FFF0000u) && (req.spdRef & 0xFFFFu) == 0 && !v2)
          sendProtoDelete(sa, *p, initiator);
        child->merror = child->merror ? child->merror : s;
        child->flags |= IPSEC_SA_FAILED;
        result = s;
        failed = true;
        continue;
      }
    }
    // The first protocol settles the policy reference that the second one's requests carry, so
    // both refer to the same policy entry.
    if (i == 0) {
      uint32_t keep = (req.flags & IKE_KEYADD_IKEV2_INIT) ? ref1 : ref;
      spd[0] = spd[1] = keep;
    }
  }
  if (!failed && which != IKE_KEYS_INBOUND && !v2)
    rememberChild(sa, *child, initiator);
  // Failure is reported for any choice of direction, success only once the outbound side has been
  // handled: an inbound-only call leaves the child half installed.
  if (failed)
    IKE_status(IKE_STATUS_CAT_CHILD, 0, child->id, child, sa);
  else if (which != IKE_KEYS_INBOUND)
    IKE_status(IKE_STATUS_CAT_CHILD, 1, child->id, child, sa);
  return failed ? result : 0;
}

// Either SPI of the pair finds the entry: with out 0x10 and in 0x20, asking for 0x10 returns 0x20.
// The entry is cleared on the way out, so asking again gives 0 and the slot can be reused.
// `ipProto` is the IP protocol (50 or 51), not the IKE protocol ID that IKE_findPps takes.
uint32_t IKE_takeChildPartner(ikeSa *sa, uint8_t ipProto, uint32_t spi) {
  if (!sa || spi == 0)
    return 0;
  // The child may have come with an earlier IKE SA toward the same gateway.
  for (ikeSa &owner : m_ikeSa) {
    if (&owner != sa && !IKE_addrEqual(&owner.peerAddr, &sa->peerAddr))
      continue;
    for (auto &c : owner.childSpis) {
      if (c.ipProto != ipProto || (c.out != spi && c.in != spi))
        continue;
      uint32_t other = c.out == spi ? c.in : c.out;
      c = ikeChildSpis{};
      return other;
    }
  }
  return 0;
}

// ---- Child SAs ------------------------------------------------------------------------

int32_t IKE_newIPsecSa(ikeSa *sa, uint32_t msgId, ikeXchg **out) {
  ikeXchg *x = nullptr;
  int32_t s = IKE_newXchg(sa, msgId, &x);
  if (s < 0)
    return s;
  // Message ID 0 means that we start the exchange; any other value is the peer's, and we answer
  // it.
  bool init = msgId == 0;
  ipsecSa *c = &x->child;
  x->state = init ? IKE_STATE_QUICK_I1 : IKE_STATE_QUICK_R1;
  c->state = x->state;
  s = IKE_getGroups(&c->groups, &c->numGroups, init, sa, sa, 0);
  // Having no group list is not an error: the initiator then falls back on the pfsGroup setting
  // below.
  if (s == ERR_IKE_NO_GROUP)
    s = 0;
  if (s >= 0)
    s = IKE_random(c->nonce, 16);
  if (s < 0) {
    std::free(c->groups);
    // Zeroing the record also clears its flags, so the exchange slot is no longer marked as used.
    std::memset(x, 0, sizeof *x);
    return s;
  }
  if (init) {
    c->flags |= IPSEC_SA_INITIATOR;
    uint16_t pfs = IKE_ikeSettings()->pfsGroup;
    // The first listed group wins. Without a list the setting applies, where 0xFFFF stands for the
    // group of the IKE SA itself.
    c->pfsGroup = c->numGroups > 0 ? c->groups[0] : (pfs == 0xFFFF ? sa->dhGroup : pfs);
    // The pointer refers to the child's own buffer, which is why IKE_delIPsecSa compares it with
    // `nonce` before freeing.
    c->nonceI = c->nonce;
    c->nonceILen = 16;
  } else {
    c->nonceR = c->nonce;
    c->nonceRLen = 16;
  }
  c->createdMs = x->startMs;
  c->flags |= IPSEC_SA_USED;
  *out = x;
  return 0;
}

// Ends the child's record without releasing its exchange slot. Pointers are nulled and the deleted
// flag is set, so a repeated call frees nothing twice and raises no second failure status.
int32_t IKE_delIPsecSa(ipsecSa *child, ikeSa *sa) {
  ikeEvtEntry *e = child->evt;
  uint64_t now = IKE_nowMs();
  bool established = isChildEstablished(*child);
  // Both the event ID and the back pointer must match, so that an entry now serving another event
  // or child is left alone.
  if (e && e->evtId == child->evtId && e->child == child) {
    if (established) {
      uint64_t margin = static_cast<uint64_t>(IKE_ikeSettings()->eventMargin) * 1000;
      // Dates the entry so that queuedMs plus the margin equals now plus kIkeEventHoldMs; an
      // eventMargin of 30 gives a margin of 30000 ms.
      e->queuedMs = now - margin + kIkeEventHoldMs;
    } else {
      e->flags &= ~IKE_EVQ_IN_PROGRESS;
      // The last test holds when the child is newer than the SA's last activity: at 9000, created
      // at 5000 with activity at 3000, it compares 4000 < 6000.
      if (sa && child->state == IKE_STATE_QUICK_I2 &&
          (isV2(sa) || !(sa->flags & IKE_SA_FLAG_CONFIRMED) ||
           now - child->createdMs < now - sa->lastActivityMs))
        e->saId = sa->id;
    }
    e->child = nullptr;
  }
  child->evt = nullptr;
  child->evtId = 0;
  if ((child->flags & IPSEC_SA_USED) && !(child->flags & IPSEC_SA_DELETED) && !established)
    IKE_status(IKE_STATUS_CAT_CHILD, 0, child->id, child, sa);
  if (child->nonceI && child->nonceI != child->nonce)
    std::free(child->nonceI);
  if (child->nonceR && child->nonceR != child->nonce)
    std::free(child->nonceR);
  child->nonceI = child->nonceR = nullptr;
  std::free(child->groups);
  child->groups = nullptr;
  child->numGroups = 0;
  child->flags |= IPSEC_SA_DELETED;
  return 0;
}

// Matches the SPI of either direction and returns the index into protos, or -1. `protocol` is the
// IKE protocol ID, 2 for AH and 3 for ESP.
int32_t IKE_findPps(const ipsecSa *child, uint8_t protocol, uint32_t spi) {
  for (int i = child->numProtos - 1; i >= 0; --i) {
    const ipsecProto &p = child->protos[i];
    if (p.protocol == protocol && (p.spiI == spi || p.spiR == spi))
      return i;
  }
  return -1;
}

// Considers only established children in Quick Mode exchanges, so an SPI still under negotiation
// or already deleted is not found. The result points into the SA's exchange slot and is not the
// caller's to free.
ipsecSa *IKE_findIPsecSa(ikeSa *sa, uint8_t protocol, uint32_t spi) {
  for (auto &x : sa->xchg) {
    if (!(x.flags & IKE_XCHG_USED) || !IKE_v1IsQuickState(x.state))
      continue;
    ipsecSa *c = &x.child;
    if (!(c->flags & IPSEC_SA_USED) || (c->flags & IPSEC_SA_DELETED) || !isChildEstablished(*c))
      continue;
    if (IKE_findPps(c, protocol, spi) >= 0)
      return c;
  }
  return nullptr;
}
