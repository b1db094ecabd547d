// SA, proposal and transform payloads of phase 1: our offer, the check of the gateway's choice,
// a responder's choice among the gateway's; RESPONDER-LIFETIME of both phases. The Quick Mode SA
// payload is ikev1_quick_sa.cpp.
#include "ike/core/ike_custom.h"
#include "ike/v1/ikev1_sa_walk.h"

namespace ikev1 {

// The DOI and situation of an SA payload: IPsec and identity only, each refusal with its notify.
int32_t checkSaHead(ikeMsgContext *ctx, const uint8_t *body, uint32_t blen) {
  // Eight bytes hold the DOI and the situation. Callers count on this check too, as they go on to
  // compute blen - 8.
  if (blen < 8)
    return ERR_IKE_BAD_EXCHANGE;
  if (body[3] != 1) {
    ctx->notifyBack = N_DOI_NOT_SUPPORTED;
    return ERR_IKE_BAD_EXCHANGE;
  }
  if (body[7] != 1) {
    ctx->notifyBack = N_SITUATION_NOT_SUPPORTED;
    return ERR_IKE_BAD_EXCHANGE;
  }
  return 0;
}

// The length of the proposal or transform at p, checked against the n bytes that are left.
int32_t substructLen(const uint8_t *p, uint32_t n, uint16_t *len) {
  if (n < 8)
    return ERR_IKE_BAD_LENGTH;
  // The length field counts the 8-byte header. A value below 8 would make a caller's tlen - 8u
  // wrap, and one above n would lead past the payload: with n 40, a length of 44 is refused and 40
  // is taken.
  uint16_t l = rd16(p + 2);
  if (l < 8)
    return ERR_IKE_BAD_EXCHANGE;
  if (l > n)
    return ERR_IKE_BAD_LENGTH;
  *len = l;
  return 0;
}

namespace {

struct P1Offer {
  std::vector<uint16_t> methods, groups, hashes;
  struct Cipher {
    const ikeCipherSuite *suite;
    uint16_t keyBytes;
  };
  std::vector<Cipher> ciphers;
};
// Phase 1: the four suite attributes and the key length are basic only (each refused with its
// own status), a life duration basic or of 4 bytes.
int32_t p1Form(uint16_t type, uint16_t len) {
  // Indexed by attribute type, with a filler at 0. Type 2 in the long form therefore gives
  // ERR_IKE_NO_HASH; types not named in this function pass in either form.
  static const int32_t suite[5] = {0, ERR_IKE_NO_CIPHER, ERR_IKE_NO_HASH, ERR_IKE_NO_AUTH_METHOD, ERR_IKE_NO_GROUP};
  if (type >= 1 && type <= 4)
    return len != 0 ? suite[type] : 0;
  if (type == 12)
    return len != 0 && len != 4 ? ERR_IKE_BAD_ATTR : 0;
  if (type == 14)
    return len != 0 ? ERR_IKE_BAD_KEY_SIZE : 0;
  return 0;
}

bool methodUsableAsInitiator(const ikeAuthMtd *m) {
  // The switches of the auth method table enable when nonzero. Those of the hash and cipher tables
  // work the other way: there a nonzero switch takes the suite out.
  return m->sw[0] != 0;
}

uint16_t xauthForm(uint16_t method) {
  const ikeSettings *s = IKE_ikeSettings();
  if (s->xauthMode < 4 || s->xauthRole == 0)
    return method;
  // A plain method maps to a pair of XAuth numbers, odd for role 1 and even for role 2: method 1
  // gives 65001 or 65002, method 3 gives 65005 or 65006. inAttrsPhase1 relies on this parity.
  return static_cast<uint16_t>((s->xauthRole == 1 ? 65001 : 65002) + 2 * (method - 1));
}

void buildOffer(ikeSa *sa, P1Offer &o) {
  for (int i = 0; const ikeAuthMtd *m = IKE_getAuthMtd(i); ++i)
    if (methodUsableAsInitiator(m))
      o.methods.push_back(xauthForm(m->v1Method));
  // Groups come from the first source that has one: sa->dhGroup, then the list in the SA, then the
  // table filtered by IKE_groupUsable and the hook. inAttrsPhase1 follows the same order when it
  // checks the gateway's choice.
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
    // For ciphers the hook has to answer with this suite's own number to keep it. kb goes in as
    // the shortest key and comes back as the length to offer.
    if (IKE_customHooks().getTranform(1, 1, 1, 0, &kb) != c->v1Encr)
      continue;
    o.ciphers.push_back({c, kb});
  }
}

// Writes one phase 1 transform for both roles. The next-payload byte stays 0 until the caller
// links a further transform, and the length is filled in at the end, when the size of the
// attributes is known.
int32_t writeP1Transform(ikeMsgContext *ctx, uint8_t num, uint16_t method, uint16_t group,
                         uint16_t hash, const ikeCipherSuite *c, uint16_t keyBytes,
                         bool withKeyLen) {
  uint8_t *hdr = ctx->cursor;
  if (ctx->remaining < 8)
    return ERR_IKE_BUFFER_TOO_SMALL;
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

// As initiator, turns the lists from buildOffer into one proposal and keeps the finished bytes in
// saib, so that a second call repeats them instead of building again. The Phase1 state must exist
// by then.
int32_t outSaPhase1(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  if (!(sa->flags & IKE_SA_FLAG_INITIATOR))
    return outSaPhase1Responder(ctx);
  Phase1 *k1 = p1(sa);
  if (!k1)
    return ERR_IKE_BAD_ARG;
  Phase1 &k = *k1;
  if (!k.saib.empty()) {
    // A retransmission carries the very same offer the hashes were computed over.
    return OutGen(ctx, NP_SA, static_cast<uint32_t>(k.saib.size()), k.saib.data());
  }
  P1Offer o;
  buildOffer(sa, o);
  if (o.methods.empty()) { IKE_trace("AUTH: none"); return ERR_IKE_NO_AUTH_METHOD; }
  if (o.groups.empty()) { IKE_trace("GROUP: none"); return ERR_IKE_NO_GROUP; }
  if (o.hashes.empty()) { IKE_trace("HASH: none"); return ERR_IKE_NO_HASH; }
  if (o.ciphers.empty()) { IKE_trace("ENCR: none"); return ERR_IKE_NO_CIPHER; }
  uint8_t *body = nullptr;
  int32_t s = OutGen(ctx, NP_SA, 8, nullptr, &body);
  if (s < 0)
    return s;
  wr32(body, 1);      // DOI IPsec
  wr32(body + 4, 1);  // SIT_IDENTITY_ONLY
  uint8_t *sah = body - 4;
  uint8_t *prop = ctx->cursor;
  if (ctx->remaining < 8)
    return ERR_IKE_BUFFER_TOO_SMALL;
  std::memset(prop, 0, 8);
  prop[4] = 1;  // proposal #1
  prop[5] = 1;  // PROTO_ISAKMP
  ctx->cursor += 8;
  ctx->remaining -= 8;
  uint8_t num = 0;
  uint8_t *lastT = nullptr;
  // Ciphers change fastest and methods slowest, so 1 method, 2 groups, 2 hashes and 3 ciphers give
  // 12 transforms, the first 3 differing in the cipher alone. The order matters, because
  // transforms are listed by preference.
  for (uint16_t m : o.methods)
    for (uint16_t g : o.groups)
      for (uint16_t h : o.hashes)
        for (const auto &c : o.ciphers) {
          // The transform count is one byte. The break leaves the innermost loop, and since num
          // stays at 255 the remaining rounds of the outer loops end at once too.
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

// What one transform came to. attrs is indexed by the attribute type itself, up to 14 here, and 0
// means that the attribute has not come.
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
  return ERR_IKE_NO_PROPOSAL_CHOSEN;
}

// Works in two passes: the walk stores the attribute values and checks those that can be judged
// alone, then group, method, hash and cipher are matched with what is enabled for our role. ch is
// complete when the return is 0.
int32_t inAttrsPhase1(ikeMsgContext *ctx, const uint8_t *p, uint32_t n, P1Choice &ch) {
  ikeSa *sa = ctx->sa;
  const ikeSettings *set = IKE_ikeSettings();
  const bool responder = !(sa->flags & IKE_SA_FLAG_INITIATOR);
  const char *refused = responder ? "unsupported" : "mismatch";
  // A responder adopts the lifetimes of the transform being read, so those of a refused one are
  // wiped. An initiator keeps its own, as the answer is compared with them.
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
        // Works out our own XAuth role from the number, 1 for the client and 2 for the other side.
        // When we are responder, 65001 makes the gateway the client and needs role 2 here, while
        // 65002 needs role 1.
        if ((initSide != responder ? 1 : 2) != set->xauthRole) {
          IKE_trace("AUTH: %u %s", v16, refused);
          return refuseP1(sa, responder, ERR_IKE_NO_AUTH_METHOD);
        }
      } else if (type == 3 && set->xauthRole != 0 && set->xauthMode > 3) {
        IKE_trace("AUTH: %u %s", v16, refused);
        return refuseP1(sa, responder, ERR_IKE_NO_AUTH_METHOD);
      }
      ch.attrs[type] = v16;
      break;
    case 11:
      lifeType = v16;
      break;
    case 12:
      // The life type must stand before its duration. Unlike in readP2Attrs, a duration without a
      // type of 1 or 2 before it makes the payload malformed.
      if (lifeType == 1) {
        IKE_trace("%u-SECONDS ", v32);
        if (responder) {
          sa->lifeSecs = v32 > kIkeLifetimeCapSecs ? kIkeLifetimeCapSecs : v32;
        } else if (v32 != sa->lifeSecs) {
          IKE_trace("%u-SECONDS mismatch", v32);
          return STATUS_IKE_LIFETIME_SECS;
        }
      } else if (lifeType == 2) {
        IKE_trace("%u-KILOBYTES ", v32);
        if (responder) {
          sa->lifeKBytes = v32;
        } else if (v32 != sa->lifeKBytes) {
          IKE_trace("%u-KILOBYTES mismatch", v32);
          return STATUS_IKE_LIFETIME_KBYTES;
        }
      } else {
        ctx->notifyBack = N_PAYLOAD_MALFORMED;
        return ERR_IKE_BAD_ATTR;
      }
      break;
    case 14:
      if (v16 == 0 || v16 % 8) {
        IKE_trace("KEY-LENGTH: %u unsupported", v16);
        return refuseP1(sa, responder, ERR_IKE_BAD_KEY_SIZE);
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
  // The order of this table decides the status when several attributes are missing: a transform
  // lacking both method and cipher reports ERR_IKE_NO_AUTH_METHOD.
  static const struct { uint16_t t; int32_t s; const char *name; } need[] = {
      {3, ERR_IKE_NO_AUTH_METHOD, "AUTH"},
      {4, ERR_IKE_NO_GROUP, "GROUP"},
      {2, ERR_IKE_NO_HASH, "HASH"},
      {1, ERR_IKE_NO_CIPHER, "ENCR"}};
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
    return refuseP1(sa, responder, ERR_IKE_NO_GROUP);
  }
  // The method table holds the plain numbers, which xauthForm builds on, so the number received is
  // brought back to its base before the lookup.
  uint16_t base = baseAuthMethod(ch.attrs[3]);
  const ikeAuthMtd *am = nullptr;
  for (int i = 0; const ikeAuthMtd *m = IKE_getAuthMtd(i); ++i)
    if (m->v1Method == base)
      am = m;
  if (!am || am->sw[responder ? 1 : 0] == 0) {
    IKE_trace("AUTH: mismatch");
    return refuseP1(sa, responder, ERR_IKE_NO_AUTH_METHOD);
  }
  const int role = responder ? IKE_SW_V1_R : IKE_SW_V1_I;
  for (int i = 0; const ikeHashSuite *h = IKE_getHashSuite(i); ++i)
    if (h->v1Hash == ch.attrs[2] && h->digest && !h->sw[role])
      ch.hash = h;
  if (!ch.hash) {
    IKE_trace("HASH: mismatch");
    return refuseP1(sa, responder, ERR_IKE_NO_HASH);
  }
  // A want of 0 means no key length attribute; then the first enabled suite with this cipher
  // number is taken at its keyMin. With 192 bits want is 24, which fits a suite of 16 to 32 bytes.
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
    return refuseP1(sa, responder, ERR_IKE_NO_CIPHER);
  }
  if (!found) {
    IKE_trace("KEY-LENGTH: mismatch");
    return refuseP1(sa, responder, ERR_IKE_BAD_KEY_SIZE);
  }
  if (found->fixedKey && want) {
    IKE_trace("KEY-LENGTH: mismatch");
    return refuseP1(sa, responder, ERR_IKE_BAD_KEY_SIZE);
  }
  if (!want && !found->fixedKey)
    IKE_trace("DEFAULT: %u", found->keyMin * 8u);
  ch.cipher = found;
  ch.keyBytes = static_cast<uint16_t>(want ? want : found->keyMin);
  // Remembered so that outSaPhase1Responder sends a key length just when the gateway sent one.
  ch.attrs[14] = keyBits;
  return 0;
}

// Reads the phase 1 SA payload in both roles. One proposal is read, and inAttrsPhase1 judges its
// transforms; the lambda copies the choice into the SA, from where the responder's answer is
// written.
int32_t inSaPhase1(ikeMsgContext *ctx, const uint8_t *body, uint32_t blen) {
  ikeSa *sa = ctx->sa;
  const bool responder = !(sa->flags & IKE_SA_FLAG_INITIATOR);
  int32_t s = checkSaHead(ctx, body, blen);
  if (s < 0)
    return s;
  Phase1 *k1 = p1(sa);
  if (!k1)
    return ERR_IKE_BAD_ARG;
  Phase1 &k = *k1;
  if (responder)
    k.saib.assign(body, body + blen);  // HASH_I and HASH_R cover the offer as received
  const uint8_t *p = body + 8;
  uint16_t plen = 0;
  s = substructLen(p, blen - 8, &plen);
  if (s < 0)
    return s;
  uint8_t protocol = p[5], spiSize = p[6], count = p[7];
  // The SPI has to lie inside the proposal, or the subtraction for the transforms below would
  // wrap: a spiSize of 8 needs a plen of at least 16.
  if (8u + spiSize > plen) {
    ctx->notifyBack = N_UNEQUAL_PAYLOAD_LENGTHS;
    return ERR_IKE_BAD_LENGTH;
  }
  if (!responder && count != 1)
    return ERR_IKE_BAD_TRANSFORM;
  if (protocol != 1) {
    ctx->notifyBack = N_INVALID_PROTOCOL_ID;
    return ERR_IKE_BAD_PROTOCOL;
  }
  IKE_trace("    Proposal #%u ISAKMP %u transform(s)", p[4], count);
  s = walkTransforms(ctx, p + 8 + spiSize, plen - 8u - spiSize, count, responder, true,
                     [&](const uint8_t *t, uint16_t tlen) -> int32_t {
                       if (t[5] != 1) {
                         ctx->notifyBack = N_INVALID_TRANSFORM_ID;
                         return ERR_IKE_BAD_TRANSFORM;
                       }
                       // A fresh choice for each transform keeps the attributes of a refused one
                       // out of the next. The SA gets its suites and key length after acceptance.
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
    if (s == ERR_IKE_NO_PROPOSAL_CHOSEN && responder)
      ctx->notifyBack = N_NO_PROPOSAL_CHOSEN;  // every transform refused
    return s;
  }
  if (responder)
    sa->merror = 0;
  const ikeSettings *set = IKE_ikeSettings();
  // XAuth is pending if the chosen method number is an XAuth one, or if a role is set and the mode
  // is below 4, where xauthForm leaves the method plain. A rekeying SA does not get the flag.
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
    return ERR_IKE_BUFFER_TOO_SMALL;
  std::memset(prop, 0, 8);
  prop[4] = 1;
  prop[5] = 1;
  prop[7] = 1;
  ctx->cursor += 8;
  ctx->remaining -= 8;
  Phase1 *k = p1(sa);
  if (!k)
    return ERR_IKE_BAD_ARG;
  s = writeP1Transform(ctx, k->chosenTransform, sa->p1Attrs[3], sa->p1Attrs[4], sa->p1Attrs[2],
                       sa->cipherSuite, sa->encKeyLen, sa->p1Attrs[14] != 0);
  if (s < 0)
    return s;
  wr16(prop + 2, static_cast<uint16_t>(ctx->cursor - prop));
  wr16(sah + 2, static_cast<uint16_t>(ctx->cursor - sah));
  ctx->length += static_cast<uint32_t>(ctx->cursor - prop);
  return 0;
}

}  // namespace

int32_t OutSa(ikeMsgContext *ctx) {
  // An exchange in the context means Quick Mode; without one the payload belongs to phase 1. InSa
  // splits the same way.
  if (ctx->xchg)
    return outSaQuick(ctx);
  return outSaPhase1(ctx);
}

int32_t InSa(ikeMsgContext *ctx) {
  if (ctx->nextPayload != NP_SA)
    return ERR_IKE_NO_SA;
  const uint8_t *body;
  uint32_t blen;
  int32_t s = InGen(ctx, &body, &blen);
  if (s < 0)
    return s;
  return ctx->xchg ? inSaQuick(ctx, body, blen) : inSaPhase1(ctx, body, blen);
}

// ---- RESPONDER-LIFETIME ------------------------------------------------------------------------

namespace {
// Appends a Life Type / Life Duration pair (basic duration up to 65535, else 4 bytes).
void lifePair(Bytes &out, uint16_t typeAttr, uint16_t lifeType, uint16_t durAttr, uint32_t value) {
  uint8_t b[8];
  // The top bit marks the basic form, in which the 2-byte value takes the place of the length:
  // life type 1 under attribute 11 becomes 0x800B 0x0001.
  wr16(b, static_cast<uint16_t>(0x8000 | typeAttr));
  wr16(b + 2, lifeType);
  out.insert(out.end(), b, b + 4);
  // 28800 fits in 2 bytes and makes the pair 8 bytes long; 86400 needs the 4-byte form and makes
  // it 12.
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
  // The notify body starts with DOI 1, the protocol, the SPI size and the notify type, high byte
  // first; the SPI and the attributes follow. With spiLen 0 a null spi adds nothing.
  Bytes b = {0, 0, 0, 1, proto, spiLen, static_cast<uint8_t>(N_RESPONDER_LIFETIME >> 8),
             static_cast<uint8_t>(N_RESPONDER_LIFETIME & 0xFF)};
  b.insert(b.end(), spi, spi + spiLen);
  b.insert(b.end(), attrs.begin(), attrs.end());
  return OutGen(ctx, NP_N, static_cast<uint32_t>(b.size()), b.data());
}
}  // namespace

// Lowers the lifetimes of the IKE SA to the local maximum, once, and notes by flag which were
// lowered, since OutInfoRespLife1 announces just those.
void DoRespLife1(ikeSa *sa) {
  if (sa->flags & IKE_SA_FLAG_RESP_LIFETIME_DONE)
    return;
  sa->flags |= IKE_SA_FLAG_RESP_LIFETIME_DONE;
  const ikeSettings *set = IKE_ikeSettings();
  uint32_t maxSecs = set->ikeLifetimeMax > kIkeLifetimeCapSecs ? kIkeLifetimeCapSecs : set->ikeLifetimeMax;
  // A maximum of 0 sets no limit, and a lifetime of 0 counts as unlimited. With maxSecs 28800, a
  // lifetime of 86400 or 0 becomes 28800 and one of 3600 stays.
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

// Turns localLifeSecs and localLifeKBytes from the policy's limits into the values to announce,
// with 0 for nothing to say. Because input and output share the fields, the done flag keeps a
// second call from working on its own results.
void DoRespLife(ipsecSa *c) {
  if (c->flags & IPSEC_SA_RESP_LIFE_DONE)
    return;
  c->flags |= IPSEC_SA_RESP_LIFE_DONE;
  const ikeSettings *set = IKE_ikeSettings();
  for (int i = c->numProtos - 1; i >= 0; --i) {
    ipsecProto &p = c->protos[i];
    uint32_t secs = p.localLifeSecs;
    // Takes the smaller of policy and setting, with 0 as no limit: 0 and 3600 give 3600, 1800 and
    // 3600 give 1800.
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
    // A volume limit that is no lower than the gateway's is not announced: 5000 against 5000
    // becomes 0, while 4000 stays.
    if (p.lifeKBytes && kb >= p.lifeKBytes)
      kb = 0;
    p.localLifeSecs = secs;
    p.localLifeKBytes = kb;
  }
}

// Sends one notify for each protocol entry that has something to announce, the last entry first.
// DoRespLife has to run before the loop, as it decides the values.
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
    // The notify names the entry by spiR, the SPI that our answer gave as responder.
    wr32(spi, p.spiR);
    IKE_trace("   Notify: RESPONDER-LIFETIME %u-SECONDS %u-KILOBYTES ", p.localLifeSecs, p.localLifeKBytes);
    int32_t s = outLifeNotify(ctx, p.protocol, spi, 4, attrs);
    if (s < 0)
      return s;
  }
  return 0;
}

}  // namespace ikev1
