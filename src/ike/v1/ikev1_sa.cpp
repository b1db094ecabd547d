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
      uint16_t h = IKE_CUSTOM_getTranform(1, 1, 4, 0, nullptr);
      if (h == 0 || h == g->group)
        o.groups.push_back(g->group);
    }
  }
  for (int i = 0; const ikeHashSuite *h = IKE_getHashSuite(i); ++i) {
    if (h->v1Hash == 0xFFFF || h->sw[IKE_SW_V1_I] || !h->digest)
      continue;
    uint16_t r = IKE_CUSTOM_getTranform(1, 1, 2, 0, nullptr);
    if (r == 0 || r == h->v1Hash)
      o.hashes.push_back(h->v1Hash);
  }
  for (int i = 0; const ikeCipherSuite *c = IKE_getCipherSuite(i); ++i) {
    if (c->sw[IKE_SW_V1_I])
      continue;
    uint16_t kb = static_cast<uint16_t>(c->keyMin);
    if (IKE_CUSTOM_getTranform(1, 1, 1, 0, &kb) != c->v1Encr)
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

int32_t outSaPhase1(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  Phase1 &k = p1(sa);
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

int32_t inAttrsPhase1(ikeMsgContext *ctx, const uint8_t *p, uint32_t n, P1Choice &ch) {
  ikeSa *sa = ctx->sa;
  const ikeSettings *set = IKE_ikeSettings();
  uint16_t lifeType = 0;
  uint16_t keyBits = 0;
  while (n > 0) {
    uint16_t type, len, v16;
    uint32_t v32;
    int32_t s = InAttrBV(p, n, &type, &len, &v16, &v32, nullptr);
    if (s < 0)
      return s;
    switch (type) {
    case 1: case 2: case 3: case 4: {
      static const int32_t st[5] = {0, E_ENCR, E_HASHALG, E_AUTH, E_GROUP};
      if (len != 0)
        return st[type];
      if (type == 3 && v16 > 65000) {
        bool initSide = (v16 & 1) != 0;
        if ((initSide ? 1 : 2) != set->xauthRole) {
          IKE_trace("AUTH: %u mismatch", v16);
          return E_AUTH;
        }
      } else if (type == 3 && set->xauthRole != 0 && set->xauthMode > 3) {
        IKE_trace("AUTH: %u mismatch", v16);
        return E_AUTH;
      }
      ch.attrs[type] = v16;
      break;
    }
    case 11:
      lifeType = v16;
      break;
    case 12: {
      if (len != 0 && len != 4)
        return E_ATTR;
      if (lifeType == 1) {
        if (v32 != sa->lifeSecs) {
          IKE_trace("%u-SECONDS mismatch", v32);
          return E_LIFE_SECS;
        }
      } else if (lifeType == 2) {
        if (v32 != sa->lifeKBytes) {
          IKE_trace("%u-KILOBYTES mismatch", v32);
          return E_LIFE_KB;
        }
      } else {
        return E_ATTR;
      }
      break;
    }
    case 14:
      if (len != 0 || v16 == 0 || v16 % 8)
        return E_KEYLEN;
      keyBits = v16;
      break;
    default:
      break;
    }
  }
  static const struct { uint16_t t; int32_t s; const char *name; } need[] = {
      {3, E_AUTH, "AUTH"}, {4, E_GROUP, "GROUP"}, {2, E_HASHALG, "HASH"}, {1, E_ENCR, "ENCR"}};
  for (const auto &r : need)
    if (ch.attrs[r.t] == 0) {
      IKE_trace("%s: missing", r.name);
      return r.s;
    }
  // The group must be one we offered.
  bool groupOk = sa->dhGroup ? ch.attrs[4] == sa->dhGroup : false;
  if (!sa->dhGroup) {
    for (int i = 0; i < sa->numGroups; ++i)
      groupOk = groupOk || sa->groups[i] == ch.attrs[4];
    if (sa->numGroups == 0)
      groupOk = IKE_groupUsable(ch.attrs[4], 1, 1);
  }
  if (!groupOk) {
    IKE_trace("GROUP: %u mismatch", ch.attrs[4]);
    return E_GROUP;
  }
  uint16_t base = baseAuthMethod(ch.attrs[3]);
  const ikeAuthMtd *am = nullptr;
  for (int i = 0; const ikeAuthMtd *m = IKE_getAuthMtd(i); ++i)
    if (m->v1Method == base)
      am = m;
  if (!am || !methodUsableAsInitiator(am)) {
    IKE_trace("AUTH: mismatch");
    return E_AUTH;
  }
  for (int i = 0; const ikeHashSuite *h = IKE_getHashSuite(i); ++i)
    if (h->v1Hash == ch.attrs[2] && h->digest && !h->sw[IKE_SW_V1_I])
      ch.hash = h;
  if (!ch.hash) {
    IKE_trace("HASH: mismatch");
    return E_HASHALG;
  }
  uint32_t want = keyBits / 8u;
  const ikeCipherSuite *found = nullptr;
  bool anyEncr = false;
  for (int i = 0; const ikeCipherSuite *c = IKE_getCipherSuite(i); ++i) {
    if (c->v1Encr != ch.attrs[1])
      continue;
    anyEncr = true;
    if (c->sw[IKE_SW_V1_I])
      continue;
    if (want ? (want >= c->keyMin && want <= c->keyMax) : true) {
      if (!found)
        found = c;
    }
  }
  if (!anyEncr) {
    IKE_trace("ENCR: mismatch");
    return E_ENCR;
  }
  if (!found) {
    IKE_trace("KEY-LENGTH: mismatch");
    return E_KEYLEN;
  }
  if (found->fixedKey && want) {
    IKE_trace("KEY-LENGTH: mismatch");
    return E_KEYLEN;
  }
  ch.cipher = found;
  ch.keyBytes = static_cast<uint16_t>(want ? want : found->keyMin);
  ch.attrs[14] = keyBits;
  return 0;
}

int32_t inSaPhase1(ikeMsgContext *ctx, const uint8_t *body, uint32_t blen) {
  ikeSa *sa = ctx->sa;
  if (blen < 8)
    return E_FIELD;
  if (body[3] != 1 || body[7] != 1)
    return E_FIELD;
  const uint8_t *p = body + 8;
  uint32_t n = blen - 8;
  if (n < 8)
    return E_LEN;
  uint16_t plen = rd16(p + 2);
  if (plen < 8)
    return E_FIELD;
  if (plen > n)
    return E_LEN;
  uint8_t protocol = p[5], spiSize = p[6], count = p[7];
  if (8u + spiSize > plen)
    return E_LEN;
  if (count != 1)
    return E_TRANSFORM;
  if (protocol != 1)
    return E_PROTO;
  IKE_trace("    Proposal #%u ISAKMP %u transform(s)", p[4], count);
  const uint8_t *t = p + 8 + spiSize;
  uint32_t tn = plen - 8u - spiSize;
  if (tn < 8)
    return E_LEN;
  uint16_t tlen = rd16(t + 2);
  if (tlen < 8)
    return E_FIELD;
  if (tlen > tn)
    return E_LEN;
  IKE_trace("     Transform #%u", t[4]);
  if (t[5] != 1)
    return E_TRANSFORM;
  P1Choice ch;
  int32_t s = inAttrsPhase1(ctx, t + 8, tlen - 8u, ch);
  if (s < 0)
    return s;
  Phase1 &k = p1(sa);
  k.chosenTransform = t[4];
  std::memcpy(sa->p1Attrs, ch.attrs, sizeof sa->p1Attrs);
  sa->hashSuite = ch.hash;
  sa->cipherSuite = ch.cipher;
  sa->encKeyLen = ch.keyBytes;
  const ikeSettings *set = IKE_ikeSettings();
  if (!(sa->flags & IKE_SA_FLAG_REKEYING) && (ch.attrs[3] > 65000 || (set->xauthRole != 0 && set->xauthMode < 4)))
    sa->flags |= IKE_SA_FLAG_XAUTH_PENDING;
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
      if (IKE_CUSTOM_getTranform(1, 2, 1, e->kitCipher, &asked) != e->kitCipher)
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

int32_t inAttrsPhase2(ikeMsgContext *ctx, ipsecProto &p, uint8_t tid, const uint8_t *a,
                      uint32_t n) {
  ikeSa *sa = ctx->sa;
  ipsecSa *c = &ctx->xchg->child;
  uint16_t lifeType = 0, group = 0, encap = 0, integ = 0, keyBits = 0;
  bool udp = false;
  while (n > 0) {
    uint16_t type, len, v16;
    uint32_t v32;
    int32_t s = InAttrBV(a, n, &type, &len, &v16, &v32, nullptr);
    if (s < 0)
      return s;
    if ((type == 1 || type == 3 || type == 4 || type == 5 || type == 6) && len != 0)
      return E_ATTR;
    switch (type) {
    case 1: lifeType = v16; break;
    case 2:
      if (len != 0 && len != 4)
        return E_ATTR;
      if (lifeType == 1 && v32 != p.lifeSecs) {
        IKE_trace("%u-SECONDS mismatch", v32);
        return E_LIFE_SECS;
      }
      if (lifeType == 2 && v32 != p.lifeKBytes) {
        IKE_trace("%u-KILOBYTES mismatch", v32);
        return E_LIFE_KB;
      }
      break;
    case 3:
      if (group && v16 && v16 != group) {
        IKE_trace("GROUP: %u unexpected", v16);
        return E_GROUP;
      }
      group = v16;
      break;
    case 4:
      if (v16 == 1 || v16 == 2) {
        encap = v16;
      } else if (sa->natVariant && (v16 == (sa->natVariant <= 2 ? 3 : 61443) ||
                                    v16 == (sa->natVariant <= 2 ? 4 : 61444))) {
        encap = (v16 == 3 || v16 == 61443) ? 1 : 2;
        udp = true;
      } else {
        IKE_trace("ENCAP: %u unsupported", v16);
        return E_ENCAP;
      }
      break;
    case 5: integ = v16; break;
    case 6:
      if (v16 == 0 || v16 % 8)
        return E_KEYLEN;
      keyBits = v16;
      break;
    default: break;
    }
  }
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

// A gateway's Quick Mode offer: the first single-protocol ESP proposal with a transform we
// support is taken.
int32_t inSaPhase2Responder(ikeMsgContext *ctx, const uint8_t *body, uint32_t blen) {
  ikeSa *sa = ctx->sa;
  ipsecSa *c = &ctx->xchg->child;
  if (blen < 8)
    return E_FIELD;
  if (body[3] != 1 || body[7] != 1)
    return E_FIELD;
  const uint8_t *p = body + 8;
  uint32_t n = blen - 8;
  bool nat = (sa->natFlags & IKE_NAT_PORT_4500) != 0;
  while (n >= 8) {
    uint16_t plen = rd16(p + 2);
    if (plen < 8)
      return E_FIELD;
    if (plen > n)
      return E_LEN;
    uint8_t protocol = p[5], spiSize = p[6], count = p[7];
    bool single = p[0] != NP_P || (n - plen >= 8 && p[plen + 4] != p[4]);
    if (protocol == 3 && spiSize == 4 && plen >= 12 && single) {
      const uint8_t *t = p + 12;
      uint32_t tn = plen - 12u;
      for (uint8_t k = 0; k < count && tn >= 8; ++k) {
        uint16_t tlen = rd16(t + 2);
        if (tlen < 8 || tlen > tn)
          return E_LEN;
        ipsecProto pr{};
        pr.protocol = 3;
        pr.proposalNum = p[4];
        pr.transformNum = t[4];
        pr.transformId = t[5];
        pr.spiI = rd32(p + 8);
        const uint8_t *a = t + 8;
        uint32_t an = tlen - 8u;
        uint16_t lifeType = 0, integ = 0, keyBits = 0, encap = 0, group = 0;
        bool ok = true, udp = false;
        while (ok && an > 0) {
          uint16_t type, len, v16;
          uint32_t v32;
          if (InAttrBV(a, an, &type, &len, &v16, &v32, nullptr) < 0) {
            ok = false;
            break;
          }
          switch (type) {
          case 1: lifeType = v16; break;
          case 2:
            if (lifeType == 1) pr.lifeSecs = v32 > kIkeLifetimeCapSecs ? kIkeLifetimeCapSecs : v32;
            if (lifeType == 2) pr.lifeKBytes = v32;
            break;
          case 3: group = v16; break;
          case 4:
            if (v16 == 1 || v16 == 2) {
              encap = v16;
            } else if (v16 == 3 || v16 == 61443 || v16 == 4 || v16 == 61444) {
              encap = (v16 == 3 || v16 == 61443) ? 1 : 2;
              udp = true;
            } else {
              ok = false;
            }
            break;
          case 5: integ = v16; break;
          case 6: keyBits = v16; break;
          default: break;
          }
        }
        t += tlen;
        tn -= tlen;
        if (!ok || encap == 0 || udp != nat || (group && !IKE_dhGroup(group))) {
          if (ok && udp != nat)
            IKE_trace(nat ? "UDP-ENCAP: missing" : "UDP-ENCAP: mismatch");
          continue;
        }
        uint32_t kb = 0;
        const childEncrAlgo *e = pr.transformId == 11 ? nullptr
                                 : CHILDSA_findAeadAlgo(pr.transformId, 0, 0, 0, keyBits / 8u, &kb);
        if (pr.transformId != 11 && !e)
          continue;
        if (integ && !CHILDSA_findAuthAlgo(integ, 0, 0, 0))
          continue;
        if (!integ && (!e || e->icvLen == 0))
          continue;
        pr.cipher = e ? static_cast<uint8_t>(pr.transformId) : 0;
        pr.keyLen = static_cast<uint16_t>(kb);
        pr.integAlg = integ;
        pr.encapMode = encap;
        pr.udpEncap = udp ? 1 : 0;
        do {
          if (IKE_random(&pr.spiR, 4) < 0)
            return E_INTERNAL;
        } while (pr.spiR <= 255);
        c->protos[0] = pr;
        c->numProtos = 1;
        c->numProposals = 1;
        c->pfsGroup = group;
        return 0;
      }
    } else if (protocol == 4) {
      IKE_trace("IPCOMP proposal skipped");
    }
    if (p[0] != NP_P)
      break;
    p += plen;
    n -= plen;
  }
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
    uint16_t plen = rd16(p + 2);
    if (plen < 8)
      return E_FIELD;
    if (plen > n)
      return E_LEN;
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
    uint32_t tn = plen - 12u;
    if (tn < 8)
      return E_LEN;
    uint16_t tlen = rd16(t + 2);
    if (tlen < 8)
      return E_FIELD;
    if (tlen > tn)
      return E_LEN;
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

}  // namespace ikev1
