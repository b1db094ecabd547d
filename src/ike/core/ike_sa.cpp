// The IKE SA store: table, lookup, expiry, finalisation, deletion and exchanges. The periodic
// sweep (IKEv1 retransmission, DPD, keepalives, rekeying) is ike_sweep.cpp, the child SAs'
// slots ike_childsa.cpp.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "ike/core/ike_custom.h"
#include "ike/core/ike2_port.h"
#include "ike/core/ike_bytes.h"
#include "ike/core/ike_sa_int.h"

// Holds the IKE SAs in one fixed array: a new SA takes a free slot or evicts an old one, lookups
// walk the array, and deletion only marks an IKEv1 SA. A marked slot stays readable, so a late
// packet can be answered with "gone", until allocation or a flush wipes it. Because slots are
// reused in place, a pointer to a slot does not prove which SA is in it; links between SAs
// therefore carry an id beside the pointer. IKE_initSadb has to run before any allocation. IKEv2
// SAs share the table, but their deletion is handed to IKE2_delSa.
ikeSa m_ikeSa[kIkeSaSlots];
// The number of slots in use by the loops, not of SAs: IKE_initSadb sets it to kIkeSaSlots and a
// flush to 0. At 0 the lookups find nothing and IKE_allocSa refuses.
int32_t m_ikeSaNum = 0;
// The id handed out last. Allocation counts upwards from it within 31 bits and skips 0, which
// IKE_getSaById takes as "no SA".
uint32_t m_ikeSaId = 0;
// The position, modulo the table size, of the first id after IKE_initSadb. It turns an id into a
// likely slot in IKE_getSaById.
int32_t m_ikeSaLoc = 0;
uint8_t isRekeying = 0;

using ike_store::exchangeTimeoutMs;
using ike_store::sendSaNotify;
using ike_store::xchgLive;

namespace {

ikeKeyDeleteFn g_keyDelete = IKE_kitKeyDelete;
ikeSpiDeleteFn g_spiDelete = nullptr;

bool portBound(const ikeSa *sa) { return (sa->natFlags & IKE_NAT_PEER_BEHIND) != 0; }
// Different ports separate two peers only if at least one of them is behind a NAT. Ports 500 and
// 4500 at one address count as the same peer when neither SA has IKE_NAT_PEER_BEHIND set, and as
// two peers when one has it.
bool samePeerPort(const ikeSa *a, const ikeSa *b) {
  return a->peerPort == b->peerPort || (!portBound(a) && !portBound(b));
}

// An IKEv2 SA that carries IKE2_SA_FLAG_SECOND_DELETE after the first call needs another one, made
// without notification or reason.
void deleteAny(ikeSa *sa, int32_t notify, int32_t reason) {
  if (isV2(sa)) {
    IKE2_delSa(sa, notify, reason);
    if (sa->flags & IKE2_SA_FLAG_SECOND_DELETE)
      IKE2_delSa(sa, 0, 0);
  } else {
    IKE_delSa(sa, notify, reason);
  }
}

// Clears the caller's pointer as well, so cleaning up twice is harmless: IKE_delSa frees the id
// payloads and zeroSlot later runs over the same fields.
void freeBuf(uint8_t *&p) {
  std::free(p);
  p = nullptr;
}

} // namespace

int32_t ike_store::sendSaNotify(ikeSa *sa, uint16_t type, const uint8_t *data, uint16_t dataLen) {
  ikeInfoRecord rec;
  std::memset(&rec, 0, sizeof rec);
  rec.notifyType = type;
  rec.notifyProto = 1;
  rec.notifySpiLen = 16;
  std::memcpy(rec.notifySpi, sa->icky, 8);
  std::memcpy(rec.notifySpi + 8, sa->rcky, 8);
  // Only the pointer is stored, so the caller's data has to stay valid until IKE_sendInfo returns.
  rec.notifyData = data;
  rec.notifyDataLen = dataLen;
  return IKE_sendInfo(sa, &rec);
}

// Null brings back the default deleter here, whereas a null SPI deleter switches that hook off and
// IKE_spiDelete then reports 0.
void IKE_setKeyDelete(ikeKeyDeleteFn fn) { g_keyDelete = fn ? fn : IKE_kitKeyDelete; }
void IKE_setSpiDelete(ikeSpiDeleteFn fn) { g_spiDelete = fn; }
int32_t IKE_spiDelete(uint8_t ipProto, uint32_t spi, const vsk_ipaddr *peer, uint16_t peerPort) {
  return g_spiDelete ? g_spiDelete(ipProto, spi, peer, peerPort) : 0;
}

bool IKE_isEstablished(const ikeSa *sa) {
  if (isV2(sa))
    return isPhase1Done(sa);
  // An IKEv1 SA can have finished phase 1 and still wait for XAuth. Code that must act in that
  // interval asks isPhase1Done instead.
  return isPhase1Done(sa) && !(sa->flags & IKE_SA_FLAG_XAUTH_PENDING);
}

// Counts exchanges of every kind, not just those with a child SA, so a running configuration
// exchange also keeps a replaced SA from being dropped.
bool HasNoChild(const ikeSa *sa) {
  for (const auto &x : sa->xchg)
    if (xchgLive(&x))
      return false;
  return true;
}

// Releases what only the negotiation needed and leaves the SA itself usable; IKE_finalizeSa calls
// it on a working SA. A nonce pointer may refer to the buffer inside the SA, which must not be
// passed to free, hence the comparisons.
void FreeSa(ikeSa *sa) {
  if (sa->nonceI && sa->nonceI != sa->nonce)
    std::free(sa->nonceI);
  if (sa->nonceR && sa->nonceR != sa->nonce)
    std::free(sa->nonceR);
  sa->nonceI = sa->nonceR = nullptr;
  sa->nonceILen = sa->nonceRLen = 0;
  freeBuf(sa->savedSaPayload);
  std::free(sa->groups);
  sa->groups = nullptr;
  sa->numGroups = 0;
}

// Everything on the heap has to go before the memset, which would otherwise lose the pointers.
// Clearing the flags is what makes the slot free again.
static void zeroSlot(ikeSa *sa) {
  FreeSa(sa);
  freeBuf(sa->peerIdPayload);
  freeBuf(sa->ownIdPayload);
  IKE_flushFragReassemble(sa);
  for (auto &x : sa->xchg) {
    std::free(x.attrs);
    std::free(x.child.groups);
    if (x.child.nonceI && x.child.nonceI != x.child.nonce)
      std::free(x.child.nonceI);
    if (x.child.nonceR && x.child.nonceR != x.child.nonce)
      std::free(x.child.nonceR);
  }
  std::memset(sa, 0, sizeof *sa);
}

int32_t IKE_initSadb(void) {
  if (m_ikeSaNum)
    IKE_flushSadb();
  uint32_t id = 0;
  int32_t s = IKE_random(&id, 4);
  // A failure here leaves m_ikeSaNum at 0, so the store stays closed.
  if (s < 0)
    return s;
  m_ikeSaId = id & 0x7FFFFFFFu;
  m_ikeSaLoc = static_cast<int32_t>((m_ikeSaId + 1) % kIkeSaSlots);
  for (auto &sa : m_ikeSa)
    std::memset(&sa, 0, sizeof sa);
  // Opens the table only after the id counter is set and the slots are zeroed.
  m_ikeSaNum = kIkeSaSlots;
  ike_store::restartKeepalives(IKE_nowMs());
  return 0;
}

int32_t IKE_flushSadb(void) {
  int32_t s = 0;
  uint64_t now = IKE_nowMs();
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    if (!live(sa))
      continue;
    if (isV2(sa)) {
      s = IKE2_delSa(sa, 1, 0);
      if (sa->flags & IKE2_SA_FLAG_SECOND_DELETE)
        s = IKE2_delSa(sa, 0, 0);
    } else if (!IKE_checkExpSa(now, sa)) {
      s = IKE_delSa(sa, 1, 0);
    }
  }
  // Goes by the USED flag alone, so slots whose SA was deleted earlier give up their memory too.
  for (auto &sa : m_ikeSa)
    if (sa.flags & IKE_SA_FLAG_USED)
      zeroSlot(&sa);
  m_ikeSaNum = 0;
  return s;
}

// Continues from the slot number, which IKE_delSa leaves in place, so a caller may delete an IKEv1
// SA and still pass it as `prev`. A serverInst of 0 matches all instances.
ikeSa *IKE_enumSa(ikeSa *prev, uint32_t serverInst) {
  int start = prev ? prev->slot + 1 : 0;
  for (int i = start; i < m_ikeSaNum; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    if (live(sa) && (serverInst == 0 || sa->serverInst == serverInst))
      return sa;
  }
  return nullptr;
}

// Deletes the SAs but keeps the table open, so new ones can be allocated straight away. The result
// is the status of the last deletion only.
int32_t IKE_keyFlush(void) {
  IKE_lock();
  int32_t s = 0;
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    if (!live(sa))
      continue;
    s = isV2(sa) ? IKE2_delSa(sa, 1, 0) : IKE_delSa(sa, 1, 0);
  }
  IKE_unlock();
  return s;
}

int32_t IKE_keyDelete(const vsk_ipaddr *peer, uint32_t serverInst, uint16_t port, int32_t force) {
  IKE_lock();
  int32_t s = 0;
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    if (!live(sa) || sa->serverInst != serverInst || !IKE_addrEqual(&sa->peerAddr, peer))
      continue;
    if (port != 0 && sa->peerPort != port)
      continue;
    // Several peers can share one NAT address, so an SA behind a NAT is skipped without `force`,
    // even when the port matches.
    if ((sa->natFlags & IKE_NAT_PEER_BEHIND) && !force)
      continue;
    s = isV2(sa) ? IKE2_delSa(sa, 1, 0) : IKE_delSa(sa, 1, 0);
  }
  IKE_unlock();
  return s;
}

// The SA that protects an informational message for `sa`: itself or its confirmed successor.
static ikeSa *protector(ikeSa *sa) {
  // The id comparison notices that the successor's slot has since been given to another SA; the
  // pointer alone would still look valid.
  if ((sa->flags & IKE_SA_FLAG_REPLACED) && sa->next && live(sa->next) && sa->next->id == sa->nextId &&
      (sa->next->flags & IKE_SA_FLAG_CONFIRMED))
    return sa->next;
  return sa;
}

// Each IKEv1 child goes in a Delete of its own IKE SA, which the gateway reads it under; the
// host's pair (the newest child) only when no IKE SA remembers it.
int32_t IPSec_DeleteInform(const uint32_t spis[2]) {
  IKE_lock();
  int32_t s = 0;
  bool named = false;
  ikeSa *first = nullptr;
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    if (!live(sa))
      continue;
    if (isV2(sa)) {
      s = IKE2_delSa(sa, 1, 0);
      continue;
    }
    if (!IKE_isEstablished(sa))
      continue;
    if (!first)
      first = sa;
    for (auto &c : sa->childSpis) {
      if (c.ipProto == 0)
        continue;
      // Either SPI may match either direction. With spis {0x1001, 0x2001}, a remembered child
      // whose `in` is 0x1001 sets `named`, and the fallback Delete below is not sent.
      named = named || c.in == spis[0] || c.in == spis[1] || c.out == spis[0] || c.out == spis[1];
      s = IKE_sendChildDelete(sa, IKE_protoIdOf(c.ipProto), c.in);
      // Forgetting the child keeps a later call from announcing the same SPI again.
      c = ikeChildSpis{};
    }
  }
  // The fallback needs an established SA to travel under and at least one nonzero SPI. The first
  // SA found may already be replaced, which is why it goes through protector().
  if (first && !named && (spis[0] || spis[1])) {
    ikeInfoRecord rec;
    std::memset(&rec, 0, sizeof rec);
    rec.deleteProto = 3;
    rec.deleteSpiLen = 4;
    rec.deleteCount = 2;
    ike_bytes::wr32(rec.deleteSpis[0], spis[0]);
    ike_bytes::wr32(rec.deleteSpis[1], spis[1]);
    s = IKE_sendInfo(protector(first), &rec);
  }
  IKE_unlock();
  return s;
}

int32_t IKE_deletesUnanswered(void) {
  IKE_lock();
  int32_t n = IKE2_deletesUnanswered();
  IKE_unlock();
  return n;
}

int32_t IPSec_NotifyTunnelUpdate(void) {
  int32_t s = 0;
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    if (!live(sa) || isV2(sa))
      continue;
    s = sendSaNotify(sa, ISAKMP_NOTIFY_TUNNEL_UPDATE, nullptr, 0);
  }
  return s;
}

// ---- Allocation -----------------------------------------------------------------------

int32_t IKE_allocSa(const vsk_ipaddr *peer, uint16_t peerPort, const uint8_t *icky, ikeSa **out,
                    ikeSa *pred, int32_t natt, uint32_t serverInst) {
  *out = nullptr;
  ikeSettings *set = IKE_ikeSettings();
  vsk_ipaddr host;
  std::memset(&host, 0, sizeof host);
  // The host address is fetched before a slot is chosen, so a failure here costs no existing SA
  // its place.
  if (!set->funcPtrIkeGetHostAddr || set->funcPtrIkeGetHostAddr(&host, serverInst) < 0 ||
      !IKE_addrUsableV4(&host))
    return ERR_IKE_NO_CALLBACK;
  if (m_ikeSaNum == 0)
    return ERR_IKE_NO_SLOT;
  uint64_t now = IKE_nowMs();
  // Slots are taken in this order: a free one, the stalest deleted or expired one, the longest
  // idle one, and last the older of two established SAs to the same peer.
  ikeSa *freeSlot = nullptr, *stale = nullptr, *idle = nullptr;
  for (int i = 0; i < m_ikeSaNum && !freeSlot; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    // The predecessor is still needed while its successor is set up, so it is never evicted for
    // it.
    if (sa == pred)
      continue;
    if (!(sa->flags & IKE_SA_FLAG_USED)) {
      freeSlot = sa;
      break;
    }
    // SCRATCH is a working mark for the duplicate search below, so remains of an earlier run must
    // not count.
    sa->flags &= ~IKE_SA_FLAG_SCRATCH;
    if ((sa->flags & IKE_SA_FLAG_DELETED) || IKE_checkExpSa(now, sa)) {
      if (!stale || sa->lastActivityMs < stale->lastActivityMs)
        stale = sa;
      continue;
    }
    if (!stale && now - sa->lastActivityMs > kIkeIdleEvictMs && (!isV2(sa) || sa->lastActivityMs != 0)) {
      if (!idle || sa->lastActivityMs < idle->lastActivityMs)
        idle = sa;
    }
  }
  ikeSa *slot = freeSlot;
  if (!slot && stale) {
    // An expired IKEv1 SA was already deleted inside IKE_checkExpSa. An expired IKEv2 SA only had
    // its reason recorded and may still need deleting.
    if (live(stale))
      deleteAny(stale, 1, STATUS_IKE_REKEY);
    slot = stale;
  }
  if (!slot && idle) {
    deleteAny(idle, 1, STATUS_IKE_IDLE_EVICT);
    slot = idle;
  }
  if (!slot) {
    // Duplicates toward one peer: the older one gives way.
    for (int i = 0; i < m_ikeSaNum && !slot; ++i) {
      ikeSa *a = &m_ikeSa[i];
      if (a == pred || !live(a) || !IKE_isEstablished(a) || (a->flags & IKE_SA_FLAG_SCRATCH))
        continue;
      // The mark means "no duplicate found". It is set in advance and removed again when a partner
      // turns up; an SA that keeps it is passed over in later comparisons.
      a->flags |= IKE_SA_FLAG_SCRATCH;
      ikeSa *victim = a;
      for (int j = i + 1; j < m_ikeSaNum; ++j) {
        ikeSa *b = &m_ikeSa[j];
        if (b == pred || !live(b) || (b->flags & IKE_SA_FLAG_SCRATCH) || isV2(a) != isV2(b))
          continue;
        if (!IKE_isEstablished(b)) {
          b->flags |= IKE_SA_FLAG_SCRATCH;
          continue;
        }
        if (b->serverInst == a->serverInst && IKE_addrEqual(&a->peerAddr, &b->peerAddr) &&
            samePeerPort(a, b)) {
          a->flags &= ~IKE_SA_FLAG_SCRATCH;
          // The SA established earlier loses: with `a` at 5000 ms and `b` at 1000 ms the victim is
          // `b`. On a tie it is `a`.
          victim = b->establishedMs < a->establishedMs ? b : a;
          break;
        }
      }
      // With `b` as victim, neither SA carries the mark and the first branch applies. With `a` as
      // victim, its mark was removed and the second applies. Without a duplicate `a` is still
      // marked, so both are skipped and the outer loop goes on.
      if (!(victim->flags & IKE_SA_FLAG_SCRATCH) && victim != a) {
        deleteAny(victim, 1, STATUS_IKE_REKEY);
        slot = victim;
      } else if (!(a->flags & IKE_SA_FLAG_SCRATCH)) {
        deleteAny(a, 1, STATUS_IKE_REKEY);
        slot = a;
      }
    }
    for (auto &sa : m_ikeSa)
      sa.flags &= ~IKE_SA_FLAG_SCRATCH;
    if (!slot)
      return ERR_IKE_NO_SLOT;
  }
  int idx = static_cast<int>(slot - m_ikeSa);
  // Frees what the previous SA left behind. Links from other SAs to this slot remain, and are
  // recognised as outdated by their id.
  zeroSlot(slot);
  // A successor given a predecessor shares its id, and IKE_getSaById relies on this when it
  // follows an IKEv2 chain. IKE_newSa passes no predecessor, so its SAs get ids of their own.
  if (pred) {
    slot->id = pred->id;
  } else {
    // After 0x7FFFFFFF comes 1, so 0 is never handed out.
    m_ikeSaId = m_ikeSaId >= 0x7FFFFFFFu ? 1 : m_ikeSaId + 1;
    slot->id = m_ikeSaId;
  }
  slot->slot = idx;
  slot->peerAddr = *peer;
  slot->peerPort = peerPort;
  slot->serverInst = serverInst;
  slot->hostAddr = host;
  if (natt) {
    slot->localPort = kIkeNattPort;
    slot->natFlags |= IKE_NAT_PORT_4500 | IKE_NAT_ENCAPSULATED;
  } else {
    slot->localPort = kIkePort;
  }
  int32_t s = 0;
  // A cookie from the peer makes this side the responder: it is copied and only our own half is
  // drawn. Otherwise we initiate, and rcky stays zero until the peer's is known.
  if (icky) {
    std::memcpy(slot->icky, icky, 8);
    s = IKE_random(slot->rcky, 8);
    slot->nonceR = slot->nonce;
    slot->nonceRLen = 16;
  } else {
    slot->flags |= IKE_SA_FLAG_INITIATOR;
    s = IKE_random(slot->icky, 8);
    slot->nonceI = slot->nonce;
    slot->nonceILen = 16;
  }
  if (s >= 0)
    s = IKE_random(slot->nonce, 16);
  if (s >= 0) {
    s = IKE_getGroups(&slot->groups, &slot->numGroups, icky == nullptr, slot, nullptr, 1);
    if (s == ERR_IKE_NO_GROUP)
      s = 0;  // an empty list falls back to the configured group
  }
  if (s < 0) {
    // Returns the slot to the free state, including a group list that may already be attached.
    zeroSlot(slot);
    return s;
  }
  // Set only once nothing can fail any more, so a half-built SA is never seen as used.
  slot->flags |= IKE_SA_FLAG_USED;
  slot->startMs = now;
  slot->lastActivityMs = now;
  *out = slot;
  return 0;
}

// Only the initiator gets its lifetimes here. A responder's stay 0 for now, which IKE_checkExpSa
// reads as no limit.
ikeSa *IKE_newSa(const vsk_ipaddr *peer, uint16_t peerPort, const uint8_t *icky, int32_t natt,
                 uint32_t serverInst) {
  ikeSa *sa = nullptr;
  int32_t s = IKE_allocSa(peer, peerPort, icky, &sa, nullptr, natt, serverInst);
  if (s < 0) {
    IKE_trace("IKE_allocSa() returns error %d", s);
    return nullptr;
  }
  ikeSettings *set = IKE_ikeSettings();
  if (icky) {
    sa->state = IKE_STATE_MAIN_R1;
  } else {
    sa->state = IKE_STATE_MAIN_I1;
    // Takes effect when IKE_allocSa ended with an empty group list, a case it deliberately lets
    // pass.
    if (sa->numGroups == 0 && set->phase1DhGroup != 0)
      sa->dhGroup = set->phase1DhGroup;
    // An unset lifetime falls back to the configured maximum, and the result is capped in either
    // case.
    uint32_t life = set->ikeLifetime ? set->ikeLifetime : set->ikeLifetimeMax;
    sa->lifeSecs = life > kIkeLifetimeCapSecs ? kIkeLifetimeCapSecs : life;
    sa->lifeKBytes = set->ikeLifetimeKBytes ? set->ikeLifetimeKBytes : set->ikeLifetimeKBytesMax;
  }
  return sa;
}

// ---- Lookup ---------------------------------------------------------------------------

static int32_t matchSa(ikeSa *sa, const uint8_t *icky, const uint8_t *rcky, int32_t kind,
                       const vsk_ipaddr *peer, uint32_t serverInst, bool *found) {
  *found = false;
  if (!(sa->flags & IKE_SA_FLAG_USED) || sa->serverInst != serverInst)
    return 0;
  bool v2 = isV2(sa);
  // A `kind` of 0 looks for IKEv1 SAs and anything else for IKEv2, where bit 0 says whether this
  // side must be the initiator.
  if ((kind != 0) != v2)
    return 0;
  bool saInit = (sa->flags & IKE_SA_FLAG_INITIATOR) != 0;
  if (v2 && saInit != ((kind & 1) != 0))
    return 0;
  if (std::memcmp(sa->icky, icky, 8) != 0)
    return 0;
  bool msgR = !IKE_isEmptyCky(rcky);
  // If both sides have a responder cookie, it must match; a different one is an error only for an
  // IKEv2 SA we initiated. If the message has none, it can match an IKEv1 SA only where we are the
  // responder and the address agrees. If the SA has none yet, the initiator cookie suffices for
  // IKEv2, while IKEv1 also needs the address.
  if (!IKE_isEmptyCky(sa->rcky)) {
    if (msgR) {
      if (std::memcmp(sa->rcky, rcky, 8) == 0)
        *found = true;
      else if (v2 && saInit)
        return ERR_IKE_SA_GONE;
      return 0;
    }
    if (!v2)
      *found = !saInit && IKE_addrEqual(&sa->peerAddr, peer);
    else
      *found = saInit || IKE_addrEqual(&sa->peerAddr, peer);
    return 0;
  }
  *found = v2 || IKE_addrEqual(&sa->peerAddr, peer);
  return 0;
}

// Has three outcomes: 0 with *out set is a usable SA, 0 with *out null means unknown, and
// ERR_IKE_SA_GONE with *out set names an SA that was deleted, has expired or failed the responder
// cookie check. Deleted slots are searched on purpose, so their late packets are told apart from
// unknown ones.
int32_t IKE_getSa(const uint8_t *icky, const uint8_t *rcky, int32_t kind, const vsk_ipaddr *peer,
                  ikeSa **out, uint32_t serverInst) {
  *out = nullptr;
  uint64_t now = IKE_nowMs();
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    bool found = false;
    int32_t s = matchSa(sa, icky, rcky, kind, peer, serverInst, &found);
    if (s < 0) {
      *out = sa;
      return s;
    }
    if (!found)
      continue;
    *out = sa;
    if (sa->flags & IKE_SA_FLAG_DELETED)
      return ERR_IKE_SA_GONE;
    // For IKEv1 this check also deletes the SA. IKEv2 expiry is not looked at here.
    if (!isV2(sa) && IKE_checkExpSa(now, sa))
      return ERR_IKE_SA_GONE;
    return 0;
  }
  return 0;
}

// Without a callback the first live SA to the peer is taken. With one, a negative status ends the
// search at once, and `out` may be null if only the status matters.
int32_t IKE_getSaByAddr(const vsk_ipaddr *peer, ikeSa **out, void *user, ikeSaMatchFn match,
                        uint32_t serverInst) {
  if (out)
    *out = nullptr;
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    if (!live(sa) || sa->serverInst != serverInst || !IKE_addrEqual(&sa->peerAddr, peer))
      continue;
    if (!match) {
      if (out)
        *out = sa;
      return 0;
    }
    int32_t found = 0;
    int32_t s = match(sa, user, &found);
    if (s < 0)
      return s;
    if (found) {
      if (out)
        *out = sa;
      return s;
    }
  }
  return 0;
}

int32_t IKE_getSaById(uint32_t id, int32_t slotHint, ikeSa **out) {
  *out = nullptr;
  if (id == 0 || m_ikeSaNum == 0)
    return 0;
  ikeSa *sa = nullptr;
  // The hint replaces the search altogether: if that slot holds another id, the loop below finds
  // nothing and no scan follows.
  if (slotHint >= 0 && slotHint < m_ikeSaNum) {
    sa = &m_ikeSa[slotHint];
  } else {
    // Ids and slots start out in step. If the first id was 42, id 44 starts the search two slots
    // on from slot 0, wrapping at the table's end. Evictions break the pattern, so the scan still
    // covers the whole table.
    int start = static_cast<int>((id & 0x7FFFFFFFu) % kIkeSaSlots) - m_ikeSaLoc;
    if (start < 0)
      start += kIkeSaSlots;
    for (int k = 0; k < m_ikeSaNum; ++k) {
      ikeSa *c = &m_ikeSa[(start + k) % m_ikeSaNum];
      if ((c->flags & IKE_SA_FLAG_USED) && c->id == id) {
        sa = c;
        break;
      }
    }
  }
  ikeSa *lastReplaced = nullptr;
  uint32_t want = id;
  // Follows the replacements to the newest SA. For IKEv1, if id 7 was replaced by 9, `want`
  // becomes 9 and the next slot must carry it. The hop limit ends a chain that loops.
  for (int hops = 0; sa && hops < kIkeSaSlots * 2; ++hops) {
    if (!(sa->flags & IKE_SA_FLAG_USED) || sa->id != want) {
      sa = nullptr;
      break;
    }
    if (!(sa->flags & IKE_SA_FLAG_REPLACED))
      break;
    lastReplaced = sa;
    want = isV2(sa) ? sa->id : sa->nextId;
    sa = sa->next;
  }
  // If the successor has vanished from its slot, the last replaced SA is still the best answer.
  ikeSa *ans = sa ? sa : lastReplaced;
  *out = ans;
  if (ans && (ans->flags & IKE_SA_FLAG_DELETED))
    return ERR_IKE_SA_GONE;
  return 0;
}

// ---- Expiry and deletion ----------------------------------------------------------------

bool IKE_checkExpSa(uint64_t now, ikeSa *sa) {
  int32_t reason = 0;
  // An IKEv1 SA waiting for XAuth does not count as established, so the exchange time-out from its
  // start applies to it, not its lifetime.
  bool established = isV2(sa) ? isPhase1Done(sa) : IKE_isEstablished(sa);
  if (established) {
    // With lifeSecs at 3600 the SA is valid up to and including 3,600,000 ms of age and expires
    // one millisecond later.
    if (sa->lifeSecs != 0 && now - sa->establishedMs > static_cast<uint64_t>(sa->lifeSecs) * 1000)
      reason = STATUS_IKE_LIFETIME_SECS;
    else if (sa->lifeKBytes != 0 && sa->usedKBytes >= sa->lifeKBytes)
      reason = STATUS_IKE_LIFETIME_KBYTES;
    else if (isV2(sa) && !(sa->flags & IKE2_SA_FLAG_AUTHENTICATED) && sa->authLifetime != 0 &&
             now - sa->reauthBaseMs > static_cast<uint64_t>(sa->authLifetime) * 1000)
      reason = STATUS_IKE_LIFETIME_REAUTH;
  } else {
    // The times are unsigned, so subtracting a later start would give a huge age and expire the SA
    // at once.
    if (now < sa->startMs) {
      IKE_trace("IKE_checkExpSa: clock before SA start");
      return false;
    }
    if (now - sa->startMs > exchangeTimeoutMs())
      reason = ERR_IKE_TIMEOUT;
  }
  if (reason == 0)
    return false;
  // IKEv2 only gets the first reason recorded, and the caller has to delete the SA. IKEv1 is
  // deleted right here without notice, so callers must not go on using it after a true result.
  if (isV2(sa)) {
    if (sa->merror == 0)
      sa->merror = reason;
  } else if (!(sa->flags & IKE_SA_FLAG_DELETED)) {
    IKE_delSa(sa, 0, reason);
  }
  return true;
}

// Works in a fixed order: Delete message, mark, exchanges, status callback, buffers. The message
// comes first because it travels under this SA, and the callback comes before the buffers are
// freed because it receives the SA. The slot stays USED until it is wiped.
int32_t IKE_delSa(ikeSa *sa, int32_t notify, int32_t reason) {
  if (!sa)
    return ERR_BAD_ARGUMENT;
  int32_t s = 0;
  bool established = IKE_isEstablished(sa);
  if (notify && established && !(sa->flags & IKE_SA_FLAG_DELETED)) {
    ikeInfoRecord rec;
    std::memset(&rec, 0, sizeof rec);
    rec.deleteProto = 1;
    rec.deleteSpiLen = 16;
    rec.deleteCount = 1;
    std::memcpy(rec.deleteSpis[0], sa->icky, 8);
    std::memcpy(rec.deleteSpis[0] + 8, sa->rcky, 8);
    // Under the SA itself: a gateway reads the Delete of an ISAKMP SA only under that SA.
    s = IKE_sendInfo(sa, &rec);
  }
  // A second call stops here, so callbacks and clean-up run once per SA.
  if (sa->flags & IKE_SA_FLAG_DELETED)
    return s;
  // A request parked for the user is no cause: the reason the SA ends is, so the host can tell it.
  if (reason != 0 && (sa->merror == 0 || sa->merror == STATUS_IKE_PENDING))
    sa->merror = reason;
  // Mark first so callbacks that look the SA up see it gone.
  sa->flags |= IKE_SA_FLAG_DELETED;
  if (isPhase1Done(sa))
    for (auto &x : sa->xchg)
      if (xchgLive(&x))
        IKE_delXchg(&x, sa, sa->merror);
  IKE_status(IKE_STATUS_CAT_IKESA, established ? 2 : 0, sa->id, sa, nullptr);
  freeBuf(sa->peerIdPayload);
  freeBuf(sa->ownIdPayload);
  FreeSa(sa);
  IKE_flushFragReassemble(sa);
  sa->fragDeadlineMs = 0;
  return s;
}

// Decides what finishing `sa` means for another SA to the same peer. An `age` of 0 means `sa` was
// established just now; otherwise this is a later pass.
static int32_t matchFinalizeSa(ikeSa *other, ikeSa *sa, uint64_t time, uint64_t age) {
  if (other == sa || isV2(other) || !samePeerPort(other, sa))
    return 0;
  if (IKE_checkExpSa(time, other))
    return 0;
  if (IKE_isEstablished(other)) {
    // Lets only older SAs through. At time 10000 with `sa` established at 8000, age is 2000: one
    // from 7000 is 3000 old and goes on, one from 9000 is 1000 old and is left alone.
    if (age != 0 && !(time - other->establishedMs > age))
      return 0;
    bool meConf = (sa->flags & IKE_SA_FLAG_CONFIRMED) != 0;
    bool otherConf = (other->flags & IKE_SA_FLAG_CONFIRMED) != 0;
    // An unconfirmed SA may not displace a confirmed one, nor a confirmed one an unconfirmed SA
    // established after its own start. REFINALIZE makes IKE_finalizeSa compare again once `sa` is
    // confirmed.
    if ((!meConf && otherConf) || (meConf && !otherConf && other->establishedMs > sa->startMs)) {
      sa->flags |= IKE_SA_FLAG_REFINALIZE;
      return 0;
    }
    other->next = sa;
    other->nextId = sa->id;
    other->flags |= IKE_SA_FLAG_REPLACED;
    // Only the initiator ends the old SA at once, and only if no exchange is running on it.
    // Otherwise it stays marked REPLACED, and the periodic sweep deletes it when its exchanges are
    // gone.
    if (age == 0 && (sa->flags & IKE_SA_FLAG_INITIATOR) && HasNoChild(other))
      IKE_delSa(other, 1, STATUS_IKE_REKEY);
  } else if (age == 0 && other->state != IKE_STATE_MAIN_I4 && !isPhase1Done(other)) {
    IKE_delSa(other, 0, STATUS_IKE_REKEY);
  }
  return 0;
}

// The caller sets establishedMs first and passes the same time on completion, which gives age 0
// and reports the SA as up. Later calls pass a later time and do not report again.
void IKE_finalizeSa(ikeSa *sa, uint64_t time) {
  uint64_t age = time - sa->establishedMs;
  if (age == 0) {
    sa->merror = 0;
    IKE_status(IKE_STATUS_CAT_IKESA, 1, sa->id, sa, nullptr);
  }
  bool confirmed = (sa->flags & IKE_SA_FLAG_CONFIRMED) != 0;
  // An SA that is just established but unconfirmed keeps its negotiation data, since its last Main
  // Mode message may have to be sent again.
  if (confirmed || age != 0)
    FreeSa(sa);
  if (age == 0 || (confirmed && (sa->flags & IKE_SA_FLAG_REFINALIZE))) {
    sa->flags &= ~IKE_SA_FLAG_REFINALIZE;
    for (int i = 0; i < m_ikeSaNum; ++i) {
      ikeSa *o = &m_ikeSa[i];
      if (live(o) && o->serverInst == sa->serverInst && IKE_addrEqual(&o->peerAddr, &sa->peerAddr))
        matchFinalizeSa(o, sa, time, age);
    }
  }
}

// The peer has announced that it holds no earlier state, so its other SAs are deleted without a
// Delete message, followed by its IPsec SAs.
int32_t IKE_initContSa(ikeSa *sa) {
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *o = &m_ikeSa[i];
    if (o == sa || !live(o) || o->serverInst != sa->serverInst ||
        !IKE_addrEqual(&o->peerAddr, &sa->peerAddr) || !samePeerPort(o, sa))
      continue;
    // A negotiation we have started ourselves is not old state and goes on.
    bool ownNegotiating = (o->flags & IKE_SA_FLAG_INITIATOR) && !IKE_isEstablished(o);
    if (ownNegotiating)
      continue;
    int32_t s = isV2(o) ? IKE2_delSa(o, 0, STATUS_IKE_INITIAL_CONTACT)
                        : IKE_delSa(o, 0, STATUS_IKE_INITIAL_CONTACT);
    IKE_trace(isV2(o) ? "    IKE2_delSa(spi={...}) = %d" : "    IKE_delSa(cookies={...}) = %d", s);
  }
  if (g_keyDelete) {
    int32_t s = g_keyDelete(&sa->peerAddr, &sa->hostAddr, portBound(sa) ? sa->peerPort : 0);
    IKE_trace("    IPSEC_keyDelete(raddr=...) = %d", s);
  }
  IKE_status(IKE_STATUS_CAT_IKESA, 4, sa->id, sa, nullptr);
  return 0;
}

// ---- Exchanges ------------------------------------------------------------------------

int32_t IKE_newSaIv(ikeSa *sa, uint32_t *msgId, uint8_t *ivOut) {
  // Zero asks for a new id. The draw repeats until it is nonzero, because message id 0 belongs to
  // phase 1 in IKEv1.
  if (*msgId == 0) {
    while (*msgId == 0) {
      int32_t s = IKE_random(msgId, 4);
      if (s < 0)
        return s;
    }
  }
  const ikeHashSuite *h = sa->hashSuite ? sa->hashSuite : IKE_getHashSuite(0);
  uint32_t block = sa->cipherSuite ? sa->cipherSuite->blockLen : 16;
  uint8_t in[20];
  // The IV is the hash of the phase 1 IV and the message id, cut to the cipher's block length. The
  // buffer holds a block of at most 16 bytes plus the 4 id bytes.
  std::memcpy(in, sa->phase1Iv, block);
  uint32_t m = *msgId;
  // The id goes in with the highest byte first: 0x01020304 becomes 01 02 03 04. Both ends must
  // hash the same bytes to get the same IV.
  in[block] = static_cast<uint8_t>(m >> 24);
  in[block + 1] = static_cast<uint8_t>(m >> 16);
  in[block + 2] = static_cast<uint8_t>(m >> 8);
  in[block + 3] = static_cast<uint8_t>(m);
  uint8_t digest[64];
  int32_t s = h->digest ? h->digest(in, block + 4, digest) : ERR_BAD_ARGUMENT;
  if (s < 0)
    return s;
  std::memcpy(ivOut, digest, block);
  return 0;
}

int32_t IKE_newXchg(ikeSa *sa, uint32_t msgId, ikeXchg **out) {
  *out = nullptr;
  uint64_t now = IKE_nowMs();
  uint64_t T = exchangeTimeoutMs();
  ikeXchg *slot = nullptr;
  for (auto &x : sa->xchg) {
    if (!(x.flags & IKE_XCHG_USED)) {
      slot = &x;
      break;
    }
    // Timed-out exchanges end up marked deleted, so the second search below can reuse them.
    if (xchgLive(&x) && now - x.startMs >= T)
      IKE_delXchg(&x, sa, ERR_IKE_TIMEOUT);
  }
  if (!slot) {
    // With no unused entry left, the oldest deleted one is given up; live exchanges are never
    // displaced.
    for (auto &x : sa->xchg)
      if ((x.flags & IKE_XCHG_DELETED) && (!slot || x.startMs < slot->startMs))
        slot = &x;
    if (!slot)
      return ERR_IKE_NO_SLOT;
    std::free(slot->attrs);
  }
  std::memset(slot, 0, sizeof *slot);
  uint32_t id = msgId;
  int32_t s = IKE_newSaIv(sa, &id, slot->iv);
  if (s < 0) {
    std::memset(slot, 0, sizeof *slot);
    return s;
  }
  // Keeps the starting IV, because encrypting advances the working one and the sweep needs the old
  // value to repeat a message unchanged.
  std::memcpy(slot->lastIv, slot->iv, 16);
  slot->msgId = id;
  // Tests the argument, not the drawn id: only an exchange whose id we chose ourselves is ours.
  slot->flags = IKE_XCHG_USED | (msgId == 0 ? IKE_XCHG_INITIATOR : 0);
  slot->startMs = now;
  *out = slot;
  return 0;
}

// An unknown id gives 0 with *out null. ERR_IKE_SA_GONE comes with *out set, but the entry is
// already deleted and must not be continued.
int32_t IKE_getXchg(ikeSa *sa, uint32_t msgId, ikeXchg **out) {
  *out = nullptr;
  uint64_t now = IKE_nowMs();
  for (auto &x : sa->xchg) {
    if (!(x.flags & IKE_XCHG_USED) || x.msgId != msgId)
      continue;
    *out = &x;
    if (x.flags & IKE_XCHG_DELETED)
      return ERR_IKE_SA_GONE;
    if (now - x.startMs > exchangeTimeoutMs()) {
      IKE_delXchg(&x, sa, ERR_IKE_TIMEOUT);
      return ERR_IKE_SA_GONE;
    }
    if (IKE_v1IsQuickState(x.state) && (x.child.flags & IPSEC_SA_DELETED)) {
      IKE_delXchg(&x, sa, 0);
      return ERR_IKE_SA_GONE;
    }
    return 0;
  }
  return 0;
}

int32_t IKE_delXchg(ikeXchg *x, ikeSa *sa, int32_t reason) {
  int32_t s = 0;
  if (!xchgLive(x))
    return 0;
  // Marked before any callback, so a nested call for the same exchange returns at once.
  x->flags |= IKE_XCHG_DELETED;
  if ((x->child.flags & IPSEC_SA_INBOUND_IN) && sa) {
    // The child never completed: the inbound half installed ahead of it goes again.
    ipsecSa &c = x->child;
    bool initiator = (c.flags & IPSEC_SA_INITIATOR) != 0;
    for (uint8_t i = 0; i < c.numProtos && i < 2; ++i) {
      const ipsecProto &p = c.protos[i];
      // Each side picks the SPI it receives on, so our inbound one is spiI if we initiated the
      // child and spiR if not.
      uint32_t spi = initiator ? p.spiI : p.spiR;
      int32_t d = IKE_spiDelete(p.protocol == 2 ? 51 : 50, spi, &sa->peerAddr,
                                (sa->natFlags & IKE_NAT_PEER_BEHIND) ? sa->peerPort : 0);
      IKE_trace("    IPSEC_keyDelete(%s spi=%x) = %d (child not completed)", p.protocol == 2 ? "AH" : "ESP", spi, d);
    }
    // Cleared so that the same inbound SAs are not deleted a second time.
    c.flags &= static_cast<uint16_t>(~IPSEC_SA_INBOUND_IN);
  }
  if (IKE_v1IsQuickState(x->state) && (x->child.flags & IPSEC_SA_USED) && !(x->child.flags & IPSEC_SA_DELETED)) {
    // A child that was already established did not fail with its exchange, so it gets no error
    // recorded.
    if (reason != 0 && x->child.merror == 0 && !isChildEstablished(x->child))
      x->child.merror = reason;
    s = IKE_delIPsecSa(&x->child, sa);
  }
  if (x->state == IKE_STATE_CFG_R1 || x->state == IKE_STATE_CFG_I1 || x->state == IKE_STATE_CFG_I2 ||
      x->state == IKE_STATE_CFG_XAUTH_END) {
    if (reason != 0 && x->merror == 0)
      x->merror = reason;
    // Reported before the attributes are freed, because the callback is handed the exchange.
    IKE_status(IKE_STATUS_CAT_CFG, 0, x->transId, x, sa);
  }
  std::free(x->attrs);
  x->attrs = nullptr;
  x->attrsLen = 0;
  return s;
}

int32_t IKE_getGroups(uint16_t **list, int32_t *count, int32_t initiator, ikeSa *sa, ikeSa *pred,
                      int32_t phase1) {
  *list = nullptr;
  *count = 0;
  uint16_t *l = static_cast<uint16_t *>(std::calloc(kIkeMaxGroups, sizeof(uint16_t)));
  if (!l)
    return ERR_MEM_ALLOC_FAIL;
  uint16_t answered[kIkeMaxGroups];
  // Passes the capacity in and takes the count back. The loop checks the limit again, so a larger
  // answer cannot read past the array.
  int32_t n = kIkeMaxGroups;
  bool p1 = pred == nullptr || phase1;
  int32_t s = p1 ? IKE_customHooks().getDHGroupP1(answered, &n) : IKE_customHooks().getDHGroupP2(answered, &n);
  int32_t c = 0;
  if (s >= 0) {
    for (int32_t i = 0; i < n && i < kIkeMaxGroups && c < kIkeMaxGroups; ++i) {
      uint16_t g = answered[i];
      // In phase 2, 0xFFFF stands for the group phase 1 used, or 0 if there is no SA to ask.
      if (!p1 && g == 0xFFFF) {
        l[c++] = sa ? sa->dhGroup : 0;
      } else if (p1 && g == 0) {
        // In phase 1, a 0 stands for all supported groups, and later entries are ignored.
        for (int k = 0; IKE_getDhGroup(k) && c < kIkeMaxGroups; ++k)
          if (IKE_getDhGroup(k)->group != 0)
            l[c++] = IKE_getDhGroup(k)->group;
        break;
      } else if (IKE_dhGroup(g)) {
        l[c++] = g;
      }
    }
  }
  if (c == 0) {
    std::free(l);
    return ERR_IKE_NO_GROUP;
  }
  // Removes duplicates in place and keeps the order of preference: {14, 5, 14} becomes {14, 5}.
  // `m` never overtakes `i`, so no unread entry is overwritten. The caller owns the list.
  int32_t m = 0;
  for (int32_t i = 0; i < c; ++i) {
    bool dup = false;
    for (int32_t k = 0; k < m; ++k)
      dup = dup || l[k] == l[i];
    if (!dup)
      l[m++] = l[i];
  }
  *list = l;
  *count = m;
  (void)initiator;
  return 0;
}
