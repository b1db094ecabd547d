// SA, proposal and transform payloads: the phase-1 offer and the check of the gateway's
// choice, and the Quick Mode offer and its answer.
#include "ike/core/ike_custom.h"
#include "ike/v1/ikev1_int.h"

namespace ikev1 {

namespace {

struct P1Offer {
  std::vector<uint16_t> methods, groups, hashes;
  struct Cipher {
    const ikeCipherSuite *suite;
    uint16_t keyBytes;
  };
  std::vector<Cipher> ciphers;
};

// The DOI and situation of an SA payload: IPsec and identity only, each refusal with its notify.
int32_t checkSaHead(ikeMsgContext *ctx, const uint8_t *body, uint32_t blen) {
  if (blen < 8)
    return E_FIELD;
  if (body[3] != 1) {
    ctx->notifyBack = N_DOI_NOT_SUPPORTED;
    return E_FIELD;
  }
  if (body[7] != 1) {
    ctx->notifyBack = N_SITUATION_NOT_SUPPORTED;
    return E_FIELD;
  }
  return 0;
}

// The length of the proposal or transform at p, checked against the n bytes that are left.
int32_t substructLen(const uint8_t *p, uint32_t n, uint16_t *len) {
  if (n < 8)
    return E_LEN;
  uint16_t l = rd16(p + 2);
  if (l < 8)
    return E_FIELD;
  if (l > n)
    return E_LEN;
  *len = l;
  return 0;
}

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
        ctx->notifyBack = s == E_LEN ? N_UNEQUAL_PAYLOAD_LENGTHS : N_PAYLOAD_MALFORMED;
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

// Phase 1: the four suite attributes and the key length are basic only (each refused with its
// own status), a life duration basic or of 4 bytes.
int32_t p1Form(uint16_t type, uint16_t len) {
  static const int32_t suite[5] = {0, E_ENCR, E_HASHALG, E_AUTH, E_GROUP};
  if (type >= 1 && type <= 4)
    return len != 0 ? suite[type] : 0;
  if (type == 12)
    return len != 0 && len != 4 ? E_ATTR : 0;
  if (type == 14)
    return len != 0 ? E_KEYLEN : 0;
  return 0;
}

// Quick Mode: life type, group, encapsulation, integrity and key length are basic only, a life
// duration basic or of 4 bytes.
int32_t p2Form(uint16_t type, uint16_t len) {
  const bool basicOnly = type == 1 || type == 3 || type == 4 || type == 5 || type == 6;
  return (basicOnly && len != 0) || (type == 2 && len != 0 && len != 4) ? E_ATTR : 0;
}

// Walks the `count` transforms of one proposal (t, tn bytes) in the peer's order until `judge`
// takes one. judge(transform, its length) answers 0 (taken: the walk ends with 0), E_NO_PROPOSAL
// (refused: a responder looks at the next one) or another status for a malformed offer, which a
// responder answers with BAD-PROPOSAL-SYNTAX unless a notify is chosen already. An initiator
// checking the answer stops at the first refusal. E_NO_PROPOSAL when none is taken.
// `chained`: every transform but the last must announce another one.
template <typename Judge>
int32_t walkTransforms(ikeMsgContext *ctx, const uint8_t *t, uint32_t tn, uint8_t count, bool responder,
                       bool chained, Judge judge) {
  int32_t s = E_NO_PROPOSAL;
  for (uint8_t i = 0; i < count; ++i) {
    uint16_t tlen = 0;
    s = substructLen(t, tn, &tlen);
    if (s < 0)
      return s;
    if (chained && i + 1 < count && t[0] != NP_T)
      return E_TRANSFORM;
    IKE_trace("     Transform #%u", t[4]);
    s = judge(t, tlen);
    if (s >= 0)
      return s;
    if (s != E_NO_PROPOSAL || !responder) {
      if (responder && !ctx->notifyBack)
        ctx->notifyBack = N_BAD_PROPOSAL_SYNTAX;
      return s;
    }
    t += tlen;
    tn -= tlen;
  }
  return s;
}

bool methodUsableAsInitiator(const ikeAuthMtd *m) {
  return m->sw[0] != 0;
}

uint16_t xauthForm(uint16_t method) {
  const ikeSettings *s = IKE_ikeSettings();
  if (s->xauthMode < 4 || s->xauthRole == 0)
    return method;
  return static_cast<uint16_t>((s->xauthRole == 1 ? 65001 : 65002) + 2 * (method - 1));
}

void buildOffer(ikeSa *sa, P1Offer &o) {
  for (int i = 0; const ikeAuthMtd *m = IKE_getAuthMtd(i); ++i)
    if (methodUsableAsInitiator(m))
      o.methods.push_back(xauthForm(m->v1Method));
  if (sa->dhGroup) {
    o.groups.push_back(sa->dhGroup);
  } else if (sa->numGroups > 0) {
    for (int i = 0; i < sa->numGroups; ++i)
      o.groups.push_back(sa->groups[i]);
  } else {
    for (int i = 0; const ikeDhGroup *g = IKE_getDhGroup(i); ++i) {
      if (g->group == 0 || !IKE_groupUsable(g->group, 1, 1))
        continue;
      uint16_t h = IKE_customHooks().getTranform(1, 1, 4, 0, nullptr);
      if (h == 0 || h == g->group)
        o.groups.push_back(g->group);
    }
  }
  for (int i = 0; const ikeHashSuite *h = IKE_getHashSuite(i); ++i) {
    if (h->v1Hash == 0xFFFF || h->sw[IKE_SW_V1_I] || !h->digest)
      continue;
    uint16_t r = IKE_customHooks().getTranform(1, 1, 2, 0, nullptr);
    if (r == 0 || r == h->v1Hash)
      o.hashes.push_back(h->v1Hash);
  }
  for (int i = 0; const ikeCipherSuite *c = IKE_getCipherSuite(i); ++i) {
    if (c->sw[IKE_SW_V1_I])
      continue;
    uint16_t kb = static_cast<uint16_t>(c->keyMin);
    if (IKE_customHooks().getTranform(1, 1, 1, 0, &kb) != c->v1Encr)
      continue;
    o.ciphers.push_back({c, kb});
  }
}

int32_t writeP1Transform(ikeMsgContext *ctx, uint8_t num, uint16_t method, uint16_t group,
                         uint16_t hash, const ikeCipherSuite *c, uint16_t keyBytes,
                         bool withKeyLen) {
  uint8_t *hdr = ctx->cursor;
  if (ctx->remaining < 8)
    return E_NOROOM;
  hdr[0] = 0;
  hdr[1] = 0;
  hdr[4] = num;
  hdr[5] = 1;  // KEY_IKE
  hdr[6] = hdr[7] = 0;
  ctx->cursor += 8;
  ctx->remaining -= 8;
  int32_t s = OutAttrB(ctx, 3, method);
  if (s >= 0) s = OutAttrB(ctx, 4, group);
  if (s >= 0) s = OutAttrB(ctx, 2, hash);
  if (s >= 0) s = OutAttrB(ctx, 1, c->v1Encr);
  ikeSa *sa = ctx->sa;
  if (s >= 0 && sa->lifeSecs) s = OutAttrLife(ctx, 11, 1, 12, sa->lifeSecs);
  if (s >= 0 && sa->lifeKBytes) s = OutAttrLife(ctx, 11, 2, 12, sa->lifeKBytes);
  if (s >= 0 && withKeyLen) s = OutAttrB(ctx, 14, static_cast<uint16_t>(keyBytes * 8));
  if (s < 0)
    return s;
  wr16(hdr + 2, static_cast<uint16_t>(ctx->cursor - hdr));
  return 0;
}

int32_t outSaPhase1Responder(ikeMsgContext *ctx);

int32_t outSaPhase1(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  if (!(sa->flags & IKE_SA_FLAG_INITIATOR))
    return outSaPhase1Responder(ctx);
  Phase1 *k1 = p1(sa);
  if (!k1)
    return E_INTERNAL;
  Phase1 &k = *k1;
  if (!k.saib.empty()) {
    // A retransmission carries the very same offer the hashes were computed over.
    return OutGen(ctx, NP_SA, static_cast<uint32_t>(k.saib.size()), k.saib.data());
  }
  P1Offer o;
  buildOffer(sa, o);
  if (o.methods.empty()) { IKE_trace("AUTH: none"); return E_AUTH; }
  if (o.groups.empty()) { IKE_trace("GROUP: none"); return E_GROUP; }
  if (o.hashes.empty()) { IKE_trace("HASH: none"); return E_HASHALG; }
  if (o.ciphers.empty()) { IKE_trace("ENCR: none"); return E_ENCR; }
  uint8_t *body = nullptr;
  int32_t s = OutGen(ctx, NP_SA, 8, nullptr, &body);
  if (s < 0)
    return s;
  wr32(body, 1);      // DOI IPsec
  wr32(body + 4, 1);  // SIT_IDENTITY_ONLY
  uint8_t *sah = body - 4;
  uint8_t *prop = ctx->cursor;
  if (ctx->remaining < 8)
    return E_NOROOM;
  std::memset(prop, 0, 8);
  prop[4] = 1;  // proposal #1
  prop[5] = 1;  // PROTO_ISAKMP
  ctx->cursor += 8;
  ctx->remaining -= 8;
  uint8_t num = 0;
  uint8_t *lastT = nullptr;
  for (uint16_t m : o.methods)
    for (uint16_t g : o.groups)
      for (uint16_t h : o.hashes)
        for (const auto &c : o.ciphers) {
          if (num == 255)
            break;
          if (lastT)
            lastT[0] = NP_T;
          lastT = ctx->cursor;
          s = writeP1Transform(ctx, ++num, m, g, h, c.suite, c.keyBytes, !c.suite->fixedKey);
          if (s < 0)
            return s;
        }
  prop[7] = num;
  wr16(prop + 2, static_cast<uint16_t>(ctx->cursor - prop));
  wr16(sah + 2, static_cast<uint16_t>(ctx->cursor - sah));
  ctx->length += static_cast<uint32_t>(ctx->cursor - prop);
  k.saib.assign(body, ctx->cursor);
  return 0;
}

struct P1Choice {
  const ikeHashSuite *hash = nullptr;
  const ikeCipherSuite *cipher = nullptr;
  uint16_t keyBytes = 0;
  uint16_t attrs[16] = {};
};

// Refusal of one attribute value: an initiator checking the answer returns the status; a
// responder notes it in merror and lets the search go on to the next transform.
int32_t refuseP1(ikeSa *sa, bool responder, int32_t status) {
  if (!responder)
    return status;
  sa->merror = status;
  return E_NO_PROPOSAL;
}

int32_t inAttrsPhase1(ikeMsgContext *ctx, const uint8_t *p, uint32_t n, P1Choice &ch) {
  ikeSa *sa = ctx->sa;
  const ikeSettings *set = IKE_ikeSettings();
  const bool responder = !(sa->flags & IKE_SA_FLAG_INITIATOR);
  const char *refused = responder ? "unsupported" : "mismatch";
  if (responder)
    sa->lifeSecs = sa->lifeKBytes = 0;
  uint16_t lifeType = 0;
  uint16_t keyBits = 0;
  int32_t walked = walkAttrs(ctx, p, n, true, p1Form, [&](uint16_t type, uint16_t v16, uint32_t v32) -> int32_t {
    switch (type) {
    case 1: case 2: case 3: case 4:
      if (type == 3 && v16 > 65000) {
        // Odd numbers make the initiator the XAuth client, even ones the responder.
        bool initSide = (v16 & 1) != 0;
        if ((initSide != responder ? 1 : 2) != set->xauthRole) {
          IKE_trace("AUTH: %u %s", v16, refused);
          return refuseP1(sa, responder, E_AUTH);
        }
      } else if (type == 3 && set->xauthRole != 0 && set->xauthMode > 3) {
        IKE_trace("AUTH: %u %s", v16, refused);
        return refuseP1(sa, responder, E_AUTH);
      }
      ch.attrs[type] = v16;
      break;
    case 11:
      lifeType = v16;
      break;
    case 12:
      if (lifeType == 1) {
        IKE_trace("%u-SECONDS ", v32);
        if (responder) {
          sa->lifeSecs = v32 > kIkeLifetimeCapSecs ? kIkeLifetimeCapSecs : v32;
        } else if (v32 != sa->lifeSecs) {
          IKE_trace("%u-SECONDS mismatch", v32);
          return E_LIFE_SECS;
        }
      } else if (lifeType == 2) {
        IKE_trace("%u-KILOBYTES ", v32);
        if (responder) {
          sa->lifeKBytes = v32;
        } else if (v32 != sa->lifeKBytes) {
          IKE_trace("%u-KILOBYTES mismatch", v32);
          return E_LIFE_KB;
        }
      } else {
        ctx->notifyBack = N_PAYLOAD_MALFORMED;
        return E_ATTR;
      }
      break;
    case 14:
      if (v16 == 0 || v16 % 8) {
        IKE_trace("KEY-LENGTH: %u unsupported", v16);
        return refuseP1(sa, responder, E_KEYLEN);
      }
      keyBits = v16;
      break;
    default:
      break;
    }
    return 0;
  });
  if (walked < 0)
    return walked;
  static const struct { uint16_t t; int32_t s; const char *name; } need[] = {
      {3, E_AUTH, "AUTH"}, {4, E_GROUP, "GROUP"}, {2, E_HASHALG, "HASH"}, {1, E_ENCR, "ENCR"}};
  for (const auto &r : need)
    if (ch.attrs[r.t] == 0) {
      IKE_trace("%s: missing", r.name);
      return refuseP1(sa, responder, r.s);
    }
  // An initiator takes only a group it offered; a responder any group enabled for it.
  bool groupOk = false;
  if (responder) {
    groupOk = IKE_groupUsable(ch.attrs[4], 1, 0);
  } else if (sa->dhGroup) {
    groupOk = ch.attrs[4] == sa->dhGroup;
  } else if (sa->numGroups == 0) {
    groupOk = IKE_groupUsable(ch.attrs[4], 1, 1);
  } else {
    for (int i = 0; i < sa->numGroups; ++i)
      groupOk = groupOk || sa->groups[i] == ch.attrs[4];
  }
  if (!groupOk) {
    IKE_trace("GROUP: %u %s", ch.attrs[4], refused);
    return refuseP1(sa, responder, E_GROUP);
  }
  uint16_t base = baseAuthMethod(ch.attrs[3]);
  const ikeAuthMtd *am = nullptr;
  for (int i = 0; const ikeAuthMtd *m = IKE_getAuthMtd(i); ++i)
    if (m->v1Method == base)
      am = m;
  if (!am || am->sw[responder ? 1 : 0] == 0) {
    IKE_trace("AUTH: mismatch");
    return refuseP1(sa, responder, E_AUTH);
  }
  const int role = responder ? IKE_SW_V1_R : IKE_SW_V1_I;
  for (int i = 0; const ikeHashSuite *h = IKE_getHashSuite(i); ++i)
    if (h->v1Hash == ch.attrs[2] && h->digest && !h->sw[role])
      ch.hash = h;
  if (!ch.hash) {
    IKE_trace("HASH: mismatch");
    return refuseP1(sa, responder, E_HASHALG);
  }
  uint32_t want = keyBits / 8u;
  const ikeCipherSuite *found = nullptr;
  bool anyEncr = false;
  for (int i = 0; const ikeCipherSuite *c = IKE_getCipherSuite(i); ++i) {
    if (c->v1Encr != ch.attrs[1])
      continue;
    anyEncr = true;
    if (c->sw[role])
      continue;
    if (want ? (want >= c->keyMin && want <= c->keyMax) : true) {
      if (!found)
        found = c;
    }
  }
  if (!anyEncr) {
    IKE_trace("ENCR: mismatch");
    return refuseP1(sa, responder, E_ENCR);
  }
  if (!found) {
    IKE_trace("KEY-LENGTH: mismatch");
    return refuseP1(sa, responder, E_KEYLEN);
  }
  if (found->fixedKey && want) {
    IKE_trace("KEY-LENGTH: mismatch");
    return refuseP1(sa, responder, E_KEYLEN);
  }
  if (!want && !found->fixedKey)
    IKE_trace("DEFAULT: %u", found->keyMin * 8u);
  ch.cipher = found;
  ch.keyBytes = static_cast<uint16_t>(want ? want : found->keyMin);
  ch.attrs[14] = keyBits;
  return 0;
}

int32_t inSaPhase1(ikeMsgContext *ctx, const uint8_t *body, uint32_t blen) {
  ikeSa *sa = ctx->sa;
  const bool responder = !(sa->flags & IKE_SA_FLAG_INITIATOR);
  int32_t s = checkSaHead(ctx, body, blen);
  if (s < 0)
    return s;
  Phase1 *k1 = p1(sa);
  if (!k1)
    return E_INTERNAL;
  Phase1 &k = *k1;
  if (responder)
    k.saib.assign(body, body + blen);  // HASH_I and HASH_R cover the offer as received
  const uint8_t *p = body + 8;
  uint16_t plen = 0;
  s = substructLen(p, blen - 8, &plen);
  if (s < 0)
    return s;
  uint8_t protocol = p[5], spiSize = p[6], count = p[7];
  if (8u + spiSize > plen) {
    ctx->notifyBack = N_UNEQUAL_PAYLOAD_LENGTHS;
    return E_LEN;
  }
  if (!responder && count != 1)
    return E_TRANSFORM;
  if (protocol != 1) {
    ctx->notifyBack = N_INVALID_PROTOCOL_ID;
    return E_PROTO;
  }
  IKE_trace("    Proposal #%u ISAKMP %u transform(s)", p[4], count);
  s = walkTransforms(ctx, p + 8 + spiSize, plen - 8u - spiSize, count, responder, true,
                     [&](const uint8_t *t, uint16_t tlen) -> int32_t {
                       if (t[5] != 1) {
                         ctx->notifyBack = N_INVALID_TRANSFORM_ID;
                         return E_TRANSFORM;
                       }
                       P1Choice ch;
                       int32_t r = inAttrsPhase1(ctx, t + 8, tlen - 8u, ch);
                       if (r >= 0) {
                         k.chosenTransform = t[4];
                         std::memcpy(sa->p1Attrs, ch.attrs, sizeof sa->p1Attrs);
                         sa->hashSuite = ch.hash;
                         sa->cipherSuite = ch.cipher;
                         sa->encKeyLen = ch.keyBytes;
                       }
                       return r;
                     });
  if (s < 0) {
    if (s == E_NO_PROPOSAL && responder)
      ctx->notifyBack = N_NO_PROPOSAL_CHOSEN;  // every transform refused
    return s;
  }
  if (responder)
    sa->merror = 0;
  const ikeSettings *set = IKE_ikeSettings();
  if (!(sa->flags & IKE_SA_FLAG_REKEYING) && (sa->p1Attrs[3] > 65000 || (set->xauthRole != 0 && set->xauthMode < 4)))
    sa->flags |= IKE_SA_FLAG_XAUTH_PENDING;
  return 0;
}

// The responder's answer: the one chosen transform under the initiator's number for it.
int32_t outSaPhase1Responder(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  uint8_t *body = nullptr;
  int32_t s = OutGen(ctx, NP_SA, 8, nullptr, &body);
  if (s < 0)
    return s;
  wr32(body, 1);
  wr32(body + 4, 1);
  uint8_t *sah = body - 4;
  uint8_t *prop = ctx->cursor;
  if (ctx->remaining < 8)
    return E_NOROOM;
  std::memset(prop, 0, 8);
  prop[4] = 1;
  prop[5] = 1;
  prop[7] = 1;
  ctx->cursor += 8;
  ctx->remaining -= 8;
  Phase1 *k = p1(sa);
  if (!k)
    return E_INTERNAL;
  s = writeP1Transform(ctx, k->chosenTransform, sa->p1Attrs[3], sa->p1Attrs[4], sa->p1Attrs[2],
                       sa->cipherSuite, sa->encKeyLen, sa->p1Attrs[14] != 0);
  if (s < 0)
    return s;
  wr16(prop + 2, static_cast<uint16_t>(ctx->cursor - prop));
  wr16(sah + 2, static_cast<uint16_t>(ctx->cursor - sah));
  ctx->length += static_cast<uint32_t>(ctx->cursor - prop);
  return 0;
}

// ---- Quick Mode ----------------------------------------------------------------------------

struct P2Choice {
  const childEncrAlgo *enc = nullptr;
  uint16_t keyBytes = 0;
  const childAuthAlgo *auth = nullptr;
};

uint16_t encapNumber(const ikeSa *sa, const ipsecProto &p) {
  if (!p.udpEncap)
    return p.encapMode;
  bool rfc = sa->natVariant == 1 || sa->natVariant == 2;
  if (p.encapMode == 1)
    return rfc ? 3 : 61443;
  return rfc ? 4 : 61444;
}

// Encapsulation Mode: 1 tunnel, 2 transport, or the UDP form of either for the agreed NAT-T
// variant. False for anything else.
bool readEncap(const ikeSa *sa, uint16_t v, uint16_t *mode, bool *udp) {
  if (v == 1 || v == 2) {
    *mode = v;
    *udp = false;
    return true;
  }
  const bool rfc = sa->natVariant <= 2;
  if (sa->natVariant && (v == (rfc ? 3 : 61443) || v == (rfc ? 4 : 61444))) {
    *mode = (v == 3 || v == 61443) ? 1 : 2;
    *udp = true;
    return true;
  }
  return false;
}

int32_t writeP2Transform(ikeMsgContext *ctx, const ipsecSa *c, const ipsecProto &p, uint8_t num,
                         uint8_t tid, const childAuthAlgo *auth, uint16_t keyBytes, bool keyLenAttr) {
  if (ctx->remaining < 8)
    return E_NOROOM;
  uint8_t *hdr = ctx->cursor;
  std::memset(hdr, 0, 8);
  hdr[4] = num;
  hdr[5] = tid;
  ctx->cursor += 8;
  ctx->remaining -= 8;
  int32_t s = 0;
  if (auth) s = OutAttrB(ctx, 5, auth->v1Auth);
  if (s >= 0 && keyLenAttr) s = OutAttrB(ctx, 6, static_cast<uint16_t>(keyBytes * 8));
  if (s >= 0 && p.lifeSecs) s = OutAttrLife(ctx, 1, 1, 2, p.lifeSecs);
  if (s >= 0 && p.lifeKBytes) s = OutAttrLife(ctx, 1, 2, 2, p.lifeKBytes);
  if (s >= 0 && c->pfsGroup) s = OutAttrB(ctx, 3, c->pfsGroup);
  if (s >= 0) s = OutAttrB(ctx, 4, encapNumber(ctx->sa, p));
  if (s < 0)
    return s;
  wr16(hdr + 2, static_cast<uint16_t>(ctx->cursor - hdr));
  return 0;
}

int32_t outProposal2(ikeMsgContext *ctx, ipsecSa *c, ipsecProto &p, uint8_t *lastNext) {
  ikeSa *sa = ctx->sa;
  if (p.udpEncap && (p.protocol == 2 || sa->natVariant == 0))
    return E_NO_PROPOSAL;
  if (ctx->remaining < 12)
    return E_NOROOM;
  uint8_t *prop = ctx->cursor;
  if (lastNext)
    *lastNext = NP_P;
  std::memset(prop, 0, 12);
  prop[4] = p.proposalNum;
  prop[5] = p.protocol;
  prop[6] = 4;
  bool initiator = (c->flags & IPSEC_SA_INITIATOR) != 0;
  wr32(prop + 8, initiator ? p.spiI : p.spiR);
  ctx->cursor += 12;
  ctx->remaining -= 12;
  if (!initiator) {
    // The one transform we chose, under the number the initiator gave it.
    const childAuthAlgo *a = p.integAlg ? CHILDSA_findAuthAlgo(p.integAlg, 0, 0, 0) : nullptr;
    uint32_t kb = 0;
    const childEncrAlgo *e = p.cipher ? CHILDSA_findAeadAlgo(p.cipher, 0, 0, 0, p.keyLen, &kb) : nullptr;
    int32_t s = writeP2Transform(ctx, c, p, p.transformNum, p.transformId, a, p.keyLen,
                                 e && !e->fixedKey);
    if (s < 0)
      return s;
    prop[7] = 1;
    wr16(prop + 2, static_cast<uint16_t>(ctx->cursor - prop));
    return 0;
  }
  uint8_t num = 0;
  uint8_t *lastT = nullptr;
  auto emit = [&](uint8_t tid, const childAuthAlgo *a, uint16_t kb, bool kl) -> int32_t {
    if (num == 255)
      return 0;
    if (lastT)
      lastT[0] = NP_T;
    lastT = ctx->cursor;
    return writeP2Transform(ctx, c, p, ++num, tid, a, kb, kl);
  };
  auto integs = [&](uint8_t tid, uint16_t kb, bool kl, bool aead) -> int32_t {
    if (p.integAlg && !(p.marker & 0x4)) {
      const childAuthAlgo *a = CHILDSA_findAuthAlgo(p.integAlg, 0, 0, 0);
      return emit(tid, a, kb, kl);
    }
    if (aead || (p.marker & 0x1))
      return emit(tid, nullptr, kb, kl);
    int32_t s = 0;
    for (int i = 0; const childAuthAlgo *a = CHILDSA_getAuthAlgo(i); ++i) {
      if (a->v1Auth == 0)
        continue;
      s = emit(tid, a, kb, kl);
      if (s < 0)
        return s;
    }
    return s;
  };
  int32_t s = 0;
  if (p.protocol == 2) {
    const childAuthAlgo *a = p.integAlg ? CHILDSA_findAuthAlgo(p.integAlg, 0, 0, 0) : nullptr;
    if (a) {
      s = emit(static_cast<uint8_t>(a->v1AhTransform), a, 0, false);
    } else {
      for (int i = 0; const childAuthAlgo *r = CHILDSA_getAuthAlgo(i); ++i)
        if (r->v1AhTransform && (s = emit(static_cast<uint8_t>(r->v1AhTransform), r, 0, false)) < 0)
          return s;
    }
  } else if (p.transformId == 11) {
    s = integs(11, 0, false, false);
  } else {
    bool tidOpen = p.transformId == 0 || (p.marker & 0x2);
    bool keyOpen = p.keyLen == 0 || (p.marker & 0x10);
    for (int i = 0; const childEncrAlgo *e = CHILDSA_getEncrAlgo(i); ++i) {
      if (e->integrityOnly)
        continue;
      if (!tidOpen && e->v1Id != p.transformId)
        continue;
      if (!keyOpen && (p.keyLen < e->keyMin || p.keyLen > e->keyMax))
        continue;
      uint16_t kb = static_cast<uint16_t>(keyOpen ? e->keyMin : p.keyLen);
      uint16_t asked = kb;
      // The host names ciphers by the kit's cipher number.
      if (IKE_customHooks().getTranform(1, 2, 1, e->kitCipher, &asked) != e->kitCipher)
        continue;
      if (asked != kb)
        continue;
      s = integs(static_cast<uint8_t>(e->v1Id), kb, !e->fixedKey, e->icvLen != 0);
      if (s < 0)
        return s;
    }
  }
  if (num == 0)
    return E_NO_PROPOSAL;
  prop[7] = num;
  wr16(prop + 2, static_cast<uint16_t>(ctx->cursor - prop));
  return 0;
}

int32_t outSaPhase2(ikeMsgContext *ctx) {
  ipsecSa *c = &ctx->xchg->child;
  uint8_t *body = nullptr;
  int32_t s = OutGen(ctx, NP_SA, 8, nullptr, &body);
  if (s < 0)
    return s;
  uint8_t *sah = body - 4;
  wr32(body, 1);
  wr32(body + 4, 1);
  uint8_t *before = ctx->cursor;
  uint8_t *lastProp = nullptr;
  for (uint8_t i = 0; i < c->numProtos && i < 2; ++i) {
    uint8_t *here = ctx->cursor;
    s = outProposal2(ctx, c, c->protos[i], lastProp ? lastProp : nullptr);
    if (s < 0)
      return s;
    lastProp = here;
  }
  wr16(sah + 2, static_cast<uint16_t>(ctx->cursor - sah));
  ctx->length += static_cast<uint32_t>(ctx->cursor - before);
  return 0;
}

// Refuses the transform being looked at: the reason goes to the child SA, the search goes on.
int32_t refuseP2(ipsecSa *c, int32_t status) {
  c->merror = status;
  return E_NO_PROPOSAL;
}

// What the attributes of one Quick Mode transform name.
struct P2Attrs {
  uint16_t lifeType = 0, group = 0, encap = 0, integ = 0, keyBits = 0;
  bool udp = false;
};

// Reads the attributes of one Quick Mode transform into `r`, both roles. A responder takes the
// gateway's lifetimes into `p`, and a value it cannot take refuses the transform; an initiator
// checks the gateway's answer against the lifetimes it offered, and such a value is the status.
int32_t readP2Attrs(ikeMsgContext *ctx, ipsecProto &p, const uint8_t *a, uint32_t n, bool responder, P2Attrs &r) {
  ikeSa *sa = ctx->sa;
  ipsecSa *c = &ctx->xchg->child;
  auto refuse = [&](int32_t status) { return responder ? refuseP2(c, status) : status; };
  return walkAttrs(ctx, a, n, responder, p2Form, [&](uint16_t type, uint16_t v16, uint32_t v32) -> int32_t {
    switch (type) {
    case 1: r.lifeType = v16; break;
    case 2:
      if (responder) {
        if (r.lifeType == 1)
          p.lifeSecs = v32 > kIkeLifetimeCapSecs ? kIkeLifetimeCapSecs : v32;
        else if (r.lifeType == 2)
          p.lifeKBytes = v32;
      } else if (r.lifeType == 1 && v32 != p.lifeSecs) {
        IKE_trace("%u-SECONDS mismatch", v32);
        return E_LIFE_SECS;
      } else if (r.lifeType == 2 && v32 != p.lifeKBytes) {
        IKE_trace("%u-KILOBYTES mismatch", v32);
        return E_LIFE_KB;
      }
      break;
    case 3:
      if (r.group && v16 && v16 != r.group) {
        IKE_trace("GROUP: %u unexpected", v16);
        return refuse(E_GROUP);
      }
      r.group = v16;
      break;
    case 4:
      if (!readEncap(sa, v16, &r.encap, &r.udp)) {
        IKE_trace("ENCAP: %u unsupported", v16);
        return refuse(E_ENCAP);
      }
      break;
    case 5: r.integ = v16; break;
    case 6:
      if (v16 == 0 || v16 % 8) {
        IKE_trace("KEY-LENGTH: %u unsupported", v16);
        return refuse(E_KEYLEN);
      }
      r.keyBits = v16;
      break;
    default: break;
    }
    return 0;
  });
}

int32_t inAttrsPhase2(ikeMsgContext *ctx, ipsecProto &p, uint8_t tid, const uint8_t *a,
                      uint32_t n) {
  ipsecSa *c = &ctx->xchg->child;
  P2Attrs r;
  int32_t walked = readP2Attrs(ctx, p, a, n, false, r);
  const uint16_t group = r.group, encap = r.encap, integ = r.integ, keyBits = r.keyBits;
  const bool udp = r.udp;
  if (walked < 0)
    return walked;
  if (encap != p.encapMode || udp != (p.udpEncap != 0)) {
    IKE_trace("UDP-ENCAP: mismatch");
    return E_ENCAP;
  }
  if (c->pfsGroup != group) {
    if (c->pfsGroup && !group) { IKE_trace("GROUP: missing"); return E_GROUP; }
    if (c->pfsGroup) { IKE_trace("GROUP: mismatch"); return E_GROUP; }
    IKE_trace("GROUP: inconsistent");
  }
  if (p.protocol == 3 && tid != 11) {
    uint32_t kb = keyBits / 8u, out = 0;
    const childEncrAlgo *e = CHILDSA_findAeadAlgo(tid, 0, 0, 0, kb, &out);
    if (!e) {
      IKE_trace("ENCR-ALG: mismatch");
      return E_ENCR;
    }
    if (e->fixedKey && kb) return E_KEYLEN;
    if (p.keyLen && !(p.marker & 0x10) && (kb ? kb : out) != p.keyLen) return E_KEYLEN;
    p.cipher = static_cast<uint8_t>(tid);
    p.keyLen = static_cast<uint16_t>(kb ? kb : out);
    if (e->icvLen == 0 && integ == 0) {
      IKE_trace("AUTH-ALG: missing");
      return E_INTEG;
    }
  }
  if ((p.protocol == 2 || tid == 11) && integ == 0) {
    IKE_trace("AUTH-ALG: missing");
    return E_INTEG;
  }
  if (integ) {
    if (!CHILDSA_findAuthAlgo(integ, 0, 0, 0)) {
      IKE_trace("AUTH-ALG: unsupported");
      return E_INTEG;
    }
    if (p.integAlg && !(p.marker & 0x4) && integ != p.integAlg) {
      IKE_trace("AUTH-ALG: mismatch");
      return E_INTEG;
    }
  }
  p.integAlg = integ;
  p.transformId = tid;
  return 0;
}

// ---- Quick Mode, responder: choosing among the gateway's proposals -------------------------

// One transform of the gateway's offer, judged as responder. Returns 0 when acceptable (the
// entry then holds the chosen values), E_NO_PROPOSAL when refused (reason in merror), any other
// status when the offer is malformed.
int32_t judgeTransform(ikeMsgContext *ctx, ipsecProto &p, uint8_t tid, const uint8_t *a, uint32_t n,
                       uint8_t entryIndex) {
  ikeSa *sa = ctx->sa;
  ipsecSa *c = &ctx->xchg->child;
  const bool nat = (sa->natFlags & (IKE_NAT_LOCAL_BEHIND | IKE_NAT_PEER_BEHIND)) != 0;
  p.lifeSecs = p.lifeKBytes = 0;
  p.localLifeSecs = p.localLifeKBytes = 0;
  p.cipher = 0;
  p.integAlg = 0;
  p.keyLen = 0;
  p.udpEncap = 0;
  p.encapMode = 0;
  p.transformId = tid;
  if (p.protocol == 2) {
    bool known = false;
    for (int i = 0; const childAuthAlgo *r = CHILDSA_getAuthAlgo(i); ++i)
      known = known || (r->v1AhTransform && r->v1AhTransform == tid);
    if (!known) {
      IKE_trace("AUTH-ALG: %u unsupported", tid);
      ctx->notifyBack = N_INVALID_TRANSFORM_ID;
      return refuseP2(c, E_INTEG);
    }
  } else if (tid != 11) {
    bool known = false;
    for (int i = 0; const childEncrAlgo *e = CHILDSA_getEncrAlgo(i); ++i)
      known = known || (!e->integrityOnly && e->v1Id == tid);
    if (!known) {
      IKE_trace("ENCR-ALG: %u unsupported", tid);
      ctx->notifyBack = N_INVALID_TRANSFORM_ID;
      return refuseP2(c, E_ENCR);
    }
  }
  P2Attrs r;
  int32_t walked = readP2Attrs(ctx, p, a, n, true, r);
  const uint16_t group = r.group, encap = r.encap, integ = r.integ, keyBits = r.keyBits;
  const bool udp = r.udp;
  if (walked < 0)
    return walked;
  if (encap == 0) {
    IKE_trace("ENCAP: missing");
    return refuseP2(c, E_ENCAP);
  }
  if (udp && p.protocol == 2) {
    IKE_trace("UDP-ENCAP: incompatible");
    return refuseP2(c, E_ENCAP);
  }
  if (udp && !(sa->natFlags & IKE_NAT_PORT_4500)) {
    IKE_trace("UDP-ENCAP: mismatch");
    return refuseP2(c, E_ENCAP);
  }
  if (!udp && nat) {
    IKE_trace("UDP-ENCAP: missing");
    return refuseP2(c, E_ENCAP);
  }
  if ((p.protocol == 2 || tid == 11) && integ == 0) {
    IKE_trace("AUTH-ALG: missing");
    return refuseP2(c, E_INTEG);
  }
  if (integ) {
    const childAuthAlgo *ar = CHILDSA_findAuthAlgo(integ, 0, 0, 0);
    if (!ar) {
      IKE_trace("AUTH-ALG: %u unsupported", integ);
      return refuseP2(c, E_INTEG);
    }
    if (p.protocol == 2 && ar->v1AhTransform != tid) {
      IKE_trace("AUTH-ALG: attribute mismatch");
      return refuseP2(c, E_INTEG);
    }
  }
  if (p.protocol == 3 && tid != 11) {
    uint32_t kb = keyBits / 8u, out = 0;
    const childEncrAlgo *e = CHILDSA_findAeadAlgo(tid, 0, 0, 0, kb, &out);
    if (!e) {
      IKE_trace("ENCR-ALG: mismatch");
      return refuseP2(c, E_ENCR);
    }
    if (e->fixedKey && kb) {
      IKE_trace("KEY-LENGTH: mismatch");
      return refuseP2(c, E_KEYLEN);
    }
    if (e->icvLen == 0 && integ == 0) {
      IKE_trace("AUTH-ALG: missing");
      return refuseP2(c, E_INTEG);
    }
    p.cipher = static_cast<uint8_t>(tid);
    p.keyLen = static_cast<uint16_t>(kb ? kb : out);
  }
  if (group && !IKE_groupUsable(group, 1, 0)) {
    IKE_trace("GROUP: %u unsupported", group);
    return refuseP2(c, E_GROUP);
  }
  // The bundle's first transform fixes the PFS group; a later one without a group drops PFS.
  const bool pfsFixed = (ctx->flags & CF_PFS_FIXED) != 0;
  if (pfsFixed && group && c->pfsGroup && group != c->pfsGroup) {
    IKE_trace("GROUP: %u mismatch", group);
    return refuseP2(c, E_GROUP);
  }
  p.integAlg = integ;
  p.encapMode = encap;
  p.udpEncap = udp ? 1 : 0;
  // Local policy has the last word, and gives its lifetimes.
  ikeKeyAddRequest req;
  IKE_initIPsecKey(&req, sa, c, &p, p.keyR, 0, entryIndex, 1);
  req.lifeSecs = req.lifeKBytes = 0;
  int32_t k = IKE_keyReady(&req);
  if (k < 0) {
    IKE_trace("    IPSEC_keyReady() = %d", k);
    if (k == E_NOT_IN_POLICY) {
      c->merror = k;
      ctx->notifyBack = N_INVALID_ID_INFORMATION;
      return k;
    }
    return refuseP2(c, k);
  }
  if (!pfsFixed)
    c->pfsGroup = group;
  else if (group != c->pfsGroup)
    c->pfsGroup = 0;
  ctx->flags |= CF_PFS_FIXED;
  c->spdRef = req.spdRef;
  p.localLifeSecs = req.lifeSecs;
  p.localLifeKBytes = req.lifeKBytes;
  return 0;
}

// The gateway's Quick Mode offer: proposal payloads with one number form a bundle (at most
// AH and ESP); the first bundle whose every entry has an acceptable transform is taken.
int32_t inSaPhase2Responder(ikeMsgContext *ctx, const uint8_t *body, uint32_t blen) {
  ipsecSa *c = &ctx->xchg->child;
  int32_t head = checkSaHead(ctx, body, blen);
  if (head < 0)
    return head;
  const uint8_t *p = body + 8;
  uint32_t n = blen - 8;
  uint8_t entries = 0;
  bool bundleOk = false;
  int current = -1;
  auto startBundle = [&](int number) {
    current = number;
    entries = 0;
    bundleOk = true;
    c->numProtos = 0;
    c->pfsGroup = 0;
    ctx->flags &= static_cast<uint16_t>(~CF_PFS_FIXED);
  };
  auto bundleTaken = [&]() {
    if (!bundleOk || entries == 0 || entries > 2)
      return false;
    c->numProtos = entries;
    c->numProposals = 1;
    c->merror = 0;
    ctx->notifyBack = 0;
    return true;
  };
  while (n > 0) {
    uint16_t plen = 0;
    if (int32_t s = substructLen(p, n, &plen); s < 0)
      return s;
    uint8_t number = p[4], protocol = p[5], spiSize = p[6], count = p[7];
    if (number != current) {
      if (current >= 0 && bundleTaken())
        return 0;
      startBundle(number);
    }
    IKE_trace("    Proposal #%u protocol %u %u transform(s)", number, protocol, count);
    if (protocol == 4) {
      // Compression is not offered by this client: the whole alternative goes.
      IKE_trace("IPCOMP: unsupported");
      c->merror = E_PROTO;
      ctx->notifyBack = N_INVALID_PROTOCOL_ID;
      bundleOk = false;
    } else if (protocol != 2 && protocol != 3) {
      ctx->notifyBack = N_INVALID_PROTOCOL_ID;
      return E_PROTO;
    } else if (spiSize != 4) {
      ctx->notifyBack = N_INVALID_SPI;
      return E_SPI;
    } else if (plen < 12u) {
      return E_LEN;
    } else if (entries >= 2) {
      IKE_trace("    bundle of more than two protocols refused");
      ++entries;
      bundleOk = false;
    } else if (bundleOk) {
      ipsecProto &pr = c->protos[entries];
      std::memset(&pr, 0, sizeof pr);
      pr.protocol = protocol;
      pr.proposalNum = number;
      pr.spiI = rd32(p + 8);
      do {
        if (IKE_random(&pr.spiR, 4) < 0)
          return E_INTERNAL;
      } while (pr.spiR <= 255);
      int32_t s = walkTransforms(ctx, p + 12, plen - 12u, count, true, false,
                                 [&](const uint8_t *t, uint16_t tlen) {
                                   pr.transformNum = t[4];
                                   return judgeTransform(ctx, pr, t[5], t + 8, tlen - 8u, entries);
                                 });
      if (s < 0 && s != E_NO_PROPOSAL)
        return s;
      if (s < 0)
        bundleOk = false;
      ++entries;
    } else {
      ++entries;
    }
    p += plen;
    n -= plen;
  }
  if (current >= 0 && bundleTaken())
    return 0;
  c->numProtos = 0;
  ctx->notifyBack = N_NO_PROPOSAL_CHOSEN;
  return E_NO_PROPOSAL;
}

int32_t inSaPhase2(ikeMsgContext *ctx, const uint8_t *body, uint32_t blen) {
  ipsecSa *c = &ctx->xchg->child;
  if (!(c->flags & IPSEC_SA_INITIATOR))
    return inSaPhase2Responder(ctx, body, blen);
  if (blen < 8)
    return E_FIELD;
  if (body[3] != 1 || body[7] != 1)
    return E_FIELD;
  const uint8_t *p = body + 8;
  uint32_t n = blen - 8;
  uint8_t entries = 0;
  int first = -1;
  while (entries < c->numProtos) {
    if (n < 8)
      return E_NO_PROPOSAL;
    if (p[0] != NP_P && p[0] != 0 && entries + 1 < c->numProtos)
      return E_PROPNUM;
    uint16_t plen = 0;
    if (int32_t s = substructLen(p, n, &plen); s < 0)
      return s;
    if (first < 0)
      first = p[4];
    else if (p[4] != first)
      return E_PROPNUM;
    uint8_t protocol = p[5], spiSize = p[6], count = p[7];
    if (spiSize != 4)
      return E_SPI;
    if (12u > plen)
      return E_LEN;
    ipsecProto &pr = c->protos[entries];
    if (protocol != pr.protocol)
      return E_PROTO;
    if (count != 1)
      return E_TRANSFORM;
    pr.spiR = rd32(p + 8);
    const uint8_t *t = p + 12;
    uint16_t tlen = 0;
    if (int32_t s = substructLen(t, plen - 12u, &tlen); s < 0)
      return s;
    pr.transformNum = t[4];
    int32_t s = inAttrsPhase2(ctx, pr, t[5], t + 8, tlen - 8u);
    if (s < 0)
      return s;
    p += plen;
    n -= plen;
    ++entries;
    if (entries == c->numProtos && n != 0)
      return E_NO_PROPOSAL;
  }
  return 0;
}

}  // namespace

int32_t OutSa(ikeMsgContext *ctx) {
  if (ctx->xchg)
    return outSaPhase2(ctx);
  return outSaPhase1(ctx);
}

int32_t InSa(ikeMsgContext *ctx) {
  if (ctx->nextPayload != NP_SA)
    return E_SA;
  const uint8_t *body;
  uint32_t blen;
  int32_t s = InGen(ctx, &body, &blen);
  if (s < 0)
    return s;
  return ctx->xchg ? inSaPhase2(ctx, body, blen) : inSaPhase1(ctx, body, blen);
}

// ---- RESPONDER-LIFETIME ------------------------------------------------------------------------

namespace {
// Appends a Life Type / Life Duration pair (basic duration up to 65535, else 4 bytes).
void lifePair(Bytes &out, uint16_t typeAttr, uint16_t lifeType, uint16_t durAttr, uint32_t value) {
  uint8_t b[8];
  wr16(b, static_cast<uint16_t>(0x8000 | typeAttr));
  wr16(b + 2, lifeType);
  out.insert(out.end(), b, b + 4);
  if (value <= 0xFFFF) {
    wr16(b, static_cast<uint16_t>(0x8000 | durAttr));
    wr16(b + 2, static_cast<uint16_t>(value));
    out.insert(out.end(), b, b + 4);
  } else {
    wr16(b, durAttr);
    wr16(b + 2, 4);
    wr32(b + 4, value);
    out.insert(out.end(), b, b + 8);
  }
}

int32_t outLifeNotify(ikeMsgContext *ctx, uint8_t proto, const uint8_t *spi, uint8_t spiLen,
                      const Bytes &attrs) {
  Bytes b = {0, 0, 0, 1, proto, spiLen, static_cast<uint8_t>(N_RESPONDER_LIFETIME >> 8),
             static_cast<uint8_t>(N_RESPONDER_LIFETIME & 0xFF)};
  b.insert(b.end(), spi, spi + spiLen);
  b.insert(b.end(), attrs.begin(), attrs.end());
  return OutGen(ctx, NP_N, static_cast<uint32_t>(b.size()), b.data());
}
}  // namespace

void DoRespLife1(ikeSa *sa) {
  if (sa->flags & IKE_SA_FLAG_RESP_LIFETIME_DONE)
    return;
  sa->flags |= IKE_SA_FLAG_RESP_LIFETIME_DONE;
  const ikeSettings *set = IKE_ikeSettings();
  uint32_t maxSecs = set->ikeLifetimeMax > kIkeLifetimeCapSecs ? kIkeLifetimeCapSecs : set->ikeLifetimeMax;
  if (maxSecs && (sa->lifeSecs == 0 || maxSecs < sa->lifeSecs)) {
    sa->lifeSecs = maxSecs;
    sa->flags |= IKE_SA_FLAG_LIFE_SECS_LOWERED;
  }
  uint32_t maxKb = set->ikeLifetimeKBytesMax;
  if (maxKb && (sa->lifeKBytes == 0 || maxKb < sa->lifeKBytes)) {
    sa->lifeKBytes = maxKb;
    sa->flags |= IKE_SA_FLAG_LIFE_KBYTES_LOWERED;
  }
}

int32_t OutInfoRespLife1(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  DoRespLife1(sa);
  Bytes attrs;
  if (sa->flags & IKE_SA_FLAG_LIFE_SECS_LOWERED)
    lifePair(attrs, 11, 1, 12, sa->lifeSecs);
  if (sa->flags & IKE_SA_FLAG_LIFE_KBYTES_LOWERED)
    lifePair(attrs, 11, 2, 12, sa->lifeKBytes);
  if (attrs.empty())
    return 0;
  IKE_trace("   Notify: RESPONDER-LIFETIME %u-SECONDS %u-KILOBYTES", sa->lifeSecs, sa->lifeKBytes);
  return outLifeNotify(ctx, 1, nullptr, 0, attrs);
}

void DoRespLife(ipsecSa *c) {
  if (c->flags & IPSEC_SA_RESP_LIFE_DONE)
    return;
  c->flags |= IPSEC_SA_RESP_LIFE_DONE;
  const ikeSettings *set = IKE_ikeSettings();
  for (int i = c->numProtos - 1; i >= 0; --i) {
    ipsecProto &p = c->protos[i];
    uint32_t secs = p.localLifeSecs;
    if (set->ipsecLifetimeMax && (secs == 0 || set->ipsecLifetimeMax < secs))
      secs = set->ipsecLifetimeMax;
    if (secs > kIkeLifetimeCapSecs)
      secs = kIkeLifetimeCapSecs;
    if (p.lifeSecs && secs >= p.lifeSecs)
      secs = 0;  // the gateway's own value is already the shorter one
    if (!p.lifeSecs && !p.lifeKBytes && secs > kIkeDefaultChildLifeSecs - 1)
      secs = 0;  // no higher than the default the gateway assumes
    if (!secs && p.lifeSecs > kIkeLifetimeCapSecs)
      secs = kIkeLifetimeCapSecs;
    uint32_t kb = p.localLifeKBytes;
    if (set->ipsecLifetimeKBytesMax && (kb == 0 || set->ipsecLifetimeKBytesMax < kb))
      kb = set->ipsecLifetimeKBytesMax;
    if (p.lifeKBytes && kb >= p.lifeKBytes)
      kb = 0;
    p.localLifeSecs = secs;
    p.localLifeKBytes = kb;
  }
}

int32_t OutInfoRespLife(ikeMsgContext *ctx) {
  ipsecSa *c = &ctx->xchg->child;
  DoRespLife(c);
  for (int i = c->numProtos - 1; i >= 0; --i) {
    const ipsecProto &p = c->protos[i];
    Bytes attrs;
    if (p.localLifeSecs)
      lifePair(attrs, 1, 1, 2, p.localLifeSecs);
    if (p.localLifeKBytes)
      lifePair(attrs, 1, 2, 2, p.localLifeKBytes);
    if (attrs.empty())
      continue;
    uint8_t spi[4];
    wr32(spi, p.spiR);
    IKE_trace("   Notify: RESPONDER-LIFETIME %u-SECONDS %u-KILOBYTES ", p.localLifeSecs, p.localLifeKBytes);
    int32_t s = outLifeNotify(ctx, p.protocol, spi, 4, attrs);
    if (s < 0)
      return s;
  }
  return 0;
}

}  // namespace ikev1
