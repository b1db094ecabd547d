// The exchange handlers of the state table: Main Mode and Quick Mode (both roles),
// informational messages and the raw message.
#include <algorithm>
#include <initializer_list>
#include <span>

#include "ike/v1/ikev1_int.h"

void IKEv1_setSpiDelete(ikeSpiDeleteFn fn) { IKE_setSpiDelete(fn); }

namespace ikev1 {

namespace {
bool encrypted(const ikeMsgContext *ctx) { return (ctx->header[19] & ISAKMP_FLAG_ENC) != 0; }

// Skips one payload the exchange does not care about.
int32_t skip(ikeMsgContext *ctx) { return InGen(ctx, nullptr, nullptr); }

// Reads the payloads of the given kinds (VID, CR, CERT, N, D) for as long as one of them comes
// next, in any order; stops at the first payload of another kind. An earlier failure `s` is
// passed on untouched.
int32_t inOptional(ikeMsgContext *ctx, int32_t s, std::span<const uint8_t> kinds) {
  while (s >= 0) {
    const uint8_t np = ctx->nextPayload;
    if (std::find(kinds.begin(), kinds.end(), np) == kinds.end())
      break;
    switch (np) {
    case NP_VID: s = InVid(ctx); break;
    case NP_CR: s = InCR(ctx); break;
    case NP_CERT: s = InCert(ctx); break;
    case NP_N: s = InNotify(ctx); break;
    case NP_D: s = InDelete(ctx); break;
    default: return ERR_IKE_BAD_ARG;
    }
  }
  return s;
}
int32_t inOptional(ikeMsgContext *ctx, int32_t s, std::initializer_list<uint8_t> kinds) {
  return inOptional(ctx, s, std::span<const uint8_t>(kinds.begin(), kinds.size()));
}
}  // namespace

// ---- Main Mode --------------------------------------------------------------------------------
//
// Written by concern, once for both roles: the offer (messages 1 and 2), the key exchange (3 and
// 4), the identities and their authentication (5 and 6). The handlers of the state table name
// the message and call the concern.

namespace {
bool initiator(const ikeMsgContext *ctx) { return (ctx->sa->flags & IKE_SA_FLAG_INITIATOR) != 0; }

// Messages 1 and 2: the SA payload (our offer, or the one transform we chose from the
// initiator's), then our vendor IDs.
int32_t outOffer(ikeMsgContext *ctx) {
  int32_t s = OutSa(ctx);
  return s >= 0 ? OutVid(ctx) : s;
}

// The peer's SA payload, with the vendor IDs and certificate requests around it.
int32_t inOffer(ikeMsgContext *ctx) { return inOptional(ctx, InSa(ctx), {NP_VID, NP_CR}); }

// Messages 3 and 4: KE and nonce; NAT detection (a responder's only once the initiator's came)
// and the certificate request, which the initiator puts before its NAT detection.
int32_t outKeyExchange(ikeMsgContext *ctx) {
  const ikeSa *sa = ctx->sa;
  const bool init = initiator(ctx);
  int32_t s = OutKe(ctx);
  if (s >= 0)
    s = OutNonce(ctx);
  if (s >= 0 && init)
    s = OutCR(ctx);
  if (s >= 0 && (init || (sa->natFlags & IKE_NAT_D_RECEIVED)))
    s = OutNatD(ctx);
  if (s >= 0 && !init)
    s = OutCR(ctx);
  return s;
}

// The peer's KE, nonce and NAT detection, vendor IDs and certificate requests between them;
// then the keys.
int32_t inKeyExchange(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  if (ctx->nextPayload != NP_KE)
    return ERR_IKE_BAD_KE;
  int32_t s = inOptional(ctx, InKe(ctx), {NP_VID, NP_CR});
  if (s < 0)
    return s;
  if (ctx->nextPayload != NP_NONCE)
    return ERR_IKE_NO_NONCE;
  s = inOptional(ctx, InNonce(ctx), {NP_VID, NP_CR});
  uint8_t nd = natDType(sa);
  if (s >= 0 && nd && ctx->nextPayload == nd)
    s = InNatD(ctx);
  s = inOptional(ctx, s, {NP_VID, NP_CR});
  if (s < 0)
    return s;
  return DoKe(ctx);
}

// HASH for a preshared key, CERT and SIG for a signature method (messages 5 and 6).
int32_t outAuthPayload(ikeMsgContext *ctx) {
  switch (baseAuthMethod(ctx->sa->p1Attrs[3])) {
  case 1:
    return OutHash(ctx);
  case 3: case 8: case 9: case 10: case 11: {
    int32_t s = OutCert(ctx);
    return s >= 0 ? OutSig(ctx) : s;
  }
  default:
    return ERR_IKE_BAD_ARG;
  }
}

// The peer's HASH or SIG, whichever the negotiated method asks for.
int32_t inAuthPayload(ikeMsgContext *ctx) {
  switch (baseAuthMethod(ctx->sa->p1Attrs[3])) {
  case 1:
    return ctx->nextPayload == NP_HASH ? InHash(ctx) : ERR_IKE_BAD_HASH;
  case 3: case 8: case 9: case 10: case 11:
    return ctx->nextPayload == NP_SIG ? InSig(ctx) : ERR_IKE_BAD_SIGNATURE;
  default:
    return ERR_IKE_BAD_ARG;
  }
}

// Messages 5 and 6: our ID and its authentication. The initiator tells INITIAL-CONTACT (the
// notify after its ID when asked to; the protected one unless this Main Mode replaces one of our
// SAs, which must not make the gateway drop the others); the responder its RESPONDER-LIFETIME.
int32_t outIdentity(ikeMsgContext *ctx) {
  const ikeSa *sa = ctx->sa;
  const bool init = initiator(ctx);
  int32_t s = OutId(ctx);
  if (s >= 0 && init && (sa->flags & IKE_SA_FLAG_SEND_INITIAL_CONTACT))
    s = DoOutNotify(ctx, N_INITIAL_CONTACT);
  if (s < 0)
    return s;
  s = outAuthPayload(ctx);
  if (s >= 0 && init && !(sa->flags & IKE_SA_FLAG_REKEYING))
    s = OutInfoInitialContact(ctx);
  if (s >= 0 && !init)
    s = OutInfoRespLife1(ctx);
  return s;
}

// The peer's ID and its HASH or SIG, encrypted, with certificates, notifications and deletes
// around them (the initiator's message 5 may carry certificate requests there too). A responder
// whose peer or self is behind a NAT needs the initiator on port 4500 by now.
int32_t inIdentity(ikeMsgContext *ctx) {
  static constexpr uint8_t kAroundI[] = {NP_CERT, NP_N, NP_D};
  static constexpr uint8_t kAfterI[] = {NP_N, NP_D};
  static constexpr uint8_t kAroundR[] = {NP_CERT, NP_CR, NP_N, NP_D};
  ikeSa *sa = ctx->sa;
  const bool init = initiator(ctx);
  if (!encrypted(ctx))
    return ERR_IKE_ENCRYPTION_FLAG;
  if (!init && (sa->natFlags & (IKE_NAT_LOCAL_BEHIND | IKE_NAT_PEER_BEHIND)) && !(sa->natFlags & IKE_NAT_PORT_4500))
    return ERR_IKE_BAD_PORT;
  const std::span<const uint8_t> around = init ? std::span<const uint8_t>(kAroundI) : kAroundR;
  const std::span<const uint8_t> after = init ? std::span<const uint8_t>(kAfterI) : kAroundR;
  int32_t s = inOptional(ctx, 0, around);
  if (s < 0)
    return s;
  if (ctx->nextPayload != NP_ID)
    return ERR_IKE_BAD_ID;
  s = inOptional(ctx, InId(ctx), around);
  if (s < 0)
    return s;
  s = inOptional(ctx, inAuthPayload(ctx), after);
  if (s < 0)
    return s;
  if (ctx->nextPayload == NP_ID)
    return ERR_IKE_BAD_ID;
  sa->flags |= IKE_SA_FLAG_CONFIRMED;
  return 0;
}
}  // namespace

int32_t mainI1_out(ikeMsgContext *ctx) {
  IKE_trace("  Main Initiator 1 -->");
  ctx->sa->flags |= IKE_SA_FLAG_INITIATOR;
  return outOffer(ctx);
}

int32_t mainI2_in(ikeMsgContext *ctx) {
  IKE_trace("  Main Initiator 2 <--");
  const ikeSettings *set = IKE_ikeSettings();
  if (set->funcPtrCancelFallback)
    set->funcPtrCancelFallback();
  int32_t s = inOffer(ctx);
  if (s < 0)
    return s;
  std::memcpy(ctx->sa->rcky, ctx->header + 8, 8);
  return 0;
}

int32_t mainI2_out(ikeMsgContext *ctx) {
  IKE_trace("  Main Initiator 2 -->");
  return outKeyExchange(ctx);
}

int32_t mainI3_in(ikeMsgContext *ctx) {
  IKE_trace("  Main Initiator 3 <--");
  return inKeyExchange(ctx);
}

int32_t mainI3_out(ikeMsgContext *ctx) {
  IKE_trace("  Main Initiator 3 -->");
  return outIdentity(ctx);
}

int32_t mainI4_in(ikeMsgContext *ctx) {
  IKE_trace("  Main Initiator 4 <--");
  return inIdentity(ctx);
}

// ---- Main Mode, responder (the gateway starts phase 1 toward us) ------------------------------

int32_t mainR1_in(ikeMsgContext *ctx) {
  IKE_trace("  --> Main Responder 1");
  return inOffer(ctx);
}

int32_t mainR1_out(ikeMsgContext *ctx) {
  IKE_trace("  <-- Main Responder 1");
  return outOffer(ctx);
}

int32_t mainR2_in(ikeMsgContext *ctx) {
  IKE_trace("  --> Main Responder 2");
  return inKeyExchange(ctx);
}

int32_t mainR2_out(ikeMsgContext *ctx) {
  IKE_trace("  <-- Main Responder 2");
  return outKeyExchange(ctx);
}

int32_t mainR3_in(ikeMsgContext *ctx) {
  IKE_trace("  --> Main Responder 3");
  return inIdentity(ctx);
}

int32_t mainR3_out(ikeMsgContext *ctx) {
  IKE_trace("  <-- Main Responder 3");
  return outIdentity(ctx);
}

// ---- Quick Mode --------------------------------------------------------------------------------

namespace {
// Quick Mode message 1 or 2 after its hash: the SA payload, which must come first, then nonce,
// KE, NAT-OA, notifies and deletes in any order, anything else passed over; then the checks and
// the keys. With `readIds` the one ID pair is read where it stands and must be there (the
// gateway's answer); without it the ID payloads, read before the offer was judged, are passed
// over.
int32_t inQuickSaAndRest(ikeMsgContext *ctx, bool readIds) {
  if (ctx->nextPayload != NP_SA)
    return ERR_IKE_NO_SA;
  if (int32_t s = InSa(ctx); s < 0)
    return s;
  ikeSa *sa = ctx->sa;
  ipsecSa *c = &ctx->xchg->child;
  uint8_t oa = natOaType(sa);
  bool ids = false;
  int32_t s = 0;
  while (s >= 0 && ctx->nextPayload != NP_NONE) {
    uint8_t np = ctx->nextPayload;
    if (np == NP_NONCE)
      s = InNonce(ctx);
    else if (np == NP_KE)
      s = InKe(ctx);
    else if (np == NP_ID && readIds) {
      if (ids)
        return ERR_IKE_BAD_TS;
      s = InId2(ctx);
      ids = true;
    } else if (np == oa)
      s = InNatOa(ctx);
    else if (np == NP_N)
      s = InNotify(ctx);
    else if (np == NP_D)
      s = InDelete(ctx);
    else
      s = skip(ctx);
  }
  if (s < 0)
    return s;
  if (!(ctx->flags & CF_NONCE))
    return ERR_IKE_NO_NONCE;
  if (c->pfsGroup && !(ctx->flags & CF_KE))
    return ERR_IKE_BAD_KE;
  if (readIds && !ids)
    return ERR_IKE_BAD_TS;
  if (NeedNatOa(sa, c) && !(ctx->flags & CF_NATOA))
    IKE_trace("%d", ERR_IKE_PAYLOAD_ORDER);
  return DoKe2(ctx);
}
}  // namespace

int32_t quickI1_out(ikeMsgContext *ctx) {
  IKE_trace("  Quick Initiator 1 -->");
  ikeSa *sa = ctx->sa;
  ipsecSa *c = &ctx->xchg->child;
  return OutHashed(ctx, [&] {
    int32_t s = OutSa(ctx);
    if (s >= 0)
      s = OutNonce(ctx);
    if (s >= 0)
      s = OutKe(ctx);
    if (s >= 0)
      s = OutId2(ctx);
    if (s >= 0 && NeedNatOa(sa, c))
      s = OutNatOa(ctx);
    return s;
  });
}

int32_t quickI2_in(ikeMsgContext *ctx) {
  IKE_trace("  Quick Initiator 2 <--");
  int32_t s = InHash12(ctx);
  if (s < 0)
    return s;
  return inQuickSaAndRest(ctx, true);
}

int32_t quickI2_out(ikeMsgContext *ctx) {
  IKE_trace("  Quick Initiator 2 -->");
  int32_t s = OutHash3(ctx);
  if (s < 0)
    return s;
  ikeXchg *x = ctx->xchg;
  // Without a commit request the exchange ends now: skip the wait for CONNECTED.
  if (!(x->child.flags & IPSEC_SA_COMMIT))
    x->state = IKE_STATE_QUICK_I2C;
  return 0;
}

namespace {
// The peer's last message of a Quick Mode, either role: its hash (`hashed`, the status of its
// check), then notifications and deletes; the child is done.
int32_t inQuickDone(ikeMsgContext *ctx, int32_t hashed) {
  int32_t s = inOptional(ctx, hashed, {NP_N, NP_D});
  if (s < 0)
    return s;
  ctx->xchg->child.flags |= IPSEC_SA_DONE;
  return 0;
}
}  // namespace

int32_t quickI2c_in(ikeMsgContext *ctx) {
  IKE_trace("  Quick Initiator 2c <--");
  return inQuickDone(ctx, InHash12(ctx));
}

// ---- Quick Mode responder (the gateway starts or rekeys a child SA) --------------------------

namespace {
// Reads the ID pair wherever it sits in the message, so the offer is judged with it.
int32_t DoId2(ikeMsgContext *ctx) {
  ikeMsgContext scan = *ctx;
  int32_t s = 0;
  int pairs = 0;
  while (s >= 0 && scan.nextPayload != NP_NONE) {
    if (scan.nextPayload == NP_ID) {
      if (pairs++ == 0)
        s = InId2(&scan);
      else
        s = skip(&scan);
    } else {
      s = skip(&scan);
    }
  }
  if (s < 0)
    return s;
  ipsecSa *c = &ctx->xchg->child;
  if (!pairs) {
    // No identities: the two IKE peers are the selectors.
    c->selStart[0] = c->selEnd[0] = ctx->sa->peerAddr;
    c->selStart[1] = c->selEnd[1] = ctx->sa->hostAddr;
  }
  return 0;
}
}  // namespace

int32_t quickR1_in(ikeMsgContext *ctx) {
  IKE_trace("  --> Quick Responder 1");
  int32_t s = InHash12(ctx);
  if (s < 0)
    return s;
  s = DoId2(ctx);
  if (s < 0)
    return s;
  return inQuickSaAndRest(ctx, false);
}

int32_t quickR1_out(ikeMsgContext *ctx) {
  IKE_trace("  <-- Quick Responder 1");
  ikeSa *sa = ctx->sa;
  ipsecSa *c = &ctx->xchg->child;
  return OutHashed(ctx, [&] {
    int32_t s = OutSa(ctx);
    if (s >= 0)
      s = OutNonce(ctx);
    Phase2 *k2 = p2(sa, ctx->xchg);
    if (!k2)
      return static_cast<int32_t>(ERR_IKE_BAD_ARG);
    if (s >= 0 && c->pfsGroup) {
      KeyExchange &kx = k2->kx;
      s = OutGen(ctx, NP_KE, static_cast<uint32_t>(kx.own.size()), kx.own.data());
    }
    Phase2 &k = *k2;
    if (s >= 0 && !k.idci.empty()) {
      s = OutGen(ctx, NP_ID, static_cast<uint32_t>(k.idci.size()), k.idci.data());
      if (s >= 0)
        s = OutGen(ctx, NP_ID, static_cast<uint32_t>(k.idcr.size()), k.idcr.data());
    }
    if (s >= 0 && NeedNatOa(sa, c))
      s = OutNatOa(ctx);
    if (s >= 0)
      s = OutInfoRespLife(ctx);
    return s;
  });
}

int32_t quickR2_in(ikeMsgContext *ctx) {
  IKE_trace("  --> Quick Responder 2");
  return inQuickDone(ctx, InHash3(ctx));
}

int32_t raw_out(ikeMsgContext *ctx) {
  IKE_trace("  Raw -->");
  const ikeRawRecord *r = ctx->raw;
  if (!r)
    return ERR_IKE_BAD_ARG;
  bool enc = (ctx->sa->flags & IKE_SA_FLAG_KEYS_READY) != 0;
  return OutHashed(
      ctx,
      [ctx, r]() -> int32_t {
        if (ctx->remaining < r->len)
          return ERR_IKE_BUFFER_TOO_SMALL;
        if (ctx->link)
          *ctx->link = r->firstPayload;
        std::memcpy(ctx->cursor, r->data, r->len);
        ctx->cursor += r->len;
        ctx->remaining -= r->len;
        ctx->length += r->len;
        return 0;
      },
      enc);
}

// ---- Informational -----------------------------------------------------------------------------

int32_t info_out(ikeMsgContext *ctx) {
  IKE_trace("  N/D -->");
  bool enc = (ctx->sa->flags & IKE_SA_FLAG_KEYS_READY) != 0;
  return OutHashed(ctx, [ctx] { return OutInfo(ctx); }, enc);
}

namespace {
// The gateway refused what we sent to authenticate: the negotiation ends now with that reason
// instead of running into the time-out (and the TCP 443 fallback).
int32_t refusedAuthentication(ikeSa *sa, const char *why) {
  // After Main Mode, while XAuth runs, the refusal is the XAuth one.
  int32_t reason =
      isPhase1Done(sa) && (sa->flags & IKE_SA_FLAG_XAUTH_PENDING) ? ERR_IKE_XAUTH_FAILED : ERR_IKE_AUTH_REFUSED;
  IKE_trace("   %s: authentication refused (%d)", why, reason);
  if (sa->merror == 0)
    sa->merror = reason;
  IKE_delSa(sa, 0, reason);
  return reason;
}

// The gateway accepted none of our proposals: no resend can change its mind, so the
// negotiation (or the Quick Mode it names) ends now with that reason.
int32_t noProposalChosen(ikeMsgContext *ctx, bool authed, uint8_t proto, const uint8_t *spi, uint8_t spiLen) {
  ikeSa *sa = ctx->sa;
  if (!IKE_isEstablished(sa)) {
    // In the clear only before our keys exist (the answer to message 1 or 3).
    if (!(sa->flags & IKE_SA_FLAG_INITIATOR) || (!authed && (sa->flags & IKE_SA_FLAG_KEYS_READY)))
      return 0;
    IKE_trace("   NO-PROPOSAL-CHOSEN: the gateway accepted none of our proposals (%d)", ERR_IKE_NO_PROPOSAL_CHOSEN);
    if (sa->merror == 0)
      sa->merror = ERR_IKE_NO_PROPOSAL_CHOSEN;
    IKE_delSa(sa, 0, ERR_IKE_NO_PROPOSAL_CHOSEN);
    return ERR_IKE_NO_PROPOSAL_CHOSEN;
  }
  if (!authed || (proto != 2 && proto != 3))
    return 0;
  for (auto &x : sa->xchg) {
    if (!(x.flags & IKE_XCHG_USED) || (x.flags & IKE_XCHG_DELETED) || !(x.child.flags & IPSEC_SA_INITIATOR) ||
        x.state != IKE_STATE_QUICK_I2)
      continue;
    // Gateways name the refused offer by our SPI, or by none (zero): then it is what we wait on.
    bool named = spiLen != 4 || rd32(spi) == 0;
    for (uint8_t i = 0; i < x.child.numProtos && i < 2 && !named; ++i)
      named = x.child.protos[i].spiI == rd32(spi);
    if (!named)
      continue;
    IKE_trace("   NO-PROPOSAL-CHOSEN: the gateway accepted none of our Quick Mode proposals");
    IKE_delXchg(&x, sa, ERR_IKE_NO_PROPOSAL_CHOSEN);
  }
  return 0;
}
}  // namespace

int32_t info_in(ikeMsgContext *ctx) {
  IKE_trace("  --> N/D");
  int32_t s = 0;
  ikeSa *sa = ctx->sa;
  if ((sa->flags & IKE_SA_FLAG_KEYS_READY) && encrypted(ctx)) {
    s = InHash12(ctx);
    // Our Main Mode message 5 is out and the gateway answers with a protected notification we
    // cannot read: its keys differ from ours, which with the same exchange means the other
    // preshared key. (A gateway that could read message 5 answers with message 6.)
    if (s < 0 && (sa->flags & IKE_SA_FLAG_INITIATOR) && sa->state == IKE_STATE_MAIN_I4 && !IKE_isEstablished(sa))
      return refusedAuthentication(sa, "protected notification not readable while waiting for message 6");
  }
  while (s >= 0 && ctx->nextPayload != NP_NONE) {
    if (ctx->nextPayload == NP_N)
      s = InNotify(ctx);
    else if (ctx->nextPayload == NP_D)
      s = InDelete(ctx);
    else
      return ERR_IKE_PAYLOAD_ORDER;
  }
  return s;
}

int32_t DoOutNotify(ikeMsgContext *ctx, uint16_t type) {
  uint8_t b[8] = {0, 0, 0, 1, 1, 0, 0, 0};
  wr16(b + 6, type);
  return OutGen(ctx, NP_N, 8, b);
}

int32_t OutInfoInitialContact(ikeMsgContext *ctx) {
  uint8_t b[24] = {0, 0, 0, 1, 1, 16, 0, 0};
  wr16(b + 6, N_INITIAL_CONTACT);
  std::memcpy(b + 8, ctx->sa->icky, 8);
  std::memcpy(b + 16, ctx->sa->rcky, 8);
  return OutGen(ctx, NP_N, 24, b);
}

int32_t OutInfo(ikeMsgContext *ctx) {
  const ikeInfoRecord *r = ctx->info;
  ikeSa *sa = ctx->sa;
  if (!r)
    return ERR_IKE_BAD_ARG;
  int32_t s = 0;
  if (r->notifyType) {
    uint8_t spiLen = r->notifySpiLen > 16 ? 16 : r->notifySpiLen;
    uint32_t n = 8u + spiLen + r->notifyDataLen;
    uint8_t *b = nullptr;
    s = OutGen(ctx, NP_N, n, nullptr, &b);
    if (s < 0)
      return s;
    wr32(b, 1);
    b[4] = r->notifyProto;
    b[5] = spiLen;
    wr16(b + 6, r->notifyType);
    bool anySpi = false;
    for (uint8_t i = 0; i < spiLen; ++i)
      anySpi = anySpi || r->notifySpi[i];
    if (anySpi || spiLen == 4) {
      std::memcpy(b + 8, r->notifySpi, spiLen);
    } else {
      uint8_t ck[16];
      std::memcpy(ck, sa->icky, 8);
      std::memcpy(ck + 8, sa->rcky, 8);
      std::memcpy(b + 8, ck, spiLen);
    }
    if (r->notifyDataLen)
      std::memcpy(b + 8 + spiLen, r->notifyData, r->notifyDataLen);
    IKE_trace("   Notify: %s (%u)", notifyName(r->notifyType), r->notifyProto);
  }
  if (r->deleteProto) {
    uint8_t spiLen = r->deleteProto == 1 ? 16 : 4;
    uint16_t count = r->deleteCount ? r->deleteCount : 1;
    if (count > 2)
      count = 2;
    uint8_t *b = nullptr;
    s = OutGen(ctx, NP_D, 8u + spiLen * count, nullptr, &b);
    if (s < 0)
      return s;
    wr32(b, 1);
    b[4] = r->deleteProto;
    b[5] = spiLen;
    wr16(b + 6, count);
    for (uint16_t i = 0; i < count; ++i) {
      if (r->deleteProto == 1) {
        std::memcpy(b + 8, sa->icky, 8);
        std::memcpy(b + 16, sa->rcky, 8);
      } else {
        std::memcpy(b + 8 + 4 * i, r->deleteSpis[i], 4);
      }
    }
    IKE_trace("   Deleted: %u %s SA", count, r->deleteProto == 1 ? "ISAKMP" : "IPsec");
  }
  return s;
}

int32_t InNotify(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  uint16_t plen = 0;
  if (int32_t s = payloadLength(ctx, 12, &plen); s < 0)
    return s;
  const uint8_t *b = ctx->cursor + 4;
  uint32_t n = plen - 4u;
  if (b[3] > 1)
    return ERR_IKE_BAD_EXCHANGE;
  uint8_t proto = b[4], spiLen = b[5];
  uint16_t type = rd16(b + 6);
  if (proto == 1 && spiLen > 16)
    IKE_trace("%d", ERR_IKE_BAD_SPI_SIZE);
  else if ((proto == 2 || proto == 3) && spiLen != 4 && spiLen != 16)
    return ERR_IKE_BAD_EXCHANGE;
  else if (proto > 3)
    return ERR_IKE_BAD_PROTOCOL;
  if (8u + spiLen > n)
    return ERR_IKE_BAD_LENGTH;
  const uint8_t *spi = b + 8;
  const uint8_t *data = spi + spiLen;
  uint32_t dataLen = n - 8u - spiLen;
  bool enc = encrypted(ctx);
  bool authed = enc && (ctx->flags & CF_HASH_OK || ctx->sa->state == IKE_STATE_MAIN_I4 ||
                        !isPhase1Done(sa));
  IKE_trace("   Notify: %s (%u)", notifyName(type), proto);
  int32_t s = 0;
  switch (type) {
  case N_CONNECTED:
    ctx->flags |= CF_CONNECTED;
    break;
  case N_RESPONDER_LIFETIME: {
    if (!enc)
      return ERR_IKE_ENCRYPTION_FLAG;
    const uint8_t *p = data;
    uint32_t left = dataLen;
    uint16_t lifeType = 0;
    while (left > 0) {
      uint16_t t, l, v16;
      uint32_t v32;
      s = InAttrBV(p, left, &t, &l, &v16, &v32, nullptr);
      if (s < 0)
        return s;
      if ((proto == 1 && t == 11) || (proto != 1 && t == 1)) {
        lifeType = v16;
      } else if ((proto == 1 && t == 12) || (proto != 1 && t == 2)) {
        if (l != 0 && l != 4)
          return ERR_IKE_BAD_ATTR;
        if (proto == 1 && (sa->flags & IKE_SA_FLAG_INITIATOR)) {
          if (lifeType == 1 && v32 && (sa->lifeSecs == 0 || v32 < sa->lifeSecs))
            sa->lifeSecs = v32 > kIkeLifetimeCapSecs ? kIkeLifetimeCapSecs : v32;
          if (lifeType == 2 && v32 && (sa->lifeKBytes == 0 || v32 < sa->lifeKBytes))
            sa->lifeKBytes = v32;
        } else if (proto != 1 && ctx->xchg && (ctx->xchg->child.flags & IPSEC_SA_INITIATOR) &&
                   spiLen == 4) {
          ipsecSa *c = &ctx->xchg->child;
          for (uint8_t i = 0; i < c->numProtos && i < 2; ++i) {
            ipsecProto &pr = c->protos[i];
            if (pr.spiR != rd32(spi) && pr.spiI != rd32(spi))
              continue;
            if (lifeType == 1 && v32 && (pr.lifeSecs == 0 || v32 < pr.lifeSecs))
              pr.lifeSecs = v32;
            if (lifeType == 2 && v32 && (pr.lifeKBytes == 0 || v32 < pr.lifeKBytes))
              pr.lifeKBytes = v32;
          }
        }
        IKE_trace("%u%s", v32, lifeType == 1 ? "-SECONDS " : "-KILOBYTES ");
      }
    }
    break;
  }
  case N_INITIAL_CONTACT:
    if (!enc)
      return ERR_IKE_ENCRYPTION_FLAG;
    if (!IKE_isEstablished(sa) || (sa->flags & IKE_SA_FLAG_XAUTH_PENDING)) {
      sa->flags |= IKE_SA_FLAG_INITIAL_CONTACT;
    } else if (!(sa->flags & IKE_SA_FLAG_INITIAL_CONTACT)) {
      sa->flags |= IKE_SA_FLAG_INITIAL_CONTACT;
      IKE_initContSa(sa);
    }
    break;
  case N_R_U_THERE:
  case N_R_U_THERE_ACK:
    if (sa->dpdSeq == 0)
      break;
    if (!enc)
      return ERR_IKE_ENCRYPTION_FLAG;
    if (proto != 1 || dataLen != 4)
      return ERR_IKE_BAD_EXCHANGE;
    IKE_trace("    SEQ #%u", rd32(data));
    if (type == N_R_U_THERE) {
      ikeInfoRecord rec;
      std::memset(&rec, 0, sizeof rec);
      rec.notifyType = N_R_U_THERE_ACK;
      rec.notifyProto = 1;
      rec.notifySpiLen = spiLen > 16 ? 16 : spiLen;
      rec.notifyData = data;
      rec.notifyDataLen = 4;
      IKE_sendInfo(sa, &rec);
    }
    break;
  case N_AUTHENTICATION_FAILED:
    // Before the SA is established; protected when our keys exist (then HASH(1) verified or
    // the message came while message 6 was due).
    if (IKE_isEstablished(sa) || (!authed && (sa->flags & IKE_SA_FLAG_KEYS_READY)))
      break;
    s = refusedAuthentication(sa, "AUTHENTICATION-FAILED");
    break;
  case N_NO_PROPOSAL_CHOSEN:
    s = noProposalChosen(ctx, authed, proto, spi, spiLen);
    break;
  case N_TRY_NEW_UDP_PORT:
    IKE_trace("    Received TRY_NEW_UDP_PORT");
    if ((sa->flags & IKE_SA_FLAG_KEYS_READY) && !enc)
      return ERR_IKE_ENCRYPTION_FLAG;
    if (!authed) {
      // Unprotected, so anyone on the path could have sent it: a hint, never an ending.
      break;
    }
    if (sa->merror == 0)
      sa->merror = ERR_IKE_BAD_PORT;
    IKE_status(IKE_STATUS_CAT_IKESA, 0, sa->id, sa, nullptr);
    s = ERR_IKE_BAD_PORT;
    break;
  default:
    break;
  }
  passPayload(ctx, plen);
  return s;
}

int32_t InDelete(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  uint16_t plen = 0;
  if (int32_t s = payloadLength(ctx, 12, &plen); s < 0)
    return s;
  if (!encrypted(ctx))
    return ERR_IKE_ENCRYPTION_FLAG;
  const uint8_t *b = ctx->cursor + 4;
  if (b[3] > 1)
    return ERR_IKE_BAD_EXCHANGE;
  uint8_t proto = b[4], spiLen = b[5];
  uint16_t count = rd16(b + 6);
  uint32_t room = plen - 12u;
  IKE_trace("   Delete: %u %s%s", count, proto == 1 ? "ISAKMP" : "IPsec", count == 1 ? " SA" : " SA's");
  uint8_t np = ctx->cursor[0];
  const uint8_t *spis = b + 8;
  int32_t s = 0;
  if (proto == 1) {
    if (spiLen != 16)
      return ERR_IKE_BAD_EXCHANGE;
    if (static_cast<uint32_t>(count) * 16 > room)
      return ERR_IKE_BAD_LENGTH;
    for (uint16_t i = 0; i < count; ++i) {
      const uint8_t *ck = spis + 16 * i;
      ikeSa *victim = nullptr;
      for (int j = 0; j < kIkeSaSlots; ++j) {
        ikeSa *o = &m_ikeSa[j];
        if ((o->flags & IKE_SA_FLAG_USED) && !(o->flags & IKE_SA_FLAG_DELETED) &&
            std::memcmp(o->icky, ck, 8) == 0 && std::memcmp(o->rcky, ck + 8, 8) == 0 &&
            o->serverInst == sa->serverInst && IKE_addrEqual(&o->peerAddr, &sa->peerAddr) &&
            (o->peerPort == sa->peerPort ||
             !((o->natFlags | sa->natFlags) & IKE_NAT_PEER_BEHIND)))
          victim = o;
      }
      if (victim) {
        IKE_trace("    IKE_delSa(peer) = deleted");
        IKE_delSa(victim, 0, STATUS_IKE_DELETED_BY_PEER);
      } else {
        IKE_trace("    IKE_delSa(peer)=NULL");
      }
    }
  } else if (proto == 2 || proto == 3) {
    if (spiLen != 4)
      return ERR_IKE_BAD_EXCHANGE;
    if (static_cast<uint32_t>(count) * 4 > room)
      return ERR_IKE_BAD_LENGTH;
    for (uint16_t i = 0; i < count; ++i) {
      uint32_t spi = rd32(spis + 4 * i);
      if (ipsecSa *c = IKE_findIPsecSa(sa, proto, spi))
        IKE_delIPsecSa(c, sa);
      uint8_t ipProto = proto == 2 ? 51 : 50;
      uint16_t port = (sa->natFlags & IKE_NAT_PEER_BEHIND) ? sa->peerPort : 0;
      int32_t d = IKE_spiDelete(ipProto, spi, &sa->peerAddr, port);
      IKE_trace("    IPSEC_keyDelete(%s spi=%x) = %d", proto == 2 ? "AH" : "ESP", spi, d);
      // The gateway names one direction of the child; its other one goes with it.
      if (uint32_t other = IKE_takeChildPartner(sa, ipProto, spi)) {
        d = IKE_spiDelete(ipProto, other, &sa->peerAddr, port);
        IKE_trace("    IPSEC_keyDelete(%s spi=%x) = %d (its pair)", proto == 2 ? "AH" : "ESP", other, d);
      }
    }
  } else {
    return ERR_IKE_BAD_EXCHANGE;
  }
  ctx->cursor += plen;
  ctx->remaining -= plen;
  ctx->nextPayload = np;
  return s;
}

}  // namespace ikev1
