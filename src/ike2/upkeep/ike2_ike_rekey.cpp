#include "ike2/upkeep/ike2_ike_rekey.h"

#include <array>
#include <cstring>

#include <openssl/rand.h>

#include "ike/core/ike.h"
#include "ike/core/ike2_port.h"
#include "ike2/childsa/ike2_childsa.h"
#include "ike/core/ike_crypto.h"
#include "ike2/fragment/ike2_frag.h"
#include "ike2/info/ike2_info.h"
#include "kit/ipsec/ipsec.h"
#include "ike2/rules/ike2_rules.h"
#include "ike2/upkeep/ike2_upkeep.h"

using namespace ike2;

namespace {

using Pending = RekeyPending;

// Null for an SA findRecord refuses.
Pending *pending(const ikeSa *sa) {
  SaRecord *r = findRecord(sa);
  return r ? &r->rekey : nullptr;
}

// The key event a child exchange served is done with, whatever the outcome.
void releaseEvent(Pending &p) {
  if (p.evt && (p.evt->flags & IKE_EVQ_USED) && p.evt->evtId == p.evtId)
    std::memset(p.evt, 0, sizeof *p.evt);
  p.evt = nullptr;
  p.evtId = 0;
}

void dropPending(Pending &p) {
  keFree(p.ke);
  wipe(p.ni);
  releaseEvent(p);
  p.offered.clear();
  p.active = false;
  p.child = false;
  p.oldSlot = -1;
}

void askReauth(ikeSa *sa, Pending &pd) {
  if (pd.reauthAsked)
    return;
  pd.reauthAsked = true;
  sa->flags |= IKE2_SA_FLAG_REAUTH_WANTED;
  IKE_trace("  reauthentication wanted (id=0x%x)", sa->id);
  IKE_status(IKE_STATUS_CAT_IKESA, 5, sa->id, sa, nullptr);
}

int32_t startRekey(ikeSa *sa, Pending &pd) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  dropPending(pd);
  do {
    RAND_bytes(pd.spi, 8);
  } while (IKE_isEmptyCky(pd.spi));
  pd.ni.resize(kNonceLen);
  RAND_bytes(pd.ni.data(), static_cast<int>(pd.ni.size()));
  int32_t s = keMake(pd.ke, st.dhGroup);
  if (s < 0) {
    dropPending(pd);
    return s;
  }
  Writer w;
  Bytes body;
  writeSa(body, {ikeSaProposal(st, 1, pd.spi, st.dhGroup)});
  w.add(NP_SA, body);
  w.add(NP_NONCE, pd.ni);
  Bytes ke(4, 0);
  wr16(ke.data(), st.dhGroup);
  ke.insert(ke.end(), pd.ke.ownKe.begin(), pd.ke.ownKe.end());
  w.add(NP_KE, ke);
  pd.active = true;
  IKE_trace("  I --> CREATE_CHILD_SA rekey of the IKE SA (id=0x%x)", sa->id);
  s = sendRequest(sa, XCHG_CHILD, w);
  if (s < 0)
    dropPending(pd);
  return s;
}

int32_t failRekey(ikeSa *sa, Pending &pd, int32_t why) {
  IKE_trace("  IKE SA rekey failed (%d); the SA stays", why);
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  pd.failedMs = st.ix.lastSentMs ? st.ix.lastSentMs : IKE_nowMs();
  dropPending(pd);
  st.ix.used = false;
  st.ix.saved.clear();
  return 0;
}

// ---- Child SA rekey by this client -----------------------------------------------------------

constexpr uint16_t N_REKEY_SA = 16393;

bool childLive(const ipsecSa &c) {
  return (c.flags & IPSEC_SA_USED) && !(c.flags & IPSEC_SA_DELETED) && isChildEstablished(c) &&
         c.numProtos >= 1;
}

uint32_t inboundSpi(const ipsecSa &c) {
  return (c.flags & IPSEC_SA_INITIATOR) ? c.protos[0].spiI : c.protos[0].spiR;
}

// Our side of a child's selectors is the initiator's when we made the child, else the other.
TsRange selector(const ipsecSa &c, bool ours) {
  int side = ((c.flags & IPSEC_SA_INITIATOR) != 0) == ours ? 0 : 1;
  TsRange t;
  t.start = c.selStart[side];
  t.end = c.selEnd[side];
  t.family = t.start.family == VSK_AF_INET6 ? VSK_AF_INET6 : VSK_AF_INET;
  t.proto = c.selProto;
  return t;
}

// Our CREATE_CHILD_SA request for a child with the selectors given: the rekey of the child in
// `oldSlot` (REKEY_SA names it, its algorithms are offered again) or, with -1, a new child with
// every proposal we offer. `widerTsr`, when given, follows `tsr` as the range the gateway may
// narrow to.
int32_t startChild(ikeSa *sa, Pending &pd, int32_t oldSlot, const TsRange &tsi, const TsRange &tsr,
                   const TsRange *widerTsr, uint32_t spdRef, ikeEvtEntry *evt) {
  int32_t slot = freeChildSlot(sa);
  if (slot < 0) {
    IKE_trace("  no room for another child SA (id=0x%x)", sa->id);
    return ERR_IKE_NO_SLOT;
  }
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  dropPending(pd);
  uint16_t pfs = IKE_ikeSettings()->pfsGroup;
  if (pfs == 0xFFFF)
    pfs = st.dhGroup;
  pd.pfs = pfs;
  do {
    RAND_bytes(reinterpret_cast<uint8_t *>(&pd.childSpi), 4);
  } while (pd.childSpi < 256);
  pd.ni.resize(kNonceLen);
  RAND_bytes(pd.ni.data(), static_cast<int>(pd.ni.size()));
  if (pfs && keMake(pd.ke, pfs) < 0) {
    dropPending(pd);
    return ERR_IKE_NO_GROUP;
  }
  Writer w;
  if (oldSlot >= 0) {
    const ipsecSa &old = sa->xchg[oldSlot].child;
    uint8_t spi[4];
    wr32(spi, inboundSpi(old));
    Bytes rekey = {IKE2_PROTO_ESP, 4, static_cast<uint8_t>(N_REKEY_SA >> 8), static_cast<uint8_t>(N_REKEY_SA & 0xFF)};
    rekey.insert(rekey.end(), spi, spi + 4);
    w.add(NP_NOTIFY, rekey);
    pd.offered = {espProposal(1, old.protos[0], pd.childSpi, pfs)};
  } else {
    pd.offered = childProposals(pd.childSpi, pfs);
  }
  Bytes body;
  writeSa(body, pd.offered);
  w.add(NP_SA, body);
  w.add(NP_NONCE, pd.ni);
  if (pfs) {
    Bytes ke(4, 0);
    wr16(ke.data(), pfs);
    ke.insert(ke.end(), pd.ke.ownKe.begin(), pd.ke.ownKe.end());
    w.add(NP_KE, ke);
  }
  writeTs(body, tsi);
  w.add(NP_TSI, body);
  writeTs(body, tsr, widerTsr);
  w.add(NP_TSR, body);
  pd.active = true;
  pd.child = true;
  pd.newSlot = slot;
  pd.oldSlot = oldSlot;
  pd.tsi = tsi;
  pd.tsr = widerTsr ? *widerTsr : tsr;
  pd.packetTsr = tsr;
  pd.widened = widerTsr != nullptr;
  pd.spdRef = spdRef;
  if (evt) {
    evt->flags |= IKE_EVQ_IN_PROGRESS;
    pd.evt = evt;
    pd.evtId = evt->evtId;
  }
  if (oldSlot >= 0)
    IKE_trace("  I --> CREATE_CHILD_SA rekey of child %08x (id=0x%x)", inboundSpi(sa->xchg[oldSlot].child), sa->id);
  else
    IKE_trace("  I --> CREATE_CHILD_SA new child (id=0x%x)", sa->id);
  int32_t s = sendRequest(sa, XCHG_CHILD, w);
  if (s < 0)
    dropPending(pd);
  return s;
}

// A failed rekey leaves its event queued for another try once the pause is over; a refused new
// child lets its event go (the next packet asks again, after the same pause).
int32_t failChild(ikeSa *sa, Pending &pd, int32_t why) {
  IKE_trace(pd.oldSlot >= 0 ? "  child SA rekey failed (%d); the child stays" : "  new child SA refused (%d)", why);
  // Reported as a failed exchange: the IKE SA and its other children stay.
  IKE_status(IKE_STATUS_CAT_XCHG2, 0, sa->id, nullptr, sa);
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  pd.childFailedMs = IKE_nowMs();
  if (pd.oldSlot >= 0 && pd.evt && pd.evt->evtId == pd.evtId) {
    pd.evt->flags &= static_cast<uint16_t>(~IKE_EVQ_IN_PROGRESS);
    pd.evt = nullptr;
  }
  dropPending(pd);
  st.ix.used = false;
  st.ix.saved.clear();
  return 0;
}

// The payloads of the gateway's CREATE_CHILD_SA answer: the first SA, Nonce and KE, a TSi
// followed by its TSr, or the first error notification, which ends the reading.
struct AnswerPayloads {
  const Payload *sa = nullptr, *nonce = nullptr, *ke = nullptr, *tsi = nullptr, *tsr = nullptr;
  bool refused = false;
  uint16_t refusal = 0;
  bool nonceFits() const { return nonce && nonce->len >= 16 && nonce->len <= 256; }
};

AnswerPayloads readAnswer(const std::vector<Payload> &pl) {
  AnswerPayloads a;
  for (size_t i = 0; i < pl.size(); ++i) {
    const Payload &p = pl[i];
    if (p.type == NP_NOTIFY && p.len >= 4 && rd16(p.body + 2) < 16384) {
      a.refused = true;
      a.refusal = rd16(p.body + 2);
      return a;
    }
    if (p.type == NP_SA && !a.sa)
      a.sa = &p;
    else if (p.type == NP_NONCE && !a.nonce)
      a.nonce = &p;
    else if (p.type == NP_KE && !a.ke)
      a.ke = &p;
    else if (p.type == NP_TSI && i + 1 < pl.size() && pl[i + 1].type == NP_TSR) {
      a.tsi = &p;
      a.tsr = &pl[i + 1];
    }
  }
  return a;
}

int32_t childAnswer(ikeSa *sa, Pending &pd, const std::vector<Payload> &pl) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  const AnswerPayloads got = readAnswer(pl);
  if (got.refused) {
    IKE_trace("  child SA refused with notification %u", got.refusal);
    return failChild(sa, pd, ERR_IKE_NOTIFY_ERROR);
  }
  const Payload *saP = got.sa, *nonce = got.nonce, *ke = got.ke, *tsi = got.tsi, *tsr = got.tsr;
  ike2ChildAnswer a{false, pd.pfs != 0, saP != nullptr, got.nonceFits(), ke != nullptr, tsi != nullptr};
  int32_t s = IKE2_checkChildAnswer(a);
  if (s < 0)
    return failChild(sa, pd, s);
  ipsecSa *old = pd.oldSlot >= 0 ? &sa->xchg[pd.oldSlot].child : nullptr;
  if (old && !childLive(*old))
    return failChild(sa, pd, ERR_IKE_SA_GONE);
  ipsecProto pr{};
  s = readChildChoice(sa, *saP, pd.offered, pd.pfs, pr);
  if (s < 0)
    return failChild(sa, pd, s);
  Bytes gir;
  if (pd.pfs) {
    if (ke->len < 4 || rd16(ke->body) != pd.pfs || keShared(pd.ke, ke->body + 4, ke->len - 4,
                                                           IKE_ikeSettings()->keOptions) < 0)
      return failChild(sa, pd, ERR_IKE_BAD_KE);
    gir = pd.ke.shared;
  }
  TsRange gi, gr;
  if (readChildSelectors(*tsi, *tsr, pd.tsi, pd.tsr, gi, gr) < 0)
    return failChild(sa, pd, ERR_IKE_BAD_TS);
  if (pd.widened && !tsWithin(pd.packetTsr, gr)) {
    // The gateway narrowed to a network without the traffic that asked: the child it made is of
    // no use, so it goes again at once.
    uint32_t unused = pd.childSpi;
    failChild(sa, pd, ERR_IKE_BAD_TS);
    Writer w;
    w.add(NP_DELETE, IKE2_deleteBody(IKE2_PROTO_ESP, {unused}));
    IKE_trace("  I --> INFORMATIONAL Delete of the child %08x the gateway narrowed elsewhere", unused);
    return sendRequest(sa, XCHG_INFO, w);
  }
  Bytes nr(nonce->body, nonce->body + nonce->len);
  pr.spiI = pd.childSpi;
  s = childKeymat(sa, pr, gir, pd.ni, nr);
  wipe(gir);
  if (s < 0)
    return failChild(sa, pd, s);
  ikeXchg &x = sa->xchg[pd.newSlot];
  std::memset(&x.child, 0, sizeof x.child);
  ipsecSa &c = x.child;
  c.flags = IPSEC_SA_USED | IPSEC_SA_IKEV2 | IPSEC_SA_INITIATOR | IPSEC_SA_DONE;
  c.createdMs = IKE_nowMs();
  c.state = CHILD_I_DONE;
  c.id = sa->id;
  c.pfsGroup = pd.pfs;
  c.protos[0] = pr;
  c.numProtos = 1;
  c.numProposals = 1;
  setChildSelectors(c, gi, gr);
  c.spdRef = old ? old->spdRef : pd.spdRef;
  pd.childFailedMs = 0;
  uint32_t oldIn = old ? inboundSpi(*old) : 0;
  uint32_t oldOut = old ? ((old->flags & IPSEC_SA_INITIATOR) ? old->protos[0].spiR : old->protos[0].spiI) : 0;
  dropPending(pd);
  st.ix.used = false;
  st.ix.saved.clear();
  ikeMsgContext ctx = IKE_msgContext(sa, &x);
  s = IKE_addIPsecKey(&ctx);
  if (!old) {
    IKE_trace("  new child SA %08x/%08x installed (%d)", pr.spiI, pr.spiR, s);
    return 0;
  }
  IKE_trace("  child SA rekeyed: %08x/%08x replaces %08x/%08x (%d)", pr.spiI, pr.spiR, oldIn, oldOut, s);
  // The old child goes: its SAs here, and the gateway's with our Delete.
  for (uint32_t spi : {oldOut, oldIn}) {
    ipsecKeyDel kd;
    std::memset(&kd, 0, sizeof kd);
    kd.ipProto = 50;
    kd.spi = spi;
    kd.dst = sa->peerAddr;
    kd.peerPort = (sa->natFlags & IKE_NAT_PORT_4500) ? sa->peerPort : 0;
    IPSEC_keyDelete(&kd);
  }
  IKE_delIPsecSa(old, sa);
  Writer w;
  w.add(NP_DELETE, IKE2_deleteBody(IKE2_PROTO_ESP, {oldIn}));
  sendRequest(sa, XCHG_INFO, w);
  return 0;
}

// Address order within one family, as unsigned big-endian numbers.
int compareAddr(const vsk_ipaddr &a, const vsk_ipaddr &b) {
  if (a.family == VSK_AF_INET6)
    return std::memcmp(a.addr.v6, b.addr.v6, 16);
  return a.addr.v4 < b.addr.v4 ? -1 : a.addr.v4 > b.addr.v4 ? 1 : 0;
}

bool rangeWithin(const vsk_ipaddr &lo, const vsk_ipaddr &hi, const vsk_ipaddr &outerLo, const vsk_ipaddr &outerHi) {
  return lo.family == outerLo.family && compareAddr(lo, outerLo) >= 0 && compareAddr(hi, outerHi) <= 0;
}

// Whether the traffic of (ours, theirs) lies within that of (outerOurs, outerTheirs).
bool trafficWithin(const TsRange &ours, const TsRange &theirs, const TsRange &outerOurs, const TsRange &outerTheirs) {
  return rangeWithin(ours.start, ours.end, outerOurs.start, outerOurs.end) &&
         rangeWithin(theirs.start, theirs.end, outerTheirs.start, outerTheirs.end);
}

}  // namespace

ikeSa *IKE2_makeSuccessor(ikeSa *old, const uint8_t spiI[8], const uint8_t spiR[8], bool weInitiated, IkeKeys &&keys,
                          const Bytes &ni, const Bytes &nr) {
  SaState *stp = state(old);
  if (!stp)
    return nullptr;
  SaState &st = *stp;
  ikeSa *nsa = nullptr;
  int32_t s = IKE_allocSa(&old->peerAddr, old->peerPort, nullptr, &nsa, old,
                          (old->natFlags & IKE_NAT_PORT_4500) ? 1 : 0, old->serverInst);
  if (s < 0 || !nsa)
    return nullptr;
  resetState(nsa);
  SaState *nsp = state(nsa);
  if (!nsp)
    return nullptr;
  SaState &ns = *nsp;
  ns.used = true;
  ns.encrId = st.encrId;
  ns.encrKeyLen = st.encrKeyLen;
  ns.prfId = st.prfId;
  ns.integId = st.integId;
  ns.integKeyLen = st.integKeyLen;
  ns.dhGroup = st.dhGroup;
  ns.keys = std::move(keys);
  ns.ni = ni;
  ns.nr = nr;
  ns.ownId = st.ownId;
  ns.peerId = st.peerId;
  ns.child = st.child;
  std::memcpy(nsa->icky, spiI, 8);
  std::memcpy(nsa->rcky, spiR, 8);
  uint64_t now = IKE_nowMs();
  nsa->natFlags = old->natFlags;
  nsa->localPort = old->localPort;
  nsa->hostAddr = old->hostAddr;
  nsa->flags &= ~IKE_SA_FLAG_INITIATOR;
  nsa->flags |= (weInitiated ? IKE_SA_FLAG_INITIATOR : 0) | IKE2_SA_FLAG_AUTHENTICATED |
                (old->flags & (IKE2_SA_FLAG_EAP | 0x800000u /* MOBIKE */));
  nsa->state = weInitiated ? ST_I_DONE : ST_R_DONE;
  nsa->dhGroup = old->dhGroup;
  nsa->lifeSecs = old->lifeSecs;
  nsa->lifeKBytes = old->lifeKBytes;
  nsa->authLifetime = old->authLifetime;
  nsa->reauthBaseMs = old->reauthBaseMs;
  nsa->fragAllowed = old->fragAllowed;
  nsa->fragOwn = old->fragOwn;
  nsa->startMs = now;
  nsa->establishedMs = now;
  nsa->lastActivityMs = now;
  IKE2_inheritRekeyRule(nsa, old, weInitiated);
  for (int i = 0; i < kIkeXchgSlots; ++i) {
    if (!(old->xchg[i].child.flags & IPSEC_SA_USED))
      continue;
    nsa->xchg[i].child = old->xchg[i].child;
    nsa->xchg[i].attrs = old->xchg[i].attrs;
    nsa->xchg[i].attrsLen = old->xchg[i].attrsLen;
    nsa->xchg[i].cfgType = old->xchg[i].cfgType;
    old->xchg[i].attrs = nullptr;
    std::memset(&old->xchg[i].child, 0, sizeof(ipsecSa));
  }
  old->flags |= IKE_SA_FLAG_REPLACED;
  old->merror = STATUS_IKE_REKEY;
  IKE_trace("  IKE SA rekeyed (id=0x%x, %s)", nsa->id, weInitiated ? "by us" : "by the gateway");
  return nsa;
}

int32_t IKE2_authLifetimeNotify(ikeSa *sa, const uint8_t *body, uint32_t len, uint64_t sinceAuthMs) {
  ike2Notify n;
  uint32_t secs = 0;
  int32_t s = sa ? IKE2_readNotify(body, len, n) : ERR_IKE_BAD_ARG;
  if (s == 0)
    s = IKE2_readAuthLifetime(n, &secs);
  if (s < 0) {
    IKE_trace("  malformed AUTH_LIFETIME ignored");
    return s;
  }
  if (sa->flags & IKE2_SA_FLAG_REAUTH_WANTED)
    return 0;
  // Counted from the authentication; 0 ("now") becomes a lifetime the margin has already used up.
  sa->authLifetime = secs ? secs + static_cast<uint32_t>(sinceAuthMs / 1000) : 1;
  IKE_trace("  AUTH_LIFETIME %u s", secs);
  return 0;
}

void IKE2_rekeyRelease(const ikeSa *sa) {
  if (!sa)
    return;
  Pending *pdp = pending(sa);
  if (!pdp)
    return;
  Pending &pd = *pdp;
  dropPending(pd);
  pd.failedMs = 0;
  pd.childFailedMs = 0;
  pd.reauthAsked = false;
}

int32_t IKE2_upkeepEstablished(ikeSa *sa, uint64_t now) {
  if (sa->flags & (IKE_SA_FLAG_REPLACED | IKE_SA_FLAG_REAUTH))
    return 0;
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  if (st.ix.used)
    return 0;
  Pending *pdp = pending(sa);
  if (!pdp)
    return ERR_IKE_BAD_ARG;
  Pending &pd = *pdp;
  ikeSettings *set = IKE_ikeSettings();
  uint64_t T = static_cast<uint64_t>(set->exchangeTimeout ? set->exchangeTimeout : 20) * 1000;
  if (sa->flags & IKE2_SA_FLAG_REAUTH_WANTED)
    return 0;
  if (IKE2_reauthDue(now, sa->reauthBaseMs, sa->authLifetime, set->eventMargin)) {
    askReauth(sa, pd);
    return 0;
  }
  // Rekey by age or volume, paced after a failed attempt.
  bool due = (IKE2_rekeyDueByAge(now, sa->establishedMs, sa->lifeSecs, T) && !IKE2_rekeyHeldBack(now, pd.failedMs, T)) ||
             (IKE2_rekeyDueByVolume(sa->usedKBytes, sa->lifeKBytes) && !IKE2_rekeyHeldBack(now, pd.failedMs));
  if (due) {
    if (IKE2_rekeyOrReauth(sa) == ike2RekeyAction::Reauthenticate) {
      askReauth(sa, pd);
      return 0;
    }
    return startRekey(sa, pd);
  }
  // Liveness: an empty INFORMATIONAL after D of silence; an unanswered one ends the SA.
  uint64_t D = static_cast<uint64_t>(set->dpdIdleTime) * 1000;
  if (D && now - sa->lastActivityMs > D) {
    IKE_trace("  I --> INFORMATIONAL liveness check (id=0x%x)", sa->id);
    Writer w;
    return sendRequest(sa, XCHG_INFO, w);
  }
  return 0;
}

int32_t IKE2_rekeyAnswer(ikeSa *old, const std::vector<Payload> &pl) {
  SaState *stp = state(old);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  Pending *pdp = pending(old);
  if (!pdp)
    return ERR_IKE_BAD_ARG;
  Pending &pd = *pdp;
  if (!pd.active)
    return failRekey(old, pd, ERR_IKE_UNSUPPORTED_EXCHANGE);
  if (pd.child)
    return childAnswer(old, pd, pl);
  const AnswerPayloads got = readAnswer(pl);
  if (got.refused) {
    IKE_trace("  rekey refused with notification %u", got.refusal);
    return failRekey(old, pd, ERR_IKE_NOTIFY_ERROR);
  }
  const Payload *saP = got.sa, *nonce = got.nonce, *ke = got.ke;
  ike2ChildAnswer a{true, true, saP != nullptr, got.nonceFits(), ke != nullptr, false};
  int32_t s = IKE2_checkChildAnswer(a);
  if (s < 0)
    return failRekey(old, pd, s);
  std::vector<Proposal> props;
  s = readSa(saP->body, saP->len, props);
  if (s < 0)
    return failRekey(old, pd, s);
  Proposal mine = ikeSaProposal(st, 1, pd.spi, st.dhGroup);
  if (props.size() != 1 || props[0].protocol != 1 || props[0].spi.size() != 8 || IKE_isEmptyCky(props[0].spi.data()))
    return failRekey(old, pd, ERR_IKE_NO_PROPOSAL_CHOSEN);
  for (const auto &t : props[0].transforms)
    if (!holdsTransform(mine, t))
      return failRekey(old, pd, ERR_IKE_NO_PROPOSAL_CHOSEN);
  if (ke->len < 4 || rd16(ke->body) != st.dhGroup)
    return failRekey(old, pd, ERR_IKE_BAD_KE);
  s = keShared(pd.ke, ke->body + 4, ke->len - 4, IKE_ikeSettings()->keOptions);
  if (s < 0)
    return failRekey(old, pd, ERR_IKE_BAD_KE);
  Bytes nr(nonce->body, nonce->body + nonce->len);
  // SKEYSEED = prf(SK_d (old), g^ir (new) | Ni | Nr); the keys as for a new SA (RFC 7296 2.18).
  Bytes skeyseed;
  s = IKE2_rekeySkeyseed(st.prfId, st.keys.d(), st.keys.prfLen, pd.ke.shared, pd.ni, nr, skeyseed);
  IkeKeys keys;
  if (s == 0) {
    Bytes seed(pd.ni);
    seed.insert(seed.end(), nr.begin(), nr.end());
    seed.insert(seed.end(), pd.spi, pd.spi + 8);
    seed.insert(seed.end(), props[0].spi.begin(), props[0].spi.end());
    keys.prfLen = st.keys.prfLen;
    keys.integLen = st.keys.integLen;
    keys.encLen = st.keys.encLen;
    s = prfPlus(st.prfId, skeyseed, seed, 3 * keys.prfLen + 2 * keys.integLen + 2 * keys.encLen, keys.material);
  }
  wipe(skeyseed);
  if (s < 0) {
    wipe(keys.material);
    return failRekey(old, pd, s);
  }
  // The successor: same gateway, ports and id; the child SAs move to it.
  ikeSa *nsa = IKE2_makeSuccessor(old, pd.spi, props[0].spi.data(), true, std::move(keys), pd.ni, nr);
  if (!nsa) {
    wipe(keys.material);
    return failRekey(old, pd, ERR_IKE_NO_SLOT);
  }
  uint64_t now = IKE_nowMs();
  dropPending(pd);
  st.ix.used = false;
  st.ix.saved.clear();
  // Finalising the successor retires the old SA with a Delete and STATUS_IKE_REKEY.
  IKE2_finalizeSa(nsa, now, 0);
  if ((old->flags & IKE_SA_FLAG_USED) && !(old->flags & IKE_SA_FLAG_DELETED))
    IKE2_delSa(old, 1, STATUS_IKE_REKEY);
  return 0;
}

int32_t IKE2_childForEvent(ikeSa *sa, ikeEvtEntry *e) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  if (!isPhase1Done(sa) ||
      (sa->flags & (IKE_SA_FLAG_REPLACED | IKE_SA_FLAG_REAUTH | IKE2_SA_FLAG_REAUTH_WANTED)))
    return 0;
  Pending *pdp = pending(sa);
  if (!pdp)
    return ERR_IKE_BAD_ARG;
  Pending &pd = *pdp;
  uint64_t now = IKE_nowMs();
  ikeSettings *set = IKE_ikeSettings();
  uint64_t T = static_cast<uint64_t>(set->exchangeTimeout ? set->exchangeTimeout : 20) * 1000;
  // One request at a time, and a pause after a refusal: the event stays queued and the idle
  // tick offers it again.
  if (st.ix.used || (pd.childFailedMs && now - pd.childFailedMs < T))
    return 0;
  TsRange tsi, tsr;
  eventSelectors(e->evt, tsi, tsr);
  // A soft expiry names the SPI of one of a child's SAs: that child is rekeyed.
  if (e->evt.saId == sa->id && e->evt.spi) {
    for (int32_t i = 0; i < kIkeXchgSlots; ++i) {
      const ipsecSa &c = sa->xchg[i].child;
      if (childLive(c) && (c.protos[0].spiI == e->evt.spi || c.protos[0].spiR == e->evt.spi))
        return startChild(sa, pd, i, selector(c, true), selector(c, false), nullptr, c.spdRef, e);
    }
    IKE_trace("  expiry of a child SA already replaced");
    std::memset(e, 0, sizeof *e);
    return 0;
  }
  // Traffic that a child already carries, or a request for everything the gateway has already
  // narrowed to a child, needs no new child.
  for (int32_t i = 0; i < kIkeXchgSlots; ++i) {
    const ipsecSa &c = sa->xchg[i].child;
    if (!childLive(c))
      continue;
    TsRange ours = selector(c, true), theirs = selector(c, false);
    if (trafficWithin(tsi, tsr, ours, theirs) || trafficWithin(ours, theirs, tsi, tsr)) {
      std::memset(e, 0, sizeof *e);
      return 0;
    }
  }
  // A packet's own hosts go first; the gateway may widen our side of the gateway's to the
  // network it protects (one child per network, not per host).
  TsRange wider;
  wider.family = tsr.family;
  wider.start.family = wider.end.family = tsr.family;
  if (tsr.family == VSK_AF_INET6)
    std::memset(wider.end.addr.v6, 0xFF, 16);
  else
    wider.end.addr.v4 = 0xFFFFFFFFu;
  bool host = IKE_addrEqual(&tsr.start, &tsr.end);
  return startChild(sa, pd, -1, tsi, tsr, host ? &wider : nullptr, e->evt.spdRef, e);
}
