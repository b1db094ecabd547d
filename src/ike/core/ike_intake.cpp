// IKEv1 intake: a datagram from the network read and checked, matched to its SA, collected when
// it is a fragment, decrypted, handed to its state's handler, and the result applied.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ike/core/ike.h"
#include "ike/core/ike_bytes.h"
#include "ike/core/ike_crypto.h"
#include "ike/core/ike_print.h"

namespace {

using ike_bytes::rd32;

// The engine lock for one scope.
struct EngineLock {
  EngineLock() { IKE_lock(); }
  ~EngineLock() { IKE_unlock(); }
  EngineLock(const EngineLock &) = delete;
  EngineLock &operator=(const EngineLock &) = delete;
};

// Whether the datagram being handled has had its line (under the engine lock).
bool g_recvTraced = false;

// What the SA looked like before a message changed it; put back when the message is refused.
struct SavedSaState {
  uint32_t flags;
  uint8_t natFlags;
  uint16_t localPort;
  uint16_t peerPort;
  void restore(ikeSa *sa) const {
    sa->flags = flags;
    sa->natFlags = natFlags;
    sa->localPort = localPort;
    sa->peerPort = peerPort;
  }
};

// One datagram's ISAKMP message and what its fixed header says.
struct Datagram {
  uint8_t *msg;
  uint32_t n;  // the header's length, within the datagram
  const uint8_t *icky, *rcky;
  uint8_t np, xtype, hflags;
  uint32_t msgId;
  bool enc;
};

// The non-ESP marker on port 4500, the header's length and version, and which exchanges come
// with which message IDs and in the clear.
int32_t readHeader(uint8_t *data, uint32_t len, uint16_t fromPort, int32_t marked, Datagram &d) {
  uint8_t *msg = data;
  uint32_t n = len;
  if (marked) {
    if (n > 3) {
      if (rd32(msg) != 0)
        return ERR_IKE_ESP_ON_IKE_PORT;
      if (fromPort == kIkePort)
        return ERR_IKE_BAD_PORT;
    } else {
      if (n == 1 && msg[0] == 0xFF)
        return 1;  // a NAT keepalive: nothing more to do
      return ERR_IKE_BAD_LENGTH;
    }
    msg += 4;
    n -= 4;
  } else if (fromPort == kIkeNattPort) {
    return ERR_IKE_BAD_PORT;
  }
  if (n < kIsakmpHeaderLen)
    return ERR_IKE_BAD_LENGTH;
  uint32_t hdrLen = rd32(msg + 24);
  if (hdrLen < kIsakmpHeaderLen || hdrLen > n)
    return ERR_IKE_BAD_LENGTH;
  if (msg[17] != ISAKMP_VERSION_1)
    return ERR_IKE_BAD_VERSION;
  d = Datagram{msg, hdrLen, msg, msg + 8, msg[16], msg[18], msg[19], rd32(msg + 20), (msg[19] & ISAKMP_FLAG_ENC) != 0};
  switch (d.xtype) {
  case ISAKMP_XCHG_BASE:
  case ISAKMP_XCHG_AUTH_ONLY:
  case ISAKMP_XCHG_AGGRESSIVE:
  case 33:
  case 34:
    return ERR_IKE_UNSUPPORTED_EXCHANGE;
  case ISAKMP_XCHG_IDPROT:
    if (d.msgId != 0)
      return ERR_IKE_BAD_MSGID;
    break;
  case ISAKMP_XCHG_TRANSACTION:
  case ISAKMP_XCHG_QUICK:
    if (!d.enc)
      return ERR_IKE_ENCRYPTION_FLAG;
    [[fallthrough]];
  case ISAKMP_XCHG_INFO:
    if (d.msgId == 0)
      return ERR_IKE_BAD_MSGID;
    break;
  default:
    return ERR_IKE_BAD_EXCHANGE;
  }
  if (IKE_isEmptyCky(d.icky))
    return ERR_IKE_BAD_COOKIE;
  return 0;
}

// The SA the message belongs to, from its peer; a Main Mode the connection's gateway opens gets
// a new responder SA (*newResponder).
int32_t findSa(const vsk_ipaddr *from, uint16_t fromPort, const Datagram &d, uint32_t serverInst, int32_t marked,
               ikeSa **out, bool *newResponder) {
  ikeSa *sa = nullptr;
  *newResponder = false;
  int32_t s = IKE_getSa(d.icky, d.rcky, 0, from, &sa, serverInst);
  if (s < 0) {
    // A Quick Mode for an established SA that lost its exchange: tell the peer the SA is gone.
    if (sa && s == ERR_IKE_SA_GONE && d.xtype == ISAKMP_XCHG_QUICK && d.enc && !IKE_isEmptyCky(d.rcky) &&
        IKE_isEstablished(sa) && !(sa->flags & IKE_SA_FLAG_DELETED)) {
      ikeXchg *x = nullptr;
      if (IKE_getXchg(sa, d.msgId, &x) == 0 && !x)
        IKE_delSa(sa, 1, 0);
    }
    return s;
  }
  if (!sa) {
    if (d.xtype != ISAKMP_XCHG_IDPROT)
      return ERR_IKE_UNSUPPORTED_EXCHANGE;
    if (!IKE_isEmptyCky(d.rcky))
      return ERR_IKE_BAD_COOKIE;
    if (d.enc)
      return ERR_IKE_ENCRYPTION_FLAG;
    // Only the configured gateway may open a responder SA; anyone else could fill or evict
    // the table.
    if (!IKE_isGateway(from))
      return ERR_IKE_BAD_EXCHANGE;
    sa = IKE_newSa(from, fromPort, d.icky, marked, serverInst);
    if (!sa)
      return ERR_IKE_NO_SLOT;
    *newResponder = true;
  } else {
    bool sameAddr = IKE_addrEqual(from, &sa->peerAddr) &&
                    (from->family != VSK_AF_INET6 || from->scope == sa->peerAddr.scope);
    if (!sameAddr)
      return ERR_IKE_BAD_EXCHANGE;
    if (IKE_isEmptyCky(d.rcky)) {
      if (!IKE_isEmptyCky(sa->rcky))
        return ERR_IKE_UNSUPPORTED_EXCHANGE;
      if (d.xtype != ISAKMP_XCHG_INFO)
        return ERR_IKE_BAD_COOKIE;
    }
  }
  if (sa->flags & IKE_SA_FLAG_REPLACED && d.xtype == ISAKMP_XCHG_IDPROT)
    return ERR_IKE_NO_SLOT;
  *out = sa;
  return 0;
}

// Chooses the state whose in handler runs, by exchange type. May create a responder exchange.
int32_t chooseState(ikeSa *sa, uint8_t xtype, uint32_t msgId, bool enc, ikeXchg **xOut,
                    IkeV1State *stateOut, bool *createdX) {
  *xOut = nullptr;
  *createdX = false;
  switch (xtype) {
  case ISAKMP_XCHG_IDPROT:
    if (!inPhase1(sa) || sa->state == IKE_STATE_MAIN_I1)
      return ERR_IKE_UNSUPPORTED_EXCHANGE;
    *stateOut = sa->state;
    return 0;
  case ISAKMP_XCHG_INFO: {
    ikeXchg *x = nullptr;
    if (isPhase1Done(sa) && IKE_getXchg(sa, msgId, &x) == 0 && x) {
      if (!enc)
        return ERR_IKE_ENCRYPTION_FLAG;
      if (x->state != IKE_STATE_QUICK_I2C)
        return ERR_IKE_BAD_MSGID;
      *xOut = x;
      *stateOut = IKE_STATE_QUICK_I2C;
      return 0;
    }
    *stateOut = IKE_STATE_INFO;
    return 0;
  }
  case ISAKMP_XCHG_TRANSACTION: {
    if (!isPhase1Done(sa))
      return ERR_IKE_UNSUPPORTED_EXCHANGE;
    ikeXchg *x = nullptr;
    int32_t s = IKE_getXchg(sa, msgId, &x);
    if (s < 0)
      return s;
    if (x) {
      if (x->state == IKE_STATE_CFG_R1)
        return STATUS_IKE_PENDING;
      if (x->state != IKE_STATE_CFG_R && x->state != IKE_STATE_CFG_I2)
        return ERR_IKE_UNSUPPORTED_EXCHANGE;
      *xOut = x;
      *stateOut = x->state;
      return 0;
    }
    if (sa->flags & IKE_SA_FLAG_REPLACED)
      return ERR_IKE_NO_SLOT;
    s = IKE_newXchg(sa, msgId, &x);
    if (s < 0)
      return s;
    x->state = IKE_STATE_CFG_R1;
    *xOut = x;
    *createdX = true;
    *stateOut = x->state;
    return 0;
  }
  case ISAKMP_XCHG_QUICK: {
    if (!isPhase1Done(sa) || (sa->flags & IKE_SA_FLAG_XAUTH_PENDING))
      return ERR_IKE_UNSUPPORTED_EXCHANGE;
    ikeXchg *x = nullptr;
    int32_t s = IKE_getXchg(sa, msgId, &x);
    if (s < 0)
      return s;
    if (x) {
      IkeV1State st = x->state;
      if (st == IKE_STATE_QUICK_R1 && (x->flags & IKE_XCHG_FINAL))
        return STATUS_IKE_PENDING;
      if (st == IKE_STATE_QUICK_I2 || st == IKE_STATE_QUICK_I2C || st == IKE_STATE_QUICK_I_DONE ||
          st == IKE_STATE_QUICK_R2 || st == IKE_STATE_QUICK_R_DONE) {
        *xOut = x;
        *stateOut = st;
        return 0;
      }
      return ERR_IKE_UNSUPPORTED_EXCHANGE;
    }
    if (sa->flags & IKE_SA_FLAG_REPLACED)
      return ERR_IKE_NO_SLOT;
    s = IKE_newIPsecSa(sa, msgId, &x);
    if (s < 0)
      return s;
    *xOut = x;
    *createdX = true;
    *stateOut = x->state;
    return 0;
  }
  default:
    return ERR_IKE_BAD_EXCHANGE;
  }
  (void)enc;
}

// Phase-1 fragments are collected before anything else looks at them. Our own Main Mode
// messages announce fragmentation, so the peer may fragment its answers whatever it announced.
// *taken: the datagram was a fragment (a completed message is handed out in *reassembled).
int32_t takeFragment(ikeSa *sa, const Datagram &d, bool newResponder, int32_t marked, bool *taken,
                     uint8_t **reassembled, uint32_t *reassembledLen, ikeSa **reassembledSa) {
  *taken = false;
  if (d.xtype == ISAKMP_XCHG_IDPROT && d.np == ISAKMP_NP_FRAGMENT && !newResponder && !sa->fragAllowed)
    sa->fragAllowed = 1;
  if (d.xtype != ISAKMP_XCHG_IDPROT || !sa->fragAllowed || d.np != ISAKMP_NP_FRAGMENT)
    return 0;
  int isFrag = 0;
  int32_t s = IKE_fragCheckFragment(d.msg, d.n, &isFrag);
  if (s < 0 || !isFrag) {
    *taken = s < 0;
    return s;
  }
  *taken = true;
  ikeMsgContext fctx = IKE_msgContext(sa);
  fctx.buf = d.msg;
  fctx.msgLen = d.n;
  fctx.marked = marked ? 1 : 0;
  int complete = 0;
  s = IKE_fragRecv(&fctx, &complete);
  if (s >= 0 && complete && fctx.buf != d.msg) {
    *reassembled = fctx.buf;
    *reassembledLen = fctx.msgLen;
    *reassembledSa = sa;
  }
  return s;
}

// The peer's port may change in phase 1 (its NAT found, or our move to 4500 answered); after
// that, a message from another port is refused. Phase 1 on port 4500 is encapsulated from now on.
int32_t followPeerPort(ikeSa *sa, IkeV1State state, uint16_t fromPort, int32_t marked) {
  if (state == IKE_STATE_INFO)
    return 0;
  if ((sa->natFlags & IKE_NAT_PORT_4500) && !marked)
    return ERR_IKE_BAD_PORT;
  if (fromPort != sa->peerPort) {
    bool phase1 = IKE_v1IsPhase1State(state);
    if (state == IKE_STATE_MAIN_R3 && !(sa->natFlags & IKE_NAT_ENCAPSULATED))
      sa->peerPort = fromPort;
    else if (phase1 && !(sa->natFlags & IKE_NAT_PEER_BEHIND) && !(sa->natFlags & IKE_NAT_PORT_4500))
      sa->peerPort = fromPort;
    else
      return ERR_IKE_BAD_EXCHANGE;
  }
  if (IKE_v1IsPhase1State(state) && marked) {
    sa->localPort = kIkeNattPort;
    sa->natFlags |= IKE_NAT_PORT_4500 | IKE_NAT_ENCAPSULATED;
  }
  return 0;
}

// Our Quick Mode ends with message 3, which nothing answers: a lost one shows only as the
// gateway sending its message 2 again, and that gets the same message 3 once more. Only a copy
// of message 2 ends in the cipher block message 3 was chained to.
int32_t answerResentQuick(ikeSa *sa, ikeXchg *x, const uint8_t *msg, uint32_t n) {
  const uint32_t block = sa->cipherSuite ? sa->cipherSuite->blockLen : 0;
  if (!(x->flags & IKE_XCHG_INITIATOR) || block == 0 || block > sizeof x->lastIv ||
      n < kIsakmpHeaderLen + block || std::memcmp(msg + n - block, x->lastIv, block) != 0)
    return ERR_IKE_UNSUPPORTED_EXCHANGE;
  constexpr uint64_t kAnswerGapMs = 1000;  // copies in a burst get one answer
  if (IKE_nowMs() - x->lastSentMs < kAnswerGapMs)
    return 0;
  IKE_trace("  Quick Mode message 2 again: message 3 resent");
  std::memcpy(x->iv, x->lastIv, sizeof x->lastIv);
  x->state = IKE_STATE_QUICK_I2;  // the child keeps its established state
  ikeMsgContext ctx = IKE_msgContext(sa, x);
  return IKE_xchgOut(&ctx);
}

// A gateway transaction we answered (XAuth, Mode-Config) that arrives again means our answer was
// lost: the copy ends in the cipher block our answer was chained to, and gets the same answer.
// Anything else on the exchange is a new message of the transaction (cfgR_in).
bool isResentTransaction(const ikeSa *sa, const ikeXchg *x, const uint8_t *msg, uint32_t n) {
  const uint32_t block = sa->cipherSuite ? sa->cipherSuite->blockLen : 0;
  return !(x->flags & IKE_XCHG_INITIATOR) && x->state == IKE_STATE_CFG_R && block != 0 &&
         block <= sizeof x->lastIv && n >= kIsakmpHeaderLen + block &&
         std::memcmp(msg + n - block, x->lastIv, block) == 0;
}

int32_t answerResentTransaction(ikeSa *sa, ikeXchg *x) {
  constexpr uint64_t kAnswerGapMs = 1000;  // copies in a burst get one answer
  if (IKE_nowMs() - x->lastSentMs < kAnswerGapMs)
    return 0;
  IKE_trace("  transaction #%u again: our answer resent", x->transId);
  std::memcpy(x->iv, x->lastIv, sizeof x->lastIv);
  x->state = IKE_STATE_CFG_R1;
  ikeMsgContext ctx = IKE_msgContext(sa, x);
  return IKE_xchgOut(&ctx);
}

// Decrypts the message's body in place, with the IV of its exchange (an informational one's own
// from its message ID). *nextIv: the last cipher block, which the next message chains to.
int32_t decrypt(ikeSa *sa, ikeXchg *x, const Datagram &d, IkeV1State state, const SavedSaState &saved,
                uint8_t *nextIv, uint32_t *blockOut) {
  if (!(sa->flags & IKE_SA_FLAG_KEYS_READY) || !sa->cipherSuite) {
    saved.restore(sa);
    return ERR_IKE_ENCRYPTION_FLAG;
  }
  const uint32_t block = sa->cipherSuite->blockLen;
  *blockOut = block;
  uint32_t body = d.n - kIsakmpHeaderLen;
  if (body % block != 0) {
    saved.restore(sa);
    return ERR_IKE_BLOCK_SIZE;
  }
  uint8_t iv[16];
  if (d.xtype == ISAKMP_XCHG_INFO && state == IKE_STATE_INFO) {
    uint32_t mid = d.msgId;
    IKE_newSaIv(sa, &mid, iv);
  } else {
    std::memcpy(iv, x ? x->iv : sa->phase1Iv, block);
  }
  if (body >= block)
    std::memcpy(nextIv, d.msg + d.n - block, block);
  return sa->cipherSuite->process(sa->encKey, sa->encKeyLen, iv, d.msg + kIsakmpHeaderLen, body, 0);
}

// A message its handler refused: the exchange or the negotiation keeps the reason (a new
// responder exchange goes, and so does a responder SA refused at its first message), and the
// notify the handler chose is sent.
int32_t recordFailure(const ikeMsgContext &ctx, ikeSa *sa, ikeXchg *x, bool createdX, IkeV1State state,
                      int32_t s) {
  if (x) {
    if (ctx.flags & 0x20) {
      IKE_delXchg(x, sa, s);
    } else if (createdX) {
      IKE_delXchg(x, sa, s);
      std::memset(x, 0, sizeof *x);
    } else if (IKE_v1IsQuickState(x->state)) {
      if (x->child.merror == 0)
        x->child.merror = s;
    } else if (x->merror == 0) {
      x->merror = s;
    }
  } else if (!IKE_isEstablished(sa)) {
    if (state == IKE_STATE_MAIN_R1)
      IKE_delSa(sa, 0, s);
    else if (sa->merror == 0)
      sa->merror = s;
  }
  if (ctx.notifyBack) {
    ikeInfoRecord rec;
    std::memset(&rec, 0, sizeof rec);
    rec.notifyType = ctx.notifyBack;
    rec.notifyProto = 1;
    IKE_sendInfo(sa, &rec);
  }
  return s;
}

// Our answer is out: the child's keys go in once the exchange is done (a responder's inbound
// half went in as its message 2 left, IKE_xchgOut), and a finished transaction ends.
void installChild(ikeMsgContext &ctx, ikeSa *sa, ikeXchg *x) {
  if (!x || !(x->flags & IKE_XCHG_USED) || (x->flags & IKE_XCHG_DELETED))
    return;
  if (x->state == IKE_STATE_QUICK_I_DONE || x->state == IKE_STATE_QUICK_R_DONE) {
    bool half = (x->child.flags & IPSEC_SA_INBOUND_IN) != 0;
    x->child.flags &= static_cast<uint16_t>(~IPSEC_SA_INBOUND_IN);
    int32_t k = IKE_addIPsecKeys(&ctx, half ? IKE_KEYS_OUTBOUND : IKE_KEYS_BOTH);
    if (k < 0 || (x->child.flags & IPSEC_SA_DONE))
      IKE_delXchg(x, sa, k < 0 ? k : 0);
  } else if (x->state == IKE_STATE_CFG_I_DONE || x->state == IKE_STATE_CFG_R_DONE) {
    IKE_delXchg(x, sa, 0);
  }
}

// Phase 1 established at `when`: told to the host, with our configuration request after.
void establish(ikeMsgContext &ctx, ikeSa *sa, uint64_t when) {
  if (sa->flags & IKE_SA_FLAG_INITIAL_CONTACT)
    IKE_initContSa(sa);
  sa->establishedMs = when;
  IKE_finalizeSa(sa, sa->establishedMs);
  IKE_warnWeakAlgorithms(sa->p1Attrs[4], sa->p1Attrs[2], sa->p1Attrs[1]);
}

// Whether phase 1 is decided by this message: a gateway transaction answered while XAuth was
// pending (`xauthTurn`; a failure or the session limit ends the SA, a success establishes it and
// starts our configuration request), or the last Main Mode message without XAuth.
int32_t settlePhase1(ikeMsgContext &ctx, ikeSa *sa, ikeXchg *x, bool xauthTurn, uint64_t xauthSent, int32_t s) {
  const ikeSettings *set = IKE_ikeSettings();
  if (xauthTurn) {
    if (sa->flags & IKE_SA_FLAG_XAUTH_PENDING) {
      if (sa->merror == ERR_IKE_XAUTH_FAILED || sa->merror == STATUS_IKE_MAX_SESSION) {
        int32_t reason = sa->merror;
        IKE_delSa(sa, 1, reason);
        return reason;
      }
    } else if (sa->establishedMs == 0) {
      establish(ctx, sa, xauthSent ? xauthSent : IKE_nowMs());
      if (set->funcPtrIkeInitCfg)
        InitModeCfg(&ctx, sa);
    }
  } else if (!x && isPhase1Done(sa) && !(sa->flags & IKE_SA_FLAG_XAUTH_PENDING) && sa->establishedMs == 0) {
    establish(ctx, sa, sa->lastActivityMs);
    if (set->funcPtrIkeInitCfg) {
      if (InitModeCfg(&ctx, sa) >= 0 && (sa->flags & IKE_SA_FLAG_INITIATOR))
        IKE_evtXchg(sa);
    } else if (sa->flags & IKE_SA_FLAG_INITIATOR) {
      IKE_evtXchg(sa);
    }
  }
  return s;
}

// The datagram's line once it is known to come from its SA's peer (or opens the gateway's SA);
// one refused before that gets a line limited per cause (IKE_msgRecv).
void traceRecv(const vsk_ipaddr *from, uint16_t fromPort, uint32_t len, uint32_t serverInst, int32_t marked) {
  const ikeSettings *set = IKE_ikeSettings();
  vsk_ipaddr local{};
  std::string where = set->funcPtrIkeGetHostAddr && set->funcPtrIkeGetHostAddr(&local, serverInst) >= 0
                          ? ike_format_ip(local)
                          : "instance " + std::to_string(serverInst);
  IKE_trace("IKE_msgRecv: %u bytes from %s[%u] to %s%s", len, ike_format_ip(*from).c_str(), fromPort,
            where.c_str(), marked ? " (natt)" : "");
  g_recvTraced = true;
}

int32_t msgRecvLocked(const vsk_ipaddr *from, uint16_t fromPort, uint8_t *data, uint32_t len,
                      uint32_t serverInst, int32_t marked, uint8_t **reassembled, uint32_t *reassembledLen,
                      ikeSa **reassembledSa) {
  Datagram d{};
  int32_t s = readHeader(data, len, fromPort, marked, d);
  if (s != 0)
    return s > 0 ? 0 : s;
  ikeSa *sa = nullptr;
  bool newResponder = false;
  if ((s = findSa(from, fromPort, d, serverInst, marked, &sa, &newResponder)) < 0)
    return s;
  traceRecv(from, fromPort, len, serverInst, marked);
  bool fragment = false;
  s = takeFragment(sa, d, newResponder, marked, &fragment, reassembled, reassembledLen, reassembledSa);
  if (fragment)
    return s;

  ikeXchg *x = nullptr;
  IkeV1State state = sa->state;
  bool createdX = false;
  if (!newResponder && (s = chooseState(sa, d.xtype, d.msgId, d.enc, &x, &state, &createdX)) < 0)
    return s;
  const ikeStateInfo *info = state < kIkeStateCount ? m_StateInfo[state] : nullptr;
  const bool finishedQuick = x && !createdX && state == IKE_STATE_QUICK_I_DONE;
  if ((!info || !info->in) && !finishedQuick) {
    if (createdX)
      std::memset(x, 0, sizeof *x);
    if (newResponder)
      IKE_delSa(sa, 0, ERR_IKE_UNSUPPORTED_EXCHANGE);
    return ERR_IKE_UNSUPPORTED_EXCHANGE;
  }

  const SavedSaState saved{sa->flags, sa->natFlags, sa->localPort, sa->peerPort};
  if ((s = followPeerPort(sa, state, fromPort, marked)) < 0)
    return s;
  if (finishedQuick)
    return answerResentQuick(sa, x, d.msg, d.n);
  if (x && !createdX && d.enc && isResentTransaction(sa, x, d.msg, d.n))
    return answerResentTransaction(sa, x);

  uint8_t nextIv[16];
  uint32_t block = 0;
  if (d.enc && (s = decrypt(sa, x, d, state, saved, nextIv, &block)) < 0)
    return s;

  ikeMsgContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.header = d.msg;
  ctx.cursor = d.msg + kIsakmpHeaderLen;
  ctx.remaining = d.n - kIsakmpHeaderLen;
  ctx.nextPayload = d.np;
  ctx.sa = sa;
  ctx.xchg = x;
  ctx.buf = d.msg;
  ctx.msgLen = d.n;
  ctx.marked = marked ? 1 : 0;
  ctx.savedPeerPort = saved.peerPort;
  if (x && d.xtype == ISAKMP_XCHG_QUICK && (d.hflags & ISAKMP_FLAG_COMMIT) && (x->child.flags & IPSEC_SA_INITIATOR))
    x->child.flags |= 0x4000;

  // Message 2 brings the responder's cookie to our Main Mode.
  bool tookRcky = false;
  if (d.xtype == ISAKMP_XCHG_IDPROT && (sa->flags & IKE_SA_FLAG_INITIATOR) && IKE_isEmptyCky(sa->rcky) &&
      !IKE_isEmptyCky(d.rcky)) {
    std::memcpy(sa->rcky, d.rcky, 8);
    tookRcky = true;
  }
  s = info->in(&ctx);
  if (s < 0 && s != STATUS_IKE_PENDING && tookRcky)
    std::memset(sa->rcky, 0, 8);
  const ikeSettings *set = IKE_ikeSettings();
  if (s >= 0 && tookRcky && set->funcPtrCancelFallback)
    set->funcPtrCancelFallback();  // the gateway answered: no TCP 443 fallback
  if (s >= 0 || (s == STATUS_IKE_PENDING && x && x->state == IKE_STATE_CFG_R1 && x->merror == STATUS_IKE_PENDING)) {
    // A parked answer goes out later, chained to the request it answers.
    if (d.enc && d.xtype != ISAKMP_XCHG_INFO && block) {
      if (x) {
        std::memcpy(x->iv, nextIv, block);
        std::memcpy(x->lastIv, nextIv, block);
      } else {
        std::memcpy(sa->phase1Iv, nextIv, block);
      }
    }
    if (d.enc)
      IKE_countBytes(sa, d.n);
  } else if (s != STATUS_IKE_PENDING && state != IKE_STATE_INFO) {
    saved.restore(sa);
  }
  if (state == IKE_STATE_INFO)
    return s;
  if (s < 0)
    return s == STATUS_IKE_PENDING ? s : recordFailure(ctx, sa, x, createdX, state, s);
  if (x)
    (IKE_v1IsQuickState(x->state) ? x->child.merror : x->merror) = 0;
  else if (!IKE_isEstablished(sa))
    sa->merror = 0;

  if ((s = IKE_xchgOut(&ctx)) < 0)
    return s;
  const bool xauthTurn = x && (saved.flags & IKE_SA_FLAG_XAUTH_PENDING) &&
                         (state == IKE_STATE_CFG_R1 || state == IKE_STATE_CFG_R);
  const uint64_t xauthSent = x ? x->lastSentMs : 0;
  installChild(ctx, sa, x);
  return settlePhase1(ctx, sa, x, xauthTurn, xauthSent, s);
}

}  // namespace

int32_t IKE_msgRecv(const vsk_ipaddr *from, uint16_t fromPort, uint8_t *data, uint32_t len,
                    uint32_t serverInst, int32_t marked) {
  if (!from || !data)
    return ERR_BAD_ARGUMENT;
  // Key events reach the engine only through IKE_evtRecvLocal: a datagram from the network that
  // looks like one is parsed as an IKE message, so no peer can forge acquire or delete events.
  if (from->family != VSK_AF_INET6 && (from->addr.v4 == 0 || from->addr.v4 >= 0xE0000000u))
    return ERR_IKE_BAD_ARG;
  if (fromPort == 0)
    return ERR_IKE_BAD_ARG;
  uint8_t *whole = nullptr;
  uint32_t wholeLen = 0;
  ikeSa *wholeSa = nullptr;
  uint32_t wholeSaId = 0;
  int32_t s;
  {
    EngineLock lock;
    g_recvTraced = false;
    s = msgRecvLocked(from, fromPort, data, len, serverInst, marked, &whole, &wholeLen, &wholeSa);
    wholeSaId = wholeSa ? wholeSa->id : 0;
    if (s < 0 && !g_recvTraced)
      IKE_traceRefused(s, "IKE_msgRecv: %u bytes from %s[%u] refused (%d)", len, ike_format_ip(*from).c_str(),
                       fromPort, s);
  }
  if (whole) {
    IKE_trace("After Reassembly, total length of PAcket is %u", wholeLen);
    s = IKE_msgRecv(from, fromPort, whole, wholeLen, serverInst, marked);
    std::free(whole);
    if (s < 0) {
      EngineLock lock;
      if ((wholeSa->flags & IKE_SA_FLAG_USED) && wholeSa->id == wholeSaId)
        IKE_fragRefused(wholeSa);
    }
  }
  return s;
}
