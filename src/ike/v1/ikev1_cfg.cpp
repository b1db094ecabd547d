// Transaction exchanges: the gateway's XAuth and Mode-Config messages and our own request.
#include <cstdlib>

#include "ike/v1/ikev1_int.h"

namespace ikev1 {

namespace {

// Runs both sides of the transaction exchange. A gateway message must pass InHash12 before InCfg_R
// looks at it; that either moves XAuth on or asks the settings' callbacks, and leaves the answer
// in the exchange's cfgType, attrs and attrsLen, from which outCfg writes the reply.
// IKE_xauthCallback fills the same three fields later, when the answer comes from the user, and
// sends it itself. Our own request goes through cfgI1_out, then cfgI2_in. The exchange owns attrs,
// a malloc block released with std::free.
enum : uint8_t { CFG_REQUEST = 1, CFG_REPLY = 2, CFG_SET = 3, CFG_ACK = 4 };

// The body is a type byte, a zero byte, the 16-bit identifier and then the attributes: 10
// attribute bytes give a body of 14 and a payload of 18.
int32_t outCfg(ikeMsgContext *ctx) {
  ikeXchg *x = ctx->xchg;
  uint8_t *b = nullptr;
  int32_t s = OutGen(ctx, NP_ATTR, 4u + x->attrsLen, nullptr, &b);
  if (s < 0)
    return s;
  b[0] = x->cfgType;
  b[1] = 0;
  wr16(b + 2, x->transId);
  if (x->attrsLen)
    std::memcpy(b + 4, x->attrs, x->attrsLen);
  IKE_trace("   CFG_%u #%u", x->cfgType, x->transId);
  return 0;
}

// Reads the attribute payload header; body/len are the attributes.
int32_t inCfgHeader(ikeMsgContext *ctx, uint8_t *type, uint16_t *id, const uint8_t **attrs,
                    uint16_t *len) {
  if (ctx->nextPayload != NP_ATTR)
    return ERR_IKE_BAD_ATTR;
  if (ctx->remaining < 8)
    return ERR_IKE_BAD_EXCHANGE;
  uint16_t plen = rd16(ctx->cursor + 2);
  if (plen < 8)
    return ERR_IKE_BAD_EXCHANGE;
  if (plen > ctx->remaining)
    return ERR_IKE_BAD_LENGTH;
  const uint8_t *b;
  uint32_t n;
  // A payload of 8 bytes gives n = 4 and so no attributes; the check above keeps n - 4 from
  // wrapping. The attributes stay in the message buffer and are not copied.
  int32_t s = InGen(ctx, &b, &n);
  if (s < 0)
    return s;
  *type = b[0];
  *id = rd16(b + 2);
  *attrs = b + 4;
  *len = static_cast<uint16_t>(n - 4);
  return 0;
}

void takeAnswer(ikeXchg *x, uint8_t type, uint8_t *buf, uint16_t len) {
  if (x->attrs != buf)
    std::free(x->attrs);
  x->attrs = buf;
  x->attrsLen = len;
  x->cfgType = type;
}

int32_t InCfg_R(ikeMsgContext *ctx, bool firstMessage) {
  ikeSa *sa = ctx->sa;
  ikeXchg *x = ctx->xchg;
  const ikeSettings *set = IKE_ikeSettings();
  uint8_t type;
  uint16_t id, len;
  const uint8_t *attrs;
  int32_t s = inCfgHeader(ctx, &type, &id, &attrs, &len);
  if (s < 0)
    return s;
  x->transId = id;
  if (firstMessage) {
    // x already carries the identifier, so it has to be left out or it could be taken for its own
    // repeat.
    for (auto &o : sa->xchg) {
      if (&o == x || !(o.flags & IKE_XCHG_USED) || (o.flags & IKE_XCHG_DELETED) || o.transId != id)
        continue;
      if (o.state == IKE_STATE_CFG_R1)
        return STATUS_IKE_PENDING;  // the gateway repeats a request we still wait on
      if (o.state == IKE_STATE_CFG_R)
        IKE_delXchg(&o, sa, 0);
    }
  }
  IKE_trace("   CFG_%u #%u", type, id);
  // While XAuth is pending, this branch takes every message and always returns, so the
  // configuration callbacks below are reached only once the flag is clear.
  if (sa->flags & IKE_SA_FLAG_XAUTH_PENDING) {
    if (set->xauthRole != 1)
      return ERR_IKE_UNSUPPORTED_EXCHANGE;
    if (type == 5 || type == 105) {
      sa->flags &= ~IKE_SA_FLAG_XAUTH_PENDING;
      sa->merror = 0;
      x->state = IKE_STATE_CFG_XAUTH_END;
      return 0;
    }
    // Failure keeps the pending flag and is reported through sa->merror, not the return value; the
    // end state has no handlers in the state table.
    if (type == 6 || type == 106) {
      sa->merror = ERR_IKE_XAUTH_FAILED;
      x->state = IKE_STATE_CFG_XAUTH_END;
      return 0;
    }
    uint8_t *buf = nullptr;
    uint16_t blen = len;
    uint8_t t = type;
    if (len) {
      buf = static_cast<uint8_t *>(std::malloc(len));
      if (!buf)
        return ERR_MEM_ALLOC_FAIL;
      std::memcpy(buf, attrs, len);
    }
    // IKE_xauthProcess may put another buffer in buf. The old pointer is kept so that the input
    // copy is freed in that case and one buffer is left to hand on or free.
    uint8_t *in = buf;
    s = IKE_xauthProcess(&buf, &blen, &t, id, sa);
    if (buf != in)
      std::free(in);
    if (s == STATUS_IKE_PENDING) {
      std::free(buf);
      sa->merror = STATUS_IKE_PENDING;
      x->merror = STATUS_IKE_PENDING;  // parked: the user's answer resumes this exchange
      return s;
    }
    if (s < 0) {
      std::free(buf);
      return s;
    }
    // The verdict is read from the received attributes, not from the answer. For C0 8F 00 01 the
    // masked type is 16527 and the value, in short form, is 1, which ends the pending state. The
    // long form keeps its value at offset 4 and needs 6 bytes; a shorter one counts as 0, a
    // failure.
    if (t == CFG_ACK && len >= 4) {
      uint16_t first = rd16(attrs) & 0x7FFF;
      if (first == 16527 || first == 20) {
        uint16_t v = (rd16(attrs) & 0x8000) ? rd16(attrs + 2) : (len >= 6 ? rd16(attrs + 4) : 0);
        if (v == 0) {
          sa->merror = ERR_IKE_XAUTH_FAILED;
        } else if (v == 1) {
          sa->flags &= ~IKE_SA_FLAG_XAUTH_PENDING;
          sa->merror = 0;
        }
      }
    }
    takeAnswer(x, t, blen ? buf : (std::free(buf), nullptr), blen);
    return 0;
  }
  uint8_t *reply = nullptr;
  uint16_t replyLen = 0;
  const uint8_t *pid = sa->peerIdPayload ? sa->peerIdPayload + 8 : nullptr;
  uint16_t pidLen = sa->peerIdPayload ? static_cast<uint16_t>(rd16(sa->peerIdPayload + 2) - 8) : 0;
  uint8_t pidType = sa->peerIdPayload ? sa->peerIdPayload[4] : 0;
  uint8_t answer;
  if (type == CFG_REQUEST) {
    auto fn = reinterpret_cast<funcPtrIkeGetCfg_t>(set->funcPtrIkeGetCfg);
    if (!fn)
      return ERR_IKE_BAD_CFG;
    s = fn(&reply, &replyLen, attrs, len, pid, pidLen, pidType, nullptr, 0, &sa->peerAddr,
           (sa->natFlags & IKE_NAT_PEER_BEHIND) ? sa->peerPort : 0, sa->serverInst, sa);
    answer = CFG_REPLY;
  } else if (type == CFG_SET) {
    auto fn = reinterpret_cast<funcPtrIkePutCfg_t>(set->funcPtrIkePutCfg);
    if (!fn)
      return ERR_IKE_BAD_CFG;
    s = fn(&reply, &replyLen, attrs, len, pid, pidLen, pidType, &sa->peerAddr, sa->serverInst, sa);
    answer = CFG_ACK;
  } else {
    return ERR_IKE_BAD_CFG;
  }
  if (s < 0) {
    if (reply && set->funcPtrIkeReleaseCfg)
      set->funcPtrIkeReleaseCfg(reply);
    return s;
  }
  // The reply goes back to its provider through funcPtrIkeReleaseCfg, while attrs is freed with
  // std::free, so the exchange needs its own malloc copy. An empty reply leaves attrs null, and
  // the answer then has just the 4 fixed bytes.
  uint8_t *copy = nullptr;
  if (reply && replyLen) {
    copy = static_cast<uint8_t *>(std::malloc(replyLen));
    if (!copy) {
      if (set->funcPtrIkeReleaseCfg)
        set->funcPtrIkeReleaseCfg(reply);
      return ERR_MEM_ALLOC_FAIL;
    }
    std::memcpy(copy, reply, replyLen);
  }
  if (reply && set->funcPtrIkeReleaseCfg)
    set->funcPtrIkeReleaseCfg(reply);
  takeAnswer(x, answer, copy, copy ? replyLen : 0);
  return 0;
}

}  // namespace

int32_t cfgR1_in(ikeMsgContext *ctx) {
  IKE_trace("  --> CFG Responder");
  ikeSa *sa = ctx->sa;
  int32_t s = InHash12(ctx);
  if (s < 0)
    return s;
  if (ctx->nextPayload != NP_ATTR)
    return ERR_IKE_BAD_ATTR;
  s = InCfg_R(ctx, true);
  if (s < 0)
    return s;
  if (ctx->nextPayload == NP_VID)
    s = InVid(ctx);
  if (s >= 0 && sa->sessionLimitMark == 31)
    sa->merror = STATUS_IKE_MAX_SESSION;
  return s;
}

int32_t cfgR1_out(ikeMsgContext *ctx) {
  IKE_trace("  <-- CFG Responder");
  return OutHashed(ctx, [ctx] { return outCfg(ctx); });
}

int32_t cfgR_in(ikeMsgContext *ctx) {
  IKE_trace("  --> CFG_AUTH Responder");
  int32_t s = InHash12(ctx);
  if (s < 0)
    return s;
  ikeXchg *x = ctx->xchg;
  // CFG_R has no output handler, so the exchange goes back to CFG_R1, where cfgR1_out can answer
  // and IKE_xauthCallback can find it if it gets parked. The old answer is dropped now, since a
  // message that ends XAuth sets no new one.
  x->state = IKE_STATE_CFG_R1;
  std::free(x->attrs);
  x->attrs = nullptr;
  x->attrsLen = 0;
  if (ctx->nextPayload != NP_ATTR)
    return ERR_IKE_BAD_ATTR;
  return InCfg_R(ctx, false);
}

int32_t cfgI1_out(ikeMsgContext *ctx) {
  IKE_trace("  CFG Initiator -->");
  return OutHashed(ctx, [ctx] { return outCfg(ctx); });
}

int32_t cfgI2_in(ikeMsgContext *ctx) {
  IKE_trace("  CFG Initiator <--");
  ikeSa *sa = ctx->sa;
  ikeXchg *x = ctx->xchg;
  const ikeSettings *set = IKE_ikeSettings();
  int32_t s = InHash12(ctx);
  if (s < 0)
    return s;
  uint8_t type;
  uint16_t id, len;
  const uint8_t *attrs;
  s = inCfgHeader(ctx, &type, &id, &attrs, &len);
  if (s < 0)
    return s;
  if (id != x->transId)
    IKE_trace("   CFG identifier %u, expected %u (%d)", id, x->transId, ERR_IKE_BAD_CFG);
  if ((sa->flags & IKE_SA_FLAG_XAUTH_PENDING) && set->xauthRole != 2)
    return ERR_IKE_UNSUPPORTED_EXCHANGE;
  if (!((x->cfgType == CFG_REQUEST && type == CFG_REPLY) || (x->cfgType == CFG_SET && type == CFG_ACK)))
    return ERR_IKE_BAD_CFG;
  auto fn = reinterpret_cast<funcPtrIkeRespCfg_t>(set->funcPtrIkeRespCfg);
  if (!fn)
    return ERR_IKE_BAD_CFG;
  return fn(attrs, len, x->transId, sa->id, sa);
}

}  // namespace ikev1

// Resumes a transaction parked for the user's answer.
int32_t IKE_xauthCallback(uint32_t saId, int32_t slot, uint16_t transId, uint8_t type,
                          uint8_t *buf, uint16_t len) {
  IKE_lock();
  ikeSa *sa = nullptr;
  int32_t s = IKE_getSaById(saId, slot, &sa);
  if (s < 0 || !sa || sa->id != saId) {
    IKE_unlock();
    return ERR_IKE_SA_GONE;
  }
  // An exchange marked pending replaces an earlier match; one that is not marked is taken only
  // while nothing has been found.
  ikeXchg *x = nullptr;
  for (auto &o : sa->xchg)
    if ((o.flags & IKE_XCHG_USED) && !(o.flags & IKE_XCHG_DELETED) && o.state == IKE_STATE_CFG_R1 &&
        o.transId == transId && (!x || o.merror == STATUS_IKE_PENDING))
      x = &o;
  if (!x) {
    IKE_unlock();
    return ERR_IKE_SA_GONE;
  }
  sa->merror = 0;
  x->merror = 0;
  // However long the user took, the gateway gets the full exchange time-out from our answer on.
  sa->startMs = x->startMs = IKE_nowMs();
  // From here on the exchange owns buf, which must come from malloc; the two early returns leave
  // it untouched.
  std::free(x->attrs);
  x->attrs = buf;
  x->attrsLen = len;
  x->cfgType = type;
  ikeMsgContext ctx = IKE_msgContext(sa, x);
  s = IKE_xchgOut(&ctx);
  IKE_unlock();
  return s < 0 ? s : 0;
}
