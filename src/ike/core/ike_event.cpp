// Key events: the two-slot queue, duplicate suppression, and the choice between an existing
// IKE SA (Quick Mode / informational) and a new phase 1.
#include <cstdio>
#include <cstring>
#include <string>

#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "ike/core/ike_print.h"
#include "ike/core/ike2_port.h"

// Turns key events into IKE exchanges. IKE_evtRecv takes the lock, absorbs repeated acquire and
// suspend events, looks for an SA that can carry the event, queues it, and starts an exchange on
// that SA or a new negotiation. Events that must wait stay in this array, where IKE_evtXchg
// matches them to a given SA and IKE_handleEvents sweeps them, retrying them or ageing them out.
// An entry and the child SA it started point at each other, so freeing an entry also clears the
// child's link. IKE_clearEvents must run before anything can be queued.
ikeEvtEntry m_ikeEvt[kIkeEventSlots];
// Zero until IKE_clearEvents sets it; until then the scans see no slot and IKE_evtQueue reports a
// full queue.
int32_t m_ikeEvtNum = 0;
uint32_t m_ikeEvtId = 0;
const char *g_ikeLastDupVerdict = "";

namespace {

// The setting is in seconds and is widened before the multiplication, so the product cannot
// overflow 32 bits; 30 gives 30000.
uint64_t marginMs() { return static_cast<uint64_t>(IKE_ikeSettings()->eventMargin) * 1000; }
bool usable(const ikeSa *sa) {
  if (sa->flags & (IKE_SA_FLAG_DELETED | IKE_SA_FLAG_REPLACED | IKE_SA_FLAG_DPD_FAILED))
    return false;
  if (isV2(sa) && (sa->flags & (0x6000000u | IKE2_SA_FLAG_SECOND_DELETE)))
    return false;
  return true;
}
// Reads the version from a bit in the SA id; 0 means the event names no SA and either version will
// do.
int wantedVersion(const ikeEvt *e) {
  if (e->saId == 0)
    return 0;
  return (e->saId & IKE2_SA_ID_BIT) ? 2 : 1;
}
bool aged(const ikeEvtEntry &e, uint64_t now) { return now - e.queuedMs > marginMs(); }
// Zeroing flags is what marks the slot free. The child's link is cleared only if it still points
// here, as the child may since belong to another entry.
void freeEntry(ikeEvtEntry *e) {
  if (e->child && e->child->evt == e)
    e->child->evt = nullptr;
  std::memset(e, 0, sizeof *e);
}
// A pointer alone proves nothing once slots are reused, so the child must be in use, not deleted,
// point back at this entry and carry the same event id.
bool childValid(const ikeEvtEntry &e) {
  const ipsecSa *c = e.child;
  return c && (c->flags & IPSEC_SA_USED) && !(c->flags & IPSEC_SA_DELETED) && c->evt == &e &&
         c->evtId == e.evtId;
}

// State carried through the SA walk: the filters going in, the best candidate and whether a
// negotiation is under way coming out.
struct FindCtx {
  const ikeEvt *evt;
  int version;
  bool reauth;
  ikeSa *cand;
  bool running;
};

// Called per SA. Established SAs compete for cand, while a matching SA still negotiating takes
// cand over and sets running.
int32_t matchEvtFindImpl(ikeSa *sa, FindCtx *f, int32_t *found) {
  if (f->version != 0 && (isV2(sa) ? 2 : 1) != f->version)
    return 0;
  // A port named by the event must match exactly. Without one, a peer behind NAT is accepted only
  // on the NAT traversal port.
  if (f->evt->peerPort != 0) {
    if (f->evt->peerPort != sa->peerPort)
      return 0;
  } else if ((sa->natFlags & IKE_NAT_PEER_BEHIND) && sa->peerPort != kIkeNattPort) {
    return 0;
  }
  if (IKE_isEstablished(sa)) {
    if (!f->cand) {
      // A re-authentication event does not take as its first candidate an SA that is itself
      // flagged for re-authentication.
      if (!(f->reauth && (sa->flags & IKE2_SA_FLAG_REAUTH_WANTED)))
        f->cand = sa;
      return 0;
    }
    bool su = usable(sa), cu = usable(f->cand);
    // Usable beats unusable, and between equals the later one wins: an unusable SA set up at 900
    // loses to a usable one set up at 500.
    if ((su && !cu) || (su == cu && sa->establishedMs > f->cand->establishedMs))
      f->cand = sa;
    return 0;
  }
  // Only negotiations we started count as running, plus IKEv1 ones still waiting for XAUTH. This
  // replaces an established candidate found earlier.
  if ((sa->flags & IKE_SA_FLAG_INITIATOR) || (!isV2(sa) && (sa->flags & IKE_SA_FLAG_XAUTH_PENDING))) {
    f->running = true;
    f->cand = sa;
    *found = 1;
  }
  return 0;
}

int32_t matchEvtFind(ikeSa *sa, void *user, int32_t *found) {
  return matchEvtFindImpl(sa, static_cast<FindCtx *>(user), found);
}

bool sameAddr(const vsk_ipaddr &a, const vsk_ipaddr &b) { return IKE_addrEqual(&a, &b); }

// q is the queued event and n the new one. Suspends are queued as acquires, so the type test lets
// a later acquire match them.
bool isDuplicate(const ikeEvt &q, const ikeEvt &n) {
  if (q.type != IKE_EVT_ACQUIRE)
    return false;
  if (q.spdRef != n.spdRef || q.mode != n.mode || !sameAddr(q.dstAddr, n.dstAddr) ||
      !sameAddr(q.srcAddr, n.srcAddr) || q.dstPort != n.dstPort || q.srcPort != n.srcPort ||
      q.selProto != n.selProto)
    return false;
  // One-sided on purpose of the arguments: a new event without a port matches one queued for the
  // NAT traversal port, but not the reverse.
  if (!(q.peerPort == n.peerPort || (n.peerPort == 0 && q.peerPort == kIkeNattPort)))
    return false;
  // In mode 2 the addresses compared above are the tunnel ends, so the selector ranges must agree
  // too.
  if (q.mode == 2 &&
      !(sameAddr(q.dstSelStart, n.dstSelStart) && sameAddr(q.dstSelEnd, n.dstSelEnd) &&
        sameAddr(q.srcSelStart, n.srcSelStart) && sameAddr(q.srcSelEnd, n.srcSelEnd)))
    return false;
  return true;
}

} // namespace

int32_t IKE_clearEvents(void) {
  for (auto &e : m_ikeEvt)
    std::memset(&e, 0, sizeof e);
  m_ikeEvtNum = kIkeEventSlots;
  return 0;
}

int32_t IKE_evtGetAddr(const ikeEvt *evt, vsk_ipaddr *local, vsk_ipaddr *peer) {
  if (!evt || (!local && !peer))
    return ERR_BAD_ARGUMENT;
  if (evt->type < 1 || evt->type > 6)
    return ERR_IKE_BAD_EVENT;
  // For acquire, suspend and SA_INIT the peer is the destination; for deleted, connected and
  // aborted it is the source.
  bool fwd = evt->type == 1 || evt->type == 2 || evt->type == 6;
  if (peer)
    *peer = fwd ? evt->dstAddr : evt->srcAddr;
  if (local)
    *local = fwd ? evt->srcAddr : evt->dstAddr;
  return 0;
}

int32_t IKE_evtQueue(ikeEvtEntry **out, const ikeEvt *evt, uint32_t serverInst, int32_t natt) {
  if (!evt)
    return ERR_IKE_BAD_ARG;
  uint64_t now = IKE_nowMs();
  ikeEvtEntry *slot = nullptr;
  for (int i = 0; i < m_ikeEvtNum; ++i) {
    ikeEvtEntry &e = m_ikeEvt[i];
    // An expired entry counts as free, so a stale event cannot block a new one.
    if (e.flags == 0 || aged(e, now)) {
      slot = &e;
      break;
    }
  }
  if (!slot) {
    IKE_trace("  Event queue full");
    return ERR_IKE_EVENT_QUEUE_FULL;
  }
  // The slot may hold an expired event whose child still points at it; that link must go before
  // the slot is reused.
  freeEntry(slot);
  slot->evt = *evt;
  // Skips 0 on wrap-around: after 0xFFFFFFFF the next id is 1.
  m_ikeEvtId = m_ikeEvtId + 1 ? m_ikeEvtId + 1 : 1;
  slot->evtId = m_ikeEvtId;
  slot->queuedMs = now;
  slot->serverInst = serverInst;
  slot->flags = IKE_EVQ_USED | (natt ? IKE_EVQ_NATT : 0);
  if (out)
    *out = slot;
  return 0;
}

// Returns 1 when a queued entry already covers the event, which then must not be queued again.
// holdTime is a queue time stamp, not a duration.
int DoDupEvt(const ikeEvt *evt, uint64_t now, uint64_t margin, uint64_t holdTime) {
  if (!evt)
    return 0;  // nothing to absorb
  // Expired entries go first, so they cannot absorb a fresh event.
  for (int i = 0; i < m_ikeEvtNum; ++i)
    if (m_ikeEvt[i].flags && now - m_ikeEvt[i].queuedMs > margin)
      freeEntry(&m_ikeEvt[i]);
  for (int i = 0; i < m_ikeEvtNum; ++i) {
    ikeEvtEntry &e = m_ikeEvt[i];
    if (!(e.flags & IKE_EVQ_USED) || !isDuplicate(e.evt, *evt))
      continue;
    bool busy = (e.flags & IKE_EVQ_IN_PROGRESS) != 0;
    if (evt->type == IKE_EVT_ACQUIRE) {
      if (!busy) {
        // A repeated acquire renews the waiting entry's age, while one already in progress is left
        // as it is.
        e.queuedMs = now;
        g_ikeLastDupVerdict = "QUEUED";
      } else {
        g_ikeLastDupVerdict = childValid(e) ? "XCHG" : "SPND";
      }
    } else {  // Suspend
      if (!busy) {
        // Marking the entry in progress keeps the sweeps from starting it; the hold stamp decides
        // when it expires.
        e.queuedMs = holdTime;
        e.flags |= IKE_EVQ_IN_PROGRESS;
        g_ikeLastDupVerdict = "QUEUED";
      } else if (!childValid(e)) {
        e.queuedMs = holdTime;
        g_ikeLastDupVerdict = "SPND";
      } else if (e.child->state != IKE_STATE_QUICK_I2C) {
        g_ikeLastDupVerdict = "ACK";
        ipsecSa *c = e.child;
        if (!(c->flags & 0x1000)) {
          // The state is read before the delete, since c may not be used after it.
          bool reached = c->state == IKE_STATE_QUICK_I_DONE;
          IKE_delIPsecSa(c, nullptr);
          if (!reached) {
            e.queuedMs = holdTime;
            e.flags |= IKE_EVQ_IN_PROGRESS;
          }
        } else {
          // Here the child is kept and only the link is cut, on both sides, while the entry stays
          // until its hold runs out.
          c->evt = nullptr;
          e.child = nullptr;
          e.queuedMs = holdTime;
        }
      }
    }
    IKE_trace("  dup %s", g_ikeLastDupVerdict);
    return 1;
  }
  return 0;
}

// ERR_IKE_SA_GONE means a negotiation toward the peer is running; *out is still set to that SA,
// and findTarget reads it.
int32_t IKE_evtFindSa(const ikeEvt *evt, ikeSa **out, uint32_t serverInst) {
  if (out)
    *out = nullptr;
  if (!evt || !out)
    return ERR_IKE_BAD_ARG;
  vsk_ipaddr peer;
  int32_t s = IKE_evtGetAddr(evt, nullptr, &peer);
  if (s < 0)
    return s;
  FindCtx f{evt, wantedVersion(evt), (evt->evtFlags & IKE_EVT_FLAG_REAUTH) != 0, nullptr, false};
  s = IKE_getSaByAddr(&peer, nullptr, &f, matchEvtFind, serverInst);
  if (s < 0)
    return s;
  *out = f.cand;
  return f.running ? ERR_IKE_SA_GONE : 0;
}

// A range with equal ends prints as a single address.
static std::string range(const vsk_ipaddr &a, const vsk_ipaddr &b) {
  if (IKE_addrEqual(&a, &b))
    return ike_format_ip(a);
  return ike_format_ip(a) + "~" + ike_format_ip(b);
}

const char *PrintEvent(const ikeEvt *evt, char *buf, uint32_t size) {
  if (!buf || size == 0)
    return "";
  if (!evt) {
    std::snprintf(buf, size, "%u (no event)", IKE_nowMs32());
    return buf;
  }
  static const char *names[] = {"Unknown", "Acquire", "Suspend", "Deleted", "Connected", "Aborted", "SA_INIT"};
  const char *name = evt->type >= 1 && evt->type <= 6 ? names[evt->type] : names[0];
  std::string line = std::to_string(IKE_nowMs32()) + " " + name;
  if (evt->type == IKE_EVT_SA_INIT) {
    line += " dest=" + ike_format_ip(evt->dstAddr);
  } else if (evt->type >= 3 && evt->type <= 5) {
    char spi[16];
    std::snprintf(spi, sizeof spi, "%x", evt->spi);
    // IP protocol 51 is AH; any other value is printed as ESP.
    line += std::string(evt->saProto == 51 ? " AH" : " ESP") + " spi=" + spi + " src=" + ike_format_ip(evt->srcAddr);
  } else if (evt->type == 1 || evt->type == 2) {
    bool tunnel = evt->mode == 2;
    line += " " + (tunnel ? range(evt->dstSelStart, evt->dstSelEnd) : ike_format_ip(evt->dstAddr)) + "[" +
            std::to_string(evt->dstPort) + "] < " +
            (tunnel ? range(evt->srcSelStart, evt->srcSelEnd) : ike_format_ip(evt->srcAddr)) + "[" +
            std::to_string(evt->srcPort) + "] " + ike_name_ip_proto(evt->selProto);
    if (tunnel)
      line += " " + ike_format_ip(evt->dstAddr) + " << " + ike_format_ip(evt->srcAddr);
  }
  // Output longer than the buffer is cut off but stays terminated.
  std::snprintf(buf, size, "%s", line.c_str());
  return buf;
}

// Works out where a new negotiation starts. The peer address comes from the event in both cases;
// *out is only cleared here.
int32_t IKE_evtStartOf(const ikeEvtEntry *e, const ikeSa *old, ikeSa **out, ikeEvtStart *at) {
  if (out)
    *out = nullptr;
  if (!e || !out || !at)
    return ERR_IKE_BAD_ARG;
  int32_t s = IKE_evtGetAddr(&e->evt, nullptr, &at->peer);
  if (s < 0)
    return s;
  // A replacement keeps the old SA's server instance, port and NAT state, so the event's own port
  // is not consulted.
  if (old) {
    at->inst = old->serverInst;
    at->port = old->peerPort;
    at->natt = (old->natFlags & IKE_NAT_PORT_4500) ? 1 : 0;
    return 0;
  }
  at->inst = e->serverInst;
  uint16_t p = e->evt.peerPort;
  // A named port other than the standard one implies NAT traversal. With no port, the queue flag
  // alone decides between the two default ports.
  at->natt = (p != 0 && p != kIkePort) || (e->flags & IKE_EVQ_NATT);
  // NAT traversal never starts on 500: the marker would be read there as the initiator's SPI.
  at->port = p == 0 || (at->natt && p == kIkePort) ? (at->natt ? kIkeNattPort : kIkePort) : p;
  return 0;
}

// Starts an IKEv1 negotiation; *out stays null unless the first message went out.
int32_t IKE_evtInit(ikeEvtEntry *e, ikeSa *old, ikeSa **out) {
  ikeEvtStart at;
  int32_t s = IKE_evtStartOf(e, old, out, &at);
  if (s < 0)
    return s;
  ikeSa *sa = IKE_newSa(&at.peer, at.port, nullptr, at.natt, at.inst);
  if (!sa)
    return ERR_IKE_NO_SLOT;
  if (e->evt.evtFlags & IKE_EVT_FLAG_INITIAL_CONTACT)
    sa->flags |= IKE_SA_FLAG_SEND_INITIAL_CONTACT;
  ikeMsgContext ctx = IKE_msgContext(sa);
  s = IKE_xchgOut(&ctx);
  if (s < 0)
    return s;
  // Links the successor only after the send succeeded. findTarget follows next and compares nextId
  // to make later events wait for it.
  if (old && live(old) && usable(old)) {
    old->next = sa;
    old->nextId = sa->id;
  }
  *out = sa;
  return 0;
}

// The smaller non-zero value wins, and cfgMax applies only if both are zero: 3600 against 28800
// gives 3600, 0 against 28800 gives 28800.
static uint32_t pickLife(uint32_t evtVal, uint32_t cfg, uint32_t cfgMax) {
  uint32_t v;
  if (evtVal && cfg)
    v = evtVal < cfg ? evtVal : cfg;
  else if (evtVal || cfg)
    v = evtVal ? evtVal : cfg;
  else
    v = cfgMax;
  return v;
}

// Builds one Quick Mode proposal from the event and sends it. The entry is freed when the event
// itself is unusable; after other failures it stays queued and can be tried again until it ages
// out.
int32_t IKE_evtQuick(ikeSa *sa, ikeEvtEntry *e) {
  if (!sa || !e)
    return ERR_IKE_BAD_ARG;
  ikeEvt &ev = e->evt;
  int32_t s = 0;
  // Checked first because the count drives the loop over protoSpecs and protos below.
  if (ev.numProtos < 1 || ev.numProtos > 2) {
    freeEntry(e);
    return ERR_IKE_BAD_EVENT;
  }
  if (isV2(sa)) {
    // The IKEv2 child exchange is built by the IKEv2 engine.
    s = IKE2_evtQuick(sa, e);
    if (s == ERR_IKE_BAD_EVENT)
      freeEntry(e);
    return s;
  }
  ikeXchg *x = nullptr;
  s = IKE_newIPsecSa(sa, 0, &x);
  if (s < 0)
    return s;
  ipsecSa *c = &x->child;
  ikeSettings *set = IKE_ikeSettings();
  uint16_t encap;
  // Index 0 holds our side and index 1 the peer's. Outside mode 2 each range shrinks to one
  // address.
  if (ev.mode == 2) {
    c->selStart[0] = ev.srcSelStart;
    c->selEnd[0] = ev.srcSelEnd;
    c->selStart[1] = ev.dstSelStart;
    c->selEnd[1] = ev.dstSelEnd;
    encap = 1;
  } else {
    c->selStart[0] = c->selEnd[0] = ev.srcAddr;
    c->selStart[1] = c->selEnd[1] = ev.dstAddr;
    encap = 2;
  }
  // UDP encapsulation is used if the event names a peer port or either side is behind NAT.
  uint32_t udpEncap = (ev.peerPort != 0 || (sa->natFlags & (IKE_NAT_LOCAL_BEHIND | IKE_NAT_PEER_BEHIND))) ? 1 : 0;
  c->selPorts[0] = ev.srcPort;
  c->selPorts[1] = ev.dstPort;
  c->selProto = ev.selProto;
  uint32_t secs = pickLife(ev.lifeSecs, set->ipsecLifetime, set->ipsecLifetimeMax);
  if (secs > kIkeLifetimeCapSecs)
    secs = kIkeLifetimeCapSecs;
  uint32_t kb = pickLife(ev.lifeKBytes, set->ipsecLifetimeKBytes, set->ipsecLifetimeKBytesMax);
  // The default applies only when neither limit is set; a limit in kilobytes alone is enough.
  if (secs == 0 && kb == 0)
    secs = kIkeDefaultChildLifeSecs;
  c->id = ev.outSaId;
  c->numProposals = 1;
  c->numProtos = ev.numProtos;
  for (int i = 0; i < ev.numProtos && s >= 0; ++i) {
    const ikeProtoSpec &sp = ev.protoSpecs[i];
    ipsecProto &p = c->protos[i];
    do {
      // SPIs below 256 are reserved, so 200 is drawn again and 256 is kept. A failing random
      // source ends the loop through s.
      s = IKE_random(&p.spiI, 4);
    } while (s >= 0 && p.spiI < 256);
    p.proposalNum = 1;
    p.encapMode = encap;
    p.udpEncap = udpEncap;
    p.lifeSecs = secs;
    p.lifeKBytes = kb;
    p.transformNum = sp.kind;
    p.protocol = 3;
    if (sp.kind == 0) {
      p.protocol = 2;
      // For AH the transform follows from the integrity algorithm. The lookup further down uses
      // the same row again for its authentication id.
      const childAuthAlgo *a = sp.integ ? CHILDSA_findAuthAlgo(0, 0, 0, sp.integ) : nullptr;
      if (sp.integ && !a)
        s = ERR_IKE_BAD_EVENT;
      else if (a)
        p.transformId = static_cast<uint8_t>(a->v1AhTransform);
      else
        p.marker |= 0x2;
    } else if (sp.kind == 3) {
      p.transformId = 11;
    } else {
      uint32_t keyOut = 0;
      const childEncrAlgo *alg = nullptr;
      if (sp.cipher) {
        alg = CHILDSA_findAeadAlgo(0, 0, sp.cipher, sp.constraint, sp.keyLen, &keyOut);
      } else if (sp.keyLen || sp.constraint) {
        // No cipher is named, only a key length or ICV constraint, so if the AEAD search finds
        // nothing the first table row that fits both is taken.
        alg = CHILDSA_findAeadAlgo(0, 0, 0, sp.constraint, sp.keyLen, &keyOut);
        for (int k = 0; !alg && CHILDSA_getEncrAlgo(k); ++k) {
          const childEncrAlgo *r = CHILDSA_getEncrAlgo(k);
          int32_t cst = sp.constraint;
          // 0 accepts any ICV, a negative value requires none, 1 to 255 is an exact length and
          // more accepts any non-zero one: 16 needs icvLen 16, while 256 also takes 8 or 12.
          bool icvOk = cst == 0 || (cst < 0 ? r->icvLen == 0 : cst <= 255 ? r->icvLen == static_cast<uint32_t>(cst) : r->icvLen != 0);
          bool keyOk = sp.keyLen == 0 || (sp.keyLen >= r->keyMin && sp.keyLen <= r->keyMax);
          if (icvOk && keyOk)
            alg = r;
        }
        p.marker |= 0x2 | 0x8;
      }
      // A request that no algorithm meets fails, but an event that asks for nothing specific
      // passes with alg still null.
      if ((sp.cipher || sp.keyLen || sp.constraint) && !alg) {
        s = ERR_IKE_BAD_EVENT;
      } else if (alg) {
        p.transformId = static_cast<uint8_t>(alg->v1Id);
        p.cipher = static_cast<uint8_t>(alg->v1Id);
      }
      if (sp.keyLen)
        p.keyLen = sp.keyLen;
      else
        p.marker |= 0x10;
    }
    // Kind 1 carries no separate integrity algorithm, so its integ field is not looked at.
    if (s >= 0 && sp.kind != 1) {
      if (sp.integ) {
        const childAuthAlgo *a = CHILDSA_findAuthAlgo(0, 0, 0, sp.integ);
        if (!a)
          s = ERR_IKE_BAD_EVENT;
        else
          p.integAlg = a->v1Auth;
      } else {
        p.marker |= 0x4;
      }
    }
  }
  if (s >= 0) {
    ikeMsgContext ctx = IKE_msgContext(sa, x);
    s = IKE_xchgOut(&ctx);
    if (s >= 0) {
      // Set only after a successful send, because on failure the exchange, and c with it, is
      // already gone.
      c->spdRef = ev.spdRef;
      if (ev.type == IKE_EVT_ACQUIRE) {
        // Links entry and child both ways with the event id that childValid compares; the flag
        // keeps the sweeps from starting the event twice.
        c->evt = e;
        c->evtId = e->evtId;
        e->child = c;
        e->flags |= IKE_EVQ_IN_PROGRESS;
      }
      return s;
    }
    return s;  // the send path already ended the exchange
  }
  if (s == ERR_IKE_BAD_EVENT)
    freeEntry(e);
  // Reached only if building failed before anything was sent, so the exchange has to be ended
  // here.
  IKE_delXchg(x, sa, s);
  return s;
}

// The entry is freed only once the notice went out; on failure it stays queued for a later sweep.
int32_t IKE_evtInfo(ikeSa *sa, ikeEvtEntry *e) {
  if (!sa || !e)
    return ERR_IKE_BAD_ARG;
  if (isV2(sa)) {
    int32_t s = IKE2_evtInfo(sa, e);
    if (s >= 0)
      freeEntry(e);
    return s;
  }
  int32_t s = IKE_sendChildDelete(sa, IKE_protoIdOf(e->evt.saProto), e->evt.spi);
  if (s < 0)
    return s;
  freeEntry(e);
  return 0;
}

namespace {

// An event about one of our SAs (deleted, connected, aborted) with the SA it names. True when it
// is answered here (*s: the status), else it goes on to the queue, for *saOut when that SA is
// established and of the event's version.
bool onSaEvent(ikeEvt *evt, int version, uint64_t now, ikeSa **saOut, int32_t *s) {
  *s = 0;
  // Only a deleted event may come without an SA id; its target is then searched by peer address.
  if (evt->saId == 0) {
    if (evt->type != IKE_EVT_DELETED) {
      IKE_trace(" ERR");
      *s = ERR_IKE_BAD_ARG;
      return true;
    }
    return false;
  }
  ikeSa *sa = nullptr;
  ikeSa *f = nullptr;
  int32_t ls = IKE_getSaById(evt->saId, static_cast<int32_t>(evt->saSlot), &f);
  if (ls == 0 && f && IKE_isEstablished(f) && (isV2(f) ? 2 : 1) == version)
    sa = f;
  *saOut = sa;
  if (version == 2) {
    if (!sa || (sa->flags & 0x100100u)) {
      IKE_trace(" IGN");
      *s = ERR_IKE_SA_GONE;
      return true;
    }
    if (evt->type == IKE_EVT_CONNECTED) {
      if (evt->spi == 0) {
        // The first such event confirms the SA and finalizes it, provided the slot matches too.
        // Later ones only refresh its activity time and clear the dead-peer flag.
        if (!(sa->flags & IKE_SA_FLAG_CONFIRMED) && evt->saSlot == static_cast<uint32_t>(sa->slot)) {
          sa->flags |= IKE_SA_FLAG_CONFIRMED;
          IKE2_finalizeSa(sa, now, 0);
        } else if (sa->flags & IKE_SA_FLAG_CONFIRMED) {
          sa->lastActivityMs = now;
          sa->flags &= ~IKE_SA_FLAG_DPD_FAILED;
          IKE_trace(" ACK");
        }
      }
      return true;
    }
    if (sa->flags & 0x6100120u) {
      IKE_trace(" IGN");
      *s = ERR_IKE_SA_GONE;
      return true;
    }
    return false;
  }
  if (!sa) {
    *s = ERR_IKE_SA_GONE;
    return true;
  }
  // An SPI of 0 means the event concerns the IKE SA itself and counts as a sign of life, which
  // cancels a pending dead-peer query.
  if (evt->spi == 0) {
    IKE_trace(" ACK");
    sa->lastActivityMs = now;
    sa->flags &= ~IKE_SA_FLAG_DPD_FAILED;
    sa->dpdQueryMs = 0;
  } else if ((evt->type == IKE_EVT_CONNECTED || evt->type == IKE_EVT_ABORTED) && sa->id == evt->saId) {
    ipsecSa *c = IKE_findIPsecSa(sa, IKE_protoIdOf(evt->saProto), evt->spi);
    if (c) {
      IKE_delIPsecSa(c, sa);
      IKE_trace(" ACK");
    }
  }
  // For IKEv1 a connected event ends here, while deleted and aborted ones go on to the queue.
  return evt->type == IKE_EVT_CONNECTED;
}

// The SA an event goes to when it names none that is usable: one toward its peer, or none (a
// new negotiation). *waitSuccessor: the SA is being replaced and the event waits for its
// successor. True when the event is answered here (*s).
bool findTarget(ikeEvt *evt, uint32_t serverInst, ikeSa **saIo, bool *waitSuccessor, int32_t *s) {
  // An SA that is deleted, replaced or failed cannot carry the event, so the search by address
  // below takes over.
  ikeSa *sa = *saIo;
  if (sa && !usable(sa))
    sa = nullptr;
  *waitSuccessor = sa && sa->next && live(sa->next) && sa->next->id == (isV2(sa) ? sa->id : sa->nextId);
  if (!sa && !*waitSuccessor) {
    ikeSa *f = nullptr;
    int32_t fs = IKE_evtFindSa(evt, &f, serverInst);
    if (fs == ERR_IKE_SA_GONE) {
      // An SA_INIT caller gets the id of the negotiation already running instead of a second one.
      // Other events are queued until it finishes.
      if (evt->type == IKE_EVT_SA_INIT) {
        evt->outSaId = f ? f->id : 0;
        *s = STATUS_IKE_PENDING;
        return true;
      }
      *waitSuccessor = true;
    } else if (f && usable(f)) {
      // The caller asked for a fresh SA, so a usable existing one is reported by id and not
      // reused.
      if (evt->type == IKE_EVT_SA_INIT && (evt->evtFlags & (IKE_EVT_FLAG_INITIAL_CONTACT | IKE_EVT_FLAG_NO_REUSE))) {
        evt->outSaId = f->id;
        *s = ERR_IKE_SA_PRESENT;
        return true;
      }
      sa = f;
    }
  }
  *saIo = sa;
  return false;
}

int32_t evtRecvLocked(ikeEvt *evt, uint32_t serverInst, int32_t natt) {
  char line[160];
  IKE_trace("%s", PrintEvent(evt, line, sizeof line));
  int version = wantedVersion(evt);
  int32_t s = 0;
  ikeSa *sa = nullptr;
  uint64_t now = IKE_nowMs();
  uint64_t margin = marginMs();
  // Back-dates the stamp so the entry expires kIkeEventHoldMs from now. With a margin of 30000 and
  // a hold of 5000, it is stamped 25000 ms ago.
  uint64_t hold = now - margin + kIkeEventHoldMs;
  ikeEvtEntry *entry = nullptr;
  bool haveVersion = version != 0;

  if (evt->type < 1 || evt->type > 6)
    return ERR_IKE_BAD_EVENT;
  switch (evt->type) {
  case IKE_EVT_ACQUIRE:
  case IKE_EVT_SUSPEND:
    // An absorbed acquire is reported as an error, an absorbed suspend as success.
    if (DoDupEvt(evt, now, margin, hold))
      return evt->type == IKE_EVT_ACQUIRE ? ERR_IKE_BAD_EVENT : 0;
    if (evt->type == IKE_EVT_SUSPEND) {
      // Stored as an acquire because isDuplicate matches only that type; a later acquire for the
      // same traffic is then absorbed until the hold ends.
      ikeEvt copy = *evt;
      copy.type = IKE_EVT_ACQUIRE;
      s = IKE_evtQueue(&entry, &copy, serverInst, natt);
      if (s >= 0) {
        entry->flags |= IKE_EVQ_IN_PROGRESS;
        entry->queuedMs = hold;
      }
      return s;
    }
    if (evt->saId) {
      ikeSa *f = nullptr;
      if (IKE_getSaById(evt->saId, static_cast<int32_t>(evt->saSlot), &f) == 0 && f &&
          IKE_isEstablished(f) && (isV2(f) ? 2 : 1) == version)
        sa = f;
    }
    break;
  case IKE_EVT_DELETED:
  case IKE_EVT_CONNECTED:
  case IKE_EVT_ABORTED:
    if (onSaEvent(evt, version, now, &sa, &s))
      return s;
    break;
  default:
    break;
  }

  bool waitSuccessor = false;
  if (findTarget(evt, serverInst, &sa, &waitSuccessor, &s))
    return s;
  // Matters for a new negotiation: without an SA id in the event, the configured version decides.
  if (!haveVersion)
    version = sa ? (isV2(sa) ? 2 : 1) : IKE_ikeSettings()->ikeVersion;
  s = IKE_evtQueue(&entry, evt, serverInst, natt);
  // A waiting event remains queued without an exchange; IKE_evtXchg or IKE_handleEvents takes it
  // from there.
  if (s < 0 || waitSuccessor)
    return s;
  if (sa) {
    s = evt->type == IKE_EVT_ACQUIRE ? IKE_evtQuick(sa, entry) : IKE_evtInfo(sa, entry);
    if (evt->type == IKE_EVT_SA_INIT)
      evt->outSaId = sa->id;
  } else {
    ikeSa *n = nullptr;
    s = version == 2 ? IKE2_evtInit(entry, nullptr, &n) : IKE_evtInit(entry, nullptr, &n);
    // The negotiation was the whole request, so nothing is left to do for the entry once it has
    // started.
    if (evt->type == IKE_EVT_SA_INIT) {
      freeEntry(entry);
      evt->outSaId = n ? n->id : 0;
    }
  }
  return s;
}

}  // namespace

int32_t IKE_evtRecv(ikeEvt *evt, uint32_t serverInst, int32_t natt) {
  if (!evt)
    return ERR_IKE_BAD_ARG;
  IKE_lock();
  // All the early returns sit in the inner function, so the lock is released on each path.
  int32_t s = evtRecvLocked(evt, serverInst, natt);
  IKE_unlock();
  return s;
}

// Runs the waiting events that fit this SA by server instance, version, port and peer address. The
// status returned is that of the last one started.
int32_t IKE_evtXchg(ikeSa *sa) {
  if (!sa)
    return ERR_IKE_BAD_ARG;
  int32_t s = 0;
  uint64_t now = IKE_nowMs();
  for (int i = 0; i < m_ikeEvtNum; ++i) {
    ikeEvtEntry &e = m_ikeEvt[i];
    if (!(e.flags & IKE_EVQ_USED) || (e.flags & IKE_EVQ_IN_PROGRESS) || e.serverInst != sa->serverInst)
      continue;
    if (aged(e, now)) {
      freeEntry(&e);
      continue;
    }
    int v = wantedVersion(&e.evt);
    if (v != 0 && v != (isV2(sa) ? 2 : 1))
      continue;
    uint16_t pp = e.evt.peerPort;
    // The same port rule as in matchEvtFindImpl, so both ways of pairing an event with an SA
    // agree.
    bool portFits = pp == 0 ? (!(sa->natFlags & IKE_NAT_PEER_BEHIND) || sa->peerPort == kIkeNattPort)
                            : pp == sa->peerPort;
    if (!portFits)
      continue;
    if (e.evt.type == IKE_EVT_ACQUIRE && IKE_addrEqual(&e.evt.dstAddr, &sa->peerAddr))
      s = IKE_evtQuick(sa, &e);
    else if (e.evt.type != IKE_EVT_ACQUIRE && IKE_addrEqual(&e.evt.srcAddr, &sa->peerAddr))
      s = IKE_evtInfo(sa, &e);
  }
  return s;
}

// Sweeps the queue, and each entry is expired, left waiting or started. The status of the last
// attempt is returned.
int32_t IKE_handleEvents(void) {
  int32_t s = 0;
  uint64_t now = IKE_nowMs();
  for (int i = 0; i < m_ikeEvtNum; ++i) {
    ikeEvtEntry &e = m_ikeEvt[i];
    if (!(e.flags & IKE_EVQ_USED))
      continue;
    // Comes before the in-progress test, so suspended and started entries expire as well.
    if (aged(e, now)) {
      freeEntry(&e);
      continue;
    }
    if (e.flags & IKE_EVQ_IN_PROGRESS)
      continue;
    int v = wantedVersion(&e.evt);
    // These events concern one particular IKEv2 SA, so they are dropped when it is gone and start
    // no new negotiation.
    if (v == 2 && e.evt.type != IKE_EVT_ACQUIRE) {
      ikeSa *sa = nullptr;
      if (IKE_getSaById(e.evt.saId, static_cast<int32_t>(e.evt.saSlot), &sa) == 0 && sa &&
          IKE_isEstablished(sa) && !(sa->flags & 0x100100u))
        s = IKE_evtInfo(sa, &e);
      else
        freeEntry(&e);
      continue;
    }
    ikeSa *f = nullptr;
    int32_t fs = IKE_evtFindSa(&e.evt, &f, e.serverInst);
    // This includes a negotiation still running toward the peer; the event stays queued for the
    // next sweep.
    if (fs < 0)
      continue;
    if (f && usable(f) && f->id != e.saId) {
      s = e.evt.type == IKE_EVT_ACQUIRE ? IKE_evtQuick(f, &e) : IKE_evtInfo(f, &e);
      continue;
    }
    // The event's version wins; otherwise IKEv2 is used if it is configured or if the SA found
    // already speaks it.
    bool v2 = v == 2 || (v == 0 && (IKE_ikeSettings()->ikeVersion == 2 || (f && isV2(f))));
    ikeSa *n = nullptr;
    // f is passed as the SA to replace, so IKE_evtInit takes over its port and NAT state.
    s = v2 ? IKE2_evtInit(&e, f, &n) : IKE_evtInit(&e, f, &n);
  }
  return s;
}

// Packs the arguments into an event and hands it to the installed callback instead of calling
// IKE_evtRecv itself.
int32_t IKE_keyInform(const vsk_ipaddr *dst, const vsk_ipaddr *src, uint16_t peerPort, uint32_t spi,
                      uint8_t ipProto, uint32_t saId, uint32_t slotHint, uint8_t type) {
  if (!dst || !src)
    return ERR_IKE_BAD_ARG;
  ikeSettings *set = IKE_ikeSettings();
  if (!set->funcPtrIkeEvtSend) {
    IKE_trace("IKE_ikeSettings()->funcPtrIkeEvtSend not set");
    return ERR_IKE_NO_CALLBACK;
  }
  ikeEvt evt;
  // The struct is sent as raw bytes, so fields not set below must read as zero. The receiver has
  // to share its layout.
  std::memset(&evt, 0, sizeof evt);
  evt.type = type;
  evt.dstAddr = *dst;
  evt.srcAddr = *src;
  evt.peerPort = peerPort;
  evt.spi = spi;
  evt.saProto = ipProto;
  evt.saId = saId;
  evt.saSlot = slotHint;
  return set->funcPtrIkeEvtSend(reinterpret_cast<const uint8_t *>(&evt), sizeof evt, dst, 0);
}
