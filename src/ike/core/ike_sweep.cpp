// The periodic sweep of the IKEv1 SAs: retransmission of phase 1 and of the exchanges, their
// time-outs, NAT keepalives, dead peer detection and our rekey of phase 1.
#include <cmath>
#include <cstring>

#include "ike/core/ike.h"
#include "ike/core/ike_bytes.h"
#include "ike/core/ike_sa_int.h"

using ike_store::exchangeTimeoutMs;
using ike_store::xchgLive;

namespace {

uint64_t g_lastKeepaliveMs = 0;

// The periods of one sweep, in ms: exchange time-out, DPD idle time, retransmission interval.
struct Periods {
  uint64_t T, D, R;
};

bool isCfgRequestState(uint8_t state) { return state == IKE_STATE_CFG_I1 || state == IKE_STATE_CFG_I2; }

bool hasInstalledChild(const ikeSa *sa) {
  for (const auto &x : sa->xchg) {
    const ipsecSa &c = x.child;
    if ((c.flags & IPSEC_SA_USED) && !(c.flags & IPSEC_SA_DELETED) && isChildEstablished(c))
      return true;
  }
  return false;
}

int32_t sendDpd(ikeSa *sa, uint32_t seq) {
  const uint8_t data[4] = {static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16),
                           static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  return ike_store::sendSaNotify(sa, ISAKMP_NOTIFY_R_U_THERE, data, sizeof data);
}

// IKEv1 children a gateway's rekey replaced: once their grace has passed, both SAs go and the
// gateway is told, instead of both sides holding them until their lifetime ends.
void dropReplacedChildren(uint64_t now) {
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    if (!live(sa) || isV2(sa))
      continue;
    for (auto &c : sa->childSpis) {
      if (c.ipProto == 0 || c.replacedMs == 0 || now - c.replacedMs < kIkeReplacedChildGraceMs)
        continue;
      uint16_t port = (sa->natFlags & IKE_NAT_PEER_BEHIND) ? sa->peerPort : 0;
      if (IKE_isEstablished(sa))
        IKE_sendChildDelete(sa, IKE_protoIdOf(c.ipProto), c.in);
      int32_t a = IKE_spiDelete(c.ipProto, c.in, &sa->peerAddr, port);
      int32_t b = IKE_spiDelete(c.ipProto, c.out, &sa->peerAddr, port);
      IKE_trace("    replaced child: IPSEC_keyDelete(spi=%x) = %d, IPSEC_keyDelete(spi=%x) = %d", c.in, a, c.out, b);
      c = ikeChildSpis{};
    }
  }
}

// Phase 1: our last Main Mode message again when the gateway has been silent for the
// retransmission interval. False when the SA is gone (or its resend failed); *idle is 0 after a
// resend.
bool resendPhase1(ikeSa *sa, uint64_t now, const Periods &p, uint64_t *idle) {
  bool retransmit = true;
  if (isPhase1Done(sa)) {
    if (sa->flags & IKE_SA_FLAG_CONFIRMED) {
      retransmit = false;
    } else if (!(sa->flags & IKE_SA_FLAG_XAUTH_PENDING) && now - sa->startMs > p.T) {
      IKE_finalizeSa(sa, now);
      retransmit = false;
    }
  }
  IkeV1State resend = IKE_v1StateToResend(sa->state);
  if (!retransmit || *idle < p.R || resend == sa->state)
    return true;
  sa->state = resend;
  // The resend goes out with the IV of the first send, so it is the very same message.
  if (sa->flags & IKE_SA_FLAG_KEYS_READY)
    std::memcpy(sa->phase1Iv, sa->phase1SendIv, sizeof sa->phase1Iv);
  if (sa->fragAllowed)
    sa->fragOwn = 1;
  ikeMsgContext ctx = IKE_msgContext(sa);
  if (IKE_xchgOut(&ctx) < 0 || !live(sa))
    return false;
  *idle = 0;
  return true;
}

// The SA's exchanges: a timed-out one ends, our last message of a silent one goes again. True
// when our connect's configuration request went unanswered before any child SA: the gateway is
// gone, and without the configuration the connect can go no further.
bool sweepExchanges(ikeSa *sa, uint64_t now, const Periods &p) {
  bool silent = false;
  for (auto &x : sa->xchg) {
    if (!xchgLive(&x))
      continue;
    if (now - x.startMs > p.T) {
      silent = silent || ((sa->flags & IKE_SA_FLAG_INITIATOR) && (x.flags & IKE_XCHG_INITIATOR) &&
                          isCfgRequestState(x.state) && !hasInstalledChild(sa));
      IKE_delXchg(&x, sa, ERR_IKE_TIMEOUT);
      continue;
    }
    if ((x.flags & IKE_XCHG_FINAL) || now - x.lastSentMs < p.R)
      continue;
    if (IKE_v1IsQuickState(x.state) && (x.child.flags & IPSEC_SA_DELETED)) {
      IKE_delXchg(&x, sa, 0);
      continue;
    }
    // A finished Quick Mode has nothing left to send: its last message is not a request,
    // and the gateway answers a second copy with an error. It stays until its time-out.
    if (x.state == IKE_STATE_QUICK_I_DONE || x.state == IKE_STATE_QUICK_R_DONE)
      continue;
    ikeMsgContext ctx = IKE_msgContext(sa, &x);
    std::memcpy(x.iv, x.lastIv, sizeof x.lastIv);  // resend with the first send's IV
    IkeV1State back = IKE_v1StateToResend(x.state);
    if (back == x.state)
      continue;  // nothing of ours sent yet
    if (IKE_v1IsQuickState(x.state)) {
      x.state = back;
      if (!isChildEstablished(x.child))
        x.child.state = x.state;
      IKE_xchgOut(&ctx);
    } else if ((x.flags & IKE_XCHG_INITIATOR) && x.lastSentMs != 0) {
      // Only a message this side sent is repeated by the clock. A gateway's transaction
      // (an XAuth request parked until the user answers) has nothing of ours to repeat: its
      // answer goes out when the user gives it, or again when the gateway repeats its request.
      x.state = back;
      IKE_xchgOut(&ctx);
    }
  }
  return silent;
}

// Dead peer detection on an SA idle past the DPD time: R-U-THERE, its resend at the
// retransmission interval, the failure told once an answer is overdue, and new queries backed
// off after that.
void detectDeadPeer(ikeSa *sa, uint64_t now, const Periods &p, uint64_t idle) {
  if (sa->dpdSeq == 0 || p.D == 0 || idle <= p.D)
    return;
  bool send = false, fresh = false;
  uint32_t seq = sa->dpdSeq;
  if (sa->dpdQueryMs == 0) {
    send = fresh = true;
  } else if (now - sa->dpdQueryMs > p.T) {
    if (!(sa->flags & IKE_SA_FLAG_DPD_FAILED)) {
      sa->flags |= IKE_SA_FLAG_DPD_FAILED;
      IKE_status(IKE_STATUS_CAT_IKESA, 3, sa->id, sa, nullptr);
    } else if (now - sa->dpdQueryMs >= IKE_dpdBackoffMs(p.D, idle)) {
      send = fresh = true;
    }
  } else if (now - sa->dpdSentMs >= p.R) {
    send = true;
    seq = sa->dpdSeq - 1 ? sa->dpdSeq - 1 : 0xFFFFFFFFu;
  }
  if (send && sendDpd(sa, seq) >= 0) {
    sa->dpdSentMs = now;
    if (fresh) {
      sa->dpdSeq = sa->dpdSeq + 1 ? sa->dpdSeq + 1 : 1;
      sa->dpdQueryMs = now;
    }
  }
}

// Our phase 1 due for its rekey (and not being replaced already) gets its successor's Main Mode
// started. True when it was, with the status of that first message in *result; *now is read
// again after it.
bool rekeyPhase1(ikeSa *sa, uint64_t *now, const Periods &p, int32_t *result) {
  bool validNext = sa->next && (sa->next->flags & IKE_SA_FLAG_USED) && !(sa->next->flags & IKE_SA_FLAG_DELETED) &&
                   sa->next->id == sa->nextId;
  if (!(sa->flags & IKE_SA_FLAG_INITIATOR) || !(sa->flags & IKE_SA_FLAG_CONFIRMED) || validNext ||
      !IKE_rekeyDue(sa->lifeSecs, *now - sa->establishedMs, p.T, sa->lifeKBytes, sa->usedKBytes))
    return false;
  ikeSa *n = IKE_newSa(&sa->peerAddr, sa->peerPort, nullptr, (sa->natFlags & IKE_NAT_PORT_4500) ? 1 : 0,
                       sa->serverInst);
  if (!n)
    return false;
  // The flag travels with the new SA, so only its own Main Mode treats itself as a rekey.
  n->flags |= IKE_SA_FLAG_REKEYING;
  ikeMsgContext ctx = IKE_msgContext(n);
  *result = IKE_xchgOut(&ctx);
  if (*result == 0) {
    isRekeying = 1;
    sa->next = n;
    sa->nextId = n->id;
    *now = IKE_nowMs();
  }
  return true;
}

}  // namespace

void ike_store::restartKeepalives(uint64_t now) { g_lastKeepaliveMs = now; }

void IKE_countBytes(ikeSa *sa, uint32_t len) {
  uint64_t total = static_cast<uint64_t>(sa->byteRemainder) + len;
  uint32_t kb = static_cast<uint32_t>(total / 1024);
  sa->byteRemainder = static_cast<uint32_t>(total % 1024);
  uint32_t before = sa->usedKBytes;
  uint32_t after = before + kb;
  if (sa->lifeKBytes != 0 && after < before)
    after = 0xFFFFFFFFu;
  sa->usedKBytes = after;
}

uint64_t IKE_dpdBackoffMs(uint64_t D, uint64_t idle) {
  uint64_t v = D + (idle > D ? (idle - D) / 5 : 0);
  return v < kIkeDpdBackoffCapMs ? v : kIkeDpdBackoffCapMs;
}

bool IKE_rekeyDue(uint32_t lifeSecs, uint64_t ageMs, uint64_t T, uint32_t lifeKBytes,
                  uint32_t usedKBytes) {
  if (lifeSecs != 0) {
    double life = static_cast<double>(lifeSecs) * 1000.0;
    if (static_cast<double>(ageMs) > life / 2 && static_cast<double>(ageMs + T) > 0.9 * life)
      return true;
  }
  if (lifeKBytes != 0 && usedKBytes > lifeKBytes / 2) {
    uint64_t sum = static_cast<uint64_t>(usedKBytes) + 6;
    if (sum > lifeKBytes || sum > 0xFFFFFFFFull)
      return true;
  }
  return false;
}

int32_t IKE_updateSadb(void) {
  ikeSettings *set = IKE_ikeSettings();
  uint64_t now = IKE_nowMs();
  dropReplacedChildren(now);
  const Periods p{exchangeTimeoutMs(), static_cast<uint64_t>(set->dpdIdleTime) * 1000, set->retransmitInterval};
  int32_t result = 0;
  bool keepaliveRound = false;
  if (set->natKeepaliveSecs != 0 && now - g_lastKeepaliveMs >= static_cast<uint64_t>(set->natKeepaliveSecs) * 1000) {
    keepaliveRound = true;
    g_lastKeepaliveMs = now;
  }
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    if (!live(sa) || isV2(sa))
      continue;
    if (sa->fragDeadlineMs != 0 && now >= sa->fragDeadlineMs)
      IKE_fragReassemblyTimerExpiry(sa);
    if (IKE_checkExpSa(now, sa))
      continue;
    if (isPhase1Done(sa) && (sa->flags & IKE_SA_FLAG_REPLACED) && HasNoChild(sa)) {
      IKE_delSa(sa, 1, STATUS_IKE_REKEY);
      continue;
    }
    uint64_t idle = now - sa->lastActivityMs;
    if (!resendPhase1(sa, now, p, &idle) || !isPhase1Done(sa))
      continue;
    if (sweepExchanges(sa, now, p) && live(sa)) {
      IKE_delSa(sa, 1, ERR_IKE_TIMEOUT);
      continue;
    }
    if (!live(sa) || (sa->flags & (IKE_SA_FLAG_XAUTH_PENDING | IKE_SA_FLAG_REPLACED)))
      continue;
    if (keepaliveRound && (sa->natFlags & IKE_NAT_LOCAL_BEHIND) && set->funcPtrIkeXchgSend) {
      uint8_t ka = 0xFF;
      set->funcPtrIkeXchgSend(&sa->peerAddr, sa->peerPort, &ka, 1, sa->serverInst, 1);
    }
    detectDeadPeer(sa, now, p, idle);
    rekeyPhase1(sa, &now, p, &result);
  }
  return result;
}
