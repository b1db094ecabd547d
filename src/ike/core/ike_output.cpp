// IKEv1 output: the message of a state written by its out handler under our header, padded and
// encrypted when the keys exist, sent whole or in fragments, and the state moved on.
#include <cstdlib>
#include <cstring>

#include "ike/core/ike.h"
#include "ike/core/ike_bytes.h"
#include "ike/core/ike_crypto.h"

namespace {

using ike_bytes::wr32;

// The header fields of the message a state sends, and whether (with which IV) it is encrypted.
struct OutHeader {
  uint8_t xtype = 0;
  uint32_t msgId = 0;
  bool encrypt = false;
  uint8_t iv[16] = {0};
};

bool isMainState(IkeV1State state) {
  return (state >= IKE_STATE_MAIN_I1 && state <= IKE_STATE_MAIN_I4) ||
         (state >= IKE_STATE_MAIN_R1 && state <= IKE_STATE_MAIN_R3);
}

int32_t headerFor(ikeMsgContext *ctx, IkeV1State state, OutHeader &o) {
  ikeSa *sa = ctx->sa;
  ikeXchg *x = ctx->xchg;
  if (state == IKE_STATE_INFO || state == IKE_STATE_RAW) {
    o.xtype = state == IKE_STATE_INFO ? ISAKMP_XCHG_INFO : ctx->raw->xchgType;
    if (sa->flags & IKE_SA_FLAG_KEYS_READY) {
      o.encrypt = true;
      int32_t s = IKE_newSaIv(sa, &o.msgId, o.iv);
      if (s < 0)
        return s;
    } else {
      IKE_random(&o.msgId, 4);
    }
  } else if (!x && isMainState(state)) {
    o.xtype = ISAKMP_XCHG_IDPROT;
    // The responder derives its keys from message 3 but answers it (message 4) in the clear.
    o.encrypt = state != IKE_STATE_MAIN_R2 && (sa->flags & IKE_SA_FLAG_KEYS_READY) != 0;
    if (o.encrypt && sa->cipherSuite)
      std::memcpy(o.iv, sa->phase1Iv, sa->cipherSuite->blockLen);
  } else if (x && (state == IKE_STATE_QUICK_I1 || state == IKE_STATE_QUICK_I2 || state == IKE_STATE_QUICK_I2C ||
                   state == IKE_STATE_QUICK_R1 || state == IKE_STATE_QUICK_R2)) {
    o.xtype = ISAKMP_XCHG_QUICK;
    o.encrypt = true;
    o.msgId = x->msgId;
  } else if (x && (state == IKE_STATE_CFG_R1 || state == IKE_STATE_CFG_I1)) {
    o.xtype = ISAKMP_XCHG_TRANSACTION;
    o.encrypt = true;
    o.msgId = x->msgId;
  } else {
    return ERR_IKE_BAD_ARG;
  }
  if (o.encrypt && (!sa->cipherSuite || !(sa->flags & IKE_SA_FLAG_KEYS_READY)))
    return ERR_IKE_ENCRYPTION_FLAG;
  if (x && o.encrypt)
    std::memcpy(o.iv, x->iv, sa->cipherSuite->blockLen);
  return 0;
}

// Pads and encrypts the message at h (*total bytes, the room in `room`), setting its length.
// A lasting exchange keeps the IV the next message chains to and the one this went out with,
// since a resend must be the same bytes.
int32_t seal(ikeSa *sa, ikeXchg *x, bool lasting, uint8_t *h, uint32_t room, OutHeader &o, uint32_t *total) {
  uint8_t sentIv[16];
  std::memcpy(sentIv, o.iv, sizeof sentIv);
  uint32_t block = sa->cipherSuite->blockLen;
  uint32_t body = *total - kIsakmpHeaderLen;
  uint32_t padded = (body + block - 1) / block * block;
  if (kIsakmpHeaderLen + padded > room)
    return ERR_IKE_BUFFER_TOO_SMALL;
  *total = kIsakmpHeaderLen + padded;
  wr32(h + 24, *total);
  int32_t s = sa->cipherSuite->process(sa->encKey, sa->encKeyLen, o.iv, h + kIsakmpHeaderLen, padded, 1);
  if (s < 0)
    return s;
  if (lasting) {
    if (x) {
      std::memcpy(x->iv, o.iv, block);
      std::memcpy(x->lastIv, sentIv, block);
    } else {
      std::memcpy(sa->phase1Iv, o.iv, block);
      std::memcpy(sa->phase1SendIv, sentIv, block);
    }
  }
  IKE_countBytes(sa, *total);
  return 0;
}

// Sends the message at h (nOut bytes with the non-ESP marker in buf before it when on port
// 4500): in fragments when the peer takes them and the message needs them, else whole.
int32_t send(ikeSa *sa, uint8_t *buf, uint8_t *h, uint32_t nOut) {
  const ikeSettings *set = IKE_ikeSettings();
  bool natt = (sa->natFlags & IKE_NAT_PORT_4500) != 0;
  IKE_trace("IKE_xchgOut: %u bytes to port %u%s at %u", nOut, sa->peerPort, natt ? " (natt)" : "",
            IKE_nowMs32());
  if (!set->funcPtrIkeXchgSend)
    return ERR_IKE_NO_CALLBACK;
  ikeFragPlan plan;
  bool whole = sa->fragWhole != 0;
  const uint32_t fragSize = IKE_fragSizeFor(sa, set->fragmentSize);
  if (sa->fragAllowed && sa->fragOwn && IKE_fragPlan(fragSize, nOut, natt, &plan) &&
      (!whole || IKE_fragPlan(fragSize, nOut + kIsakmpHeaderLen, natt, &plan))) {
    // Toward a peer that cuts whole messages, the header travels in the fragments as well.
    const uint8_t *data = whole ? h : h + kIsakmpHeaderLen;
    for (uint32_t i = 0; i < plan.count; ++i) {
      bool last = i + 1 == plan.count;
      uint32_t chunk = last ? plan.lastChunk : plan.chunk;
      ikeMsgContext fctx = IKE_msgContext(sa);
      int32_t s = IKE_fragCreate(&fctx, static_cast<uint8_t>(i + 1), h, data + i * plan.chunk, chunk,
                                 last, chunk + kIkeFragHeaderLen);
      if (s < 0)
        return s;
      if (whole)
        fctx.buf[(natt ? 4 : 0) + kIsakmpHeaderLen] = 0;
      set->funcPtrIkeXchgSend(&sa->peerAddr, sa->peerPort, fctx.buf, fctx.msgLen, sa->serverInst, natt ? 1 : 0);
      std::free(fctx.buf);
    }
  } else {
    set->funcPtrIkeXchgSend(&sa->peerAddr, sa->peerPort, natt ? buf : h, nOut, sa->serverInst, natt ? 1 : 0);
  }
  return 0;
}

// Writes, seals and sends the message of `state` into buf (size bytes, the first 4 for the
// non-ESP marker).
int32_t writeAndSend(ikeMsgContext *ctx, IkeV1State state, const ikeStateInfo *info, bool lasting, uint8_t *buf,
                     uint32_t size) {
  ikeSa *sa = ctx->sa;
  if (size - 4 < kIsakmpHeaderLen)
    return ERR_IKE_BUFFER_TOO_SMALL;
  uint8_t *h = buf + 4;
  std::memcpy(h, sa->icky, 8);
  std::memcpy(h + 8, sa->rcky, 8);
  h[17] = ISAKMP_VERSION_1;
  OutHeader o;
  int32_t s = headerFor(ctx, state, o);
  if (s < 0)
    return s;
  h[18] = o.xtype;
  h[19] = o.encrypt ? ISAKMP_FLAG_ENC : 0;
  wr32(h + 20, o.msgId);
  ikeMsgContext out = *ctx;
  out.header = h;
  out.link = h + 16;
  out.cursor = h + kIsakmpHeaderLen;
  out.remaining = size - 4 - kIsakmpHeaderLen;
  out.length = kIsakmpHeaderLen;
  out.buf = buf;
  out.bufSize = size;
  s = info->out(&out);
  if (s < 0)
    return s;
  uint32_t total = static_cast<uint32_t>(out.cursor - h);
  if (total < kIsakmpHeaderLen || total > size - 4)
    return ERR_IKE_BUFFER_TOO_SMALL;
  if (o.encrypt) {
    if ((s = seal(sa, ctx->xchg, lasting, h, size - 4, o, &total)) < 0)
      return s;
  } else {
    wr32(h + 24, total);
  }
  // A responder's inbound half goes in before its message 2 leaves: the gateway may send on the
  // new child as soon as it has our message 2, before its HASH(3) reaches us.
  ikeXchg *x = ctx->xchg;
  if (state == IKE_STATE_QUICK_R1 && x && !(x->child.flags & IPSEC_SA_INBOUND_IN)) {
    if ((s = IKE_addIPsecKeys(ctx, IKE_KEYS_INBOUND)) < 0)
      return s;
    x->child.flags |= IPSEC_SA_INBOUND_IN;
  }
  bool natt = (sa->natFlags & IKE_NAT_PORT_4500) != 0;
  return send(sa, buf, h, total + (natt ? 4 : 0));
}

}  // namespace

int32_t IKE_xchgOut(ikeMsgContext *ctx) {
  if (!ctx || !ctx->sa)
    return ERR_BAD_ARGUMENT;
  ikeSa *sa = ctx->sa;
  ikeXchg *x = ctx->xchg;
  IkeV1State state = ctx->info ? IKE_STATE_INFO : ctx->raw ? IKE_STATE_RAW : x ? x->state : sa->state;
  if (state >= kIkeStateCount)
    return ERR_IKE_BAD_ARG;
  if (state == IKE_STATE_RAW && !ctx->raw)
    return ERR_IKE_BAD_ARG;  // an exchange stepped back past its first state has no message
  bool lasting = state != IKE_STATE_INFO && state != IKE_STATE_RAW;
  const ikeStateInfo *info = m_StateInfo[state];
  if (info && info->out) {
    uint32_t size = IKE_ikeSettings()->maxMessageSize + 4;
    uint8_t *buf = static_cast<uint8_t *>(std::calloc(1, size));
    int32_t s = buf ? writeAndSend(ctx, state, info, lasting, buf, size) : ERR_MEM_ALLOC_FAIL;
    std::free(buf);
    if (s < 0) {
      // A message that cannot go ends its exchange, or the negotiation.
      if (lasting) {
        if (x)
          IKE_delXchg(x, sa, s);
        else
          IKE_delSa(sa, 0, s);
      }
      return s;
    }
  }
  if (lasting) {
    uint64_t now = IKE_nowMs();
    if (x) {
      x->lastSentMs = now;
      x->state = IKE_v1StateAfterSend(x->state);
      if (IKE_v1IsQuickState(x->state))
        x->child.state = x->state;
    } else {
      sa->lastActivityMs = now;
      sa->state = IKE_v1StateAfterSend(sa->state);
    }
  }
  return 0;
}

int32_t IKE_sendInfo(ikeSa *sa, ikeInfoRecord *info) {
  ikeMsgContext ctx = IKE_msgContext(sa);
  ctx.info = info;
  return IKE_xchgOut(&ctx);
}

int32_t IKE_sendChildDelete(ikeSa *sa, uint8_t protocol, uint32_t spi) {
  ikeInfoRecord rec;
  std::memset(&rec, 0, sizeof rec);
  rec.deleteProto = protocol;
  rec.deleteSpiLen = 4;
  rec.deleteCount = 1;
  ike_bytes::wr32(rec.deleteSpis[0], spi);
  return IKE_sendInfo(sa, &rec);
}
