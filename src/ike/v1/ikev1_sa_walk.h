// What the SA payload code of both phases shares (ikev1_sa.cpp: phase 1, ikev1_quick_sa.cpp:
// Quick Mode): the checks of an SA payload's head and substructures, and the walkers over a
// proposal's transforms and a transform's attributes.
#pragma once

#include "ike/v1/ikev1_int.h"

namespace ikev1 {

// The DOI and situation of an SA payload: IPsec and identity only, each refusal with its notify.
int32_t checkSaHead(ikeMsgContext *ctx, const uint8_t *body, uint32_t blen);

// The length of the proposal or transform at p, checked against the n bytes that are left.
int32_t substructLen(const uint8_t *p, uint32_t n, uint16_t *len);

// Walks the attributes of one transform (a, n bytes) in order. form(type, len) answers the status
// for an attribute in a form its kind does not take (0 when it may come so); each well-formed one
// goes to visit(type, v16, v32), and the walk ends at the first status below 0 that visit
// answers. A truncated or ill-formed attribute ends it with its status and, with `notify`, with
// UNEQUAL-PAYLOAD-LENGTHS or PAYLOAD-MALFORMED noted as the answer.
template <typename Form, typename Visit>
int32_t walkAttrs(ikeMsgContext *ctx, const uint8_t *a, uint32_t n, bool notify, Form form, Visit visit) {
  while (n > 0) {
    uint16_t type, len, v16;
    uint32_t v32;
    int32_t s = InAttrBV(a, n, &type, &len, &v16, &v32, nullptr);
    if (s < 0) {
      if (notify)
        ctx->notifyBack = s == ERR_IKE_BAD_LENGTH ? N_UNEQUAL_PAYLOAD_LENGTHS : N_PAYLOAD_MALFORMED;
      return s;
    }
    if (int32_t f = form(type, len); f < 0) {
      if (notify)
        ctx->notifyBack = N_PAYLOAD_MALFORMED;
      return f;
    }
    s = visit(type, v16, v32);
    if (s < 0)
      return s;
  }
  return 0;
}

// Walks the `count` transforms of one proposal (t, tn bytes) in the peer's order until `judge`
// takes one. judge(transform, its length) answers 0 (taken: the walk ends with 0), ERR_IKE_NO_PROPOSAL_CHOSEN
// (refused: a responder looks at the next one) or another status for a malformed offer, which a
// responder answers with BAD-PROPOSAL-SYNTAX unless a notify is chosen already. An initiator
// checking the answer stops at the first refusal. ERR_IKE_NO_PROPOSAL_CHOSEN when none is taken.
// `chained`: every transform but the last must announce another one.
template <typename Judge>
int32_t walkTransforms(ikeMsgContext *ctx, const uint8_t *t, uint32_t tn, uint8_t count, bool responder,
                       bool chained, Judge judge) {
  int32_t s = ERR_IKE_NO_PROPOSAL_CHOSEN;
  for (uint8_t i = 0; i < count; ++i) {
    uint16_t tlen = 0;
    s = substructLen(t, tn, &tlen);
    if (s < 0)
      return s;
    if (chained && i + 1 < count && t[0] != NP_T)
      return ERR_IKE_BAD_TRANSFORM;
    IKE_trace("     Transform #%u", t[4]);
    s = judge(t, tlen);
    if (s >= 0)
      return s;
    if (s != ERR_IKE_NO_PROPOSAL_CHOSEN || !responder) {
      if (responder && !ctx->notifyBack)
        ctx->notifyBack = N_BAD_PROPOSAL_SYNTAX;
      return s;
    }
    t += tlen;
    tn -= tlen;
  }
  return s;
}

// The Quick Mode SA payload: our offer or answer, and the peer's.
int32_t outSaQuick(ikeMsgContext *ctx);
int32_t inSaQuick(ikeMsgContext *ctx, const uint8_t *body, uint32_t blen);

}  // namespace ikev1
