// SA, proposal and transform payloads of Quick Mode: our offer and the check of the gateway's
// answer, and as responder the choice among the gateway's proposals.
#include "ike/core/ike_custom.h"
#include "ike/v1/ikev1_sa_walk.h"
#include "kit/ipsec/ipsec.h"

namespace ikev1 {

namespace {

// Quick Mode: life type, group, encapsulation, integrity and key length are basic only, a life
// duration basic or of 4 bytes.
int32_t p2Form(uint16_t type, uint16_t len) {
  // A len of 0 stands for the basic form here, so type 5 with another len is ERR_IKE_BAD_ATTR,
  // while type 2 passes with len 0 or 4 and fails with 8.
  const bool basicOnly = type == 1 || type == 3 || type == 4 || type == 5 || type == 6;
  return (basicOnly && len != 0) || (type == 2 && len != 0 && len != 4) ? ERR_IKE_BAD_ATTR : 0;
}

// ---- Quick Mode ----------------------------------------------------------------------------

struct P2Choice {
  const childEncrAlgo *enc = nullptr;
  uint16_t keyBytes = 0;
  const childAuthAlgo *auth = nullptr;
};

// Maps an entry's mode to its number on the wire, the reverse of readEncap. Under natVariant 1 or
// 2 the UDP tunnel mode goes out as 3, under another variant as 61443; outProposal2 has already
// turned away UDP with natVariant 0.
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
  // Variant 0 also counts as rfc in this line, which has no effect because the next test asks for
  // a nonzero variant first. With natVariant 2, v 4 gives mode 2 and udp true, while 61444 is
  // turned down.
  const bool rfc = sa->natVariant <= 2;
  if (sa->natVariant && (v == (rfc ? 3 : 61443) || v == (rfc ? 4 : 61444))) {
    *mode = (v == 3 || v == 61443) ? 1 : 2;
    *udp = true;
    return true;
  }
  return false;
}

// Writes one transform at the cursor: an 8-byte header with the length left open, then the
// attributes, then the length. On an error in the attributes the cursor and remaining have already
// moved, so a caller cannot simply write on from there.
int32_t writeP2Transform(ikeMsgContext *ctx, const ipsecSa *c, const ipsecProto &p, uint8_t num,
                         uint8_t tid, const childAuthAlgo *auth, uint16_t keyBytes, bool keyLenAttr) {
  if (ctx->remaining < 8)
    return ERR_IKE_BUFFER_TOO_SMALL;
  uint8_t *hdr = ctx->cursor;
  // Zeroing the header leaves the next-payload byte at 0, which marks a last transform; emit in
  // outProposal2 changes it when another one follows.
  std::memset(hdr, 0, 8);
  hdr[4] = num;
  hdr[5] = tid;
  ctx->cursor += 8;
  ctx->remaining -= 8;
  int32_t s = 0;
  // After the first failure the remaining steps are skipped and that status is returned. A null
  // auth, a lifetime of 0 or a pfsGroup of 0 means the attribute is left out rather than sent as
  // zero.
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

// Writes one proposal with its SPI and transforms. A responder repeats the single transform it
// chose; an initiator lists the combinations that the entry leaves open, up to 255. lastNext is
// the first byte of the previous proposal, or null for the first one.
int32_t outProposal2(ikeMsgContext *ctx, ipsecSa *c, ipsecProto &p, uint8_t *lastNext) {
  ikeSa *sa = ctx->sa;
  // AH cannot travel in UDP, and without an agreed NAT-T variant encapNumber would have no right
  // number to send.
  if (p.udpEncap && (p.protocol == 2 || sa->natVariant == 0))
    return ERR_IKE_NO_PROPOSAL_CHOSEN;
  if (ctx->remaining < 12)
    return ERR_IKE_BUFFER_TOO_SMALL;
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
    // kb just receives the lookup's result. e stays null when the entry has no cipher, as for AH
    // or transform 11, and then no key length is written; a fixed-key cipher goes without one too.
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
  // Adds the next numbered transform and links it from the one before. The count in the proposal
  // header is one byte, so past 255 further transforms are dropped while the call still succeeds
  // and the loops run out.
  auto emit = [&](uint8_t tid, const childAuthAlgo *a, uint16_t kb, bool kl) -> int32_t {
    if (num == 255)
      return 0;
    if (lastT)
      lastT[0] = NP_T;
    lastT = ctx->cursor;
    return writeP2Transform(ctx, c, p, ++num, tid, a, kb, kl);
  };
  // Expands one cipher over the integrity algorithms: a fixed integAlg without marker 0x4 gives
  // one transform, an AEAD cipher or marker 0x1 gives one with no integrity attribute, otherwise
  // there is one for each table entry with a v1Auth number.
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
  // For AH the transform ID and the integrity attribute come from the same table row. With no
  // algorithm fixed or found, the rows that have a v1AhTransform are offered in table order.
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
    // A value counts as open when it is 0 or when its marker bit is set, so with bit 0x2 or 0x10 a
    // nonzero transformId or keyLen does not narrow the offer.
    bool tidOpen = p.transformId == 0 || (p.marker & 0x2);
    bool keyOpen = p.keyLen == 0 || (p.marker & 0x10);
    for (int i = 0; const childEncrAlgo *e = CHILDSA_getEncrAlgo(i); ++i) {
      if (e->integrityOnly)
        continue;
      if (!tidOpen && e->v1Id != p.transformId)
        continue;
      if (!keyOpen && (p.keyLen < e->keyMin || p.keyLen > e->keyMax))
        continue;
      // An open key length offers a cipher at its shortest key alone: keyMin 16 and keyMax 32 give
      // one length of 16 bytes, not a range.
      uint16_t kb = static_cast<uint16_t>(keyOpen ? e->keyMin : p.keyLen);
      // The hook gets a copy of the length to write to. It vetoes the cipher by answering with
      // another number or by changing the length.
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
    return ERR_IKE_NO_PROPOSAL_CHOSEN;
  prop[7] = num;
  wr16(prop + 2, static_cast<uint16_t>(ctx->cursor - prop));
  return 0;
}

// Writes the SA payload with its proposals, for either role. ctx->xchg must be set, since the
// child SA is taken from it.
int32_t outSaPhase2(ikeMsgContext *ctx) {
  ipsecSa *c = &ctx->xchg->child;
  uint8_t *body = nullptr;
  int32_t s = OutGen(ctx, NP_SA, 8, nullptr, &body);
  if (s < 0)
    return s;
  // The 4-byte payload header lies right before the body; its length field is rewritten below once
  // the proposals are in.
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
  return ERR_IKE_NO_PROPOSAL_CHOSEN;
}

// What the attributes of one Quick Mode transform name.
struct P2Attrs {
  // Zero means the attribute did not come, and the callers test for that: encap 0 is a missing
  // mode, keyBits 0 leaves the length to the cipher lookup.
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
    // A duration belongs to the life type read before it. A responder reading type 1, 3600, type
    // 2, 5000 stores 3600 seconds and 5000 kilobytes; with no life type yet the duration is
    // ignored.
    case 2:
      if (responder) {
        if (r.lifeType == 1)
          p.lifeSecs = v32 > kIkeLifetimeCapSecs ? kIkeLifetimeCapSecs : v32;
        else if (r.lifeType == 2)
          p.lifeKBytes = v32;
      } else if (r.lifeType == 1 && v32 != p.lifeSecs) {
        IKE_trace("%u-SECONDS mismatch", v32);
        return STATUS_IKE_LIFETIME_SECS;
      } else if (r.lifeType == 2 && v32 != p.lifeKBytes) {
        IKE_trace("%u-KILOBYTES mismatch", v32);
        return STATUS_IKE_LIFETIME_KBYTES;
      }
      break;
    case 3:
      if (r.group && v16 && v16 != r.group) {
        IKE_trace("GROUP: %u unexpected", v16);
        return refuse(ERR_IKE_NO_GROUP);
      }
      r.group = v16;
      break;
    case 4:
      if (!readEncap(sa, v16, &r.encap, &r.udp)) {
        IKE_trace("ENCAP: %u unsupported", v16);
        return refuse(ERR_IKE_NO_ENCAP);
      }
      break;
    case 5: r.integ = v16; break;
    case 6:
      if (v16 == 0 || v16 % 8) {
        IKE_trace("KEY-LENGTH: %u unsupported", v16);
        return refuse(ERR_IKE_BAD_KEY_SIZE);
      }
      r.keyBits = v16;
      break;
    default: break;
    }
    return 0;
  });
}

// Checks the gateway's chosen transform against our entry p and replaces open values with the
// chosen ones, so that afterwards p describes the agreed SA. A negative return can leave p partly
// updated, as cipher and keyLen are set before the integrity checks.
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
    return ERR_IKE_NO_ENCAP;
  }
  if (c->pfsGroup != group) {
    if (c->pfsGroup && !group) { IKE_trace("GROUP: missing"); return ERR_IKE_NO_GROUP; }
    if (c->pfsGroup) { IKE_trace("GROUP: mismatch"); return ERR_IKE_NO_GROUP; }
    IKE_trace("GROUP: inconsistent");
  }
  if (p.protocol == 3 && tid != 11) {
    uint32_t kb = keyBits / 8u, out = 0;
    const childEncrAlgo *e = CHILDSA_findAeadAlgo(tid, 0, 0, 0, kb, &out);
    if (!e) {
      IKE_trace("ENCR-ALG: mismatch");
      return ERR_IKE_NO_CIPHER;
    }
    if (e->fixedKey && kb) return ERR_IKE_BAD_KEY_SIZE;
    // An entry with a set length and no marker 0x10 accepts that length alone: keyLen 16 refuses
    // an answer of 256 bits, which is 32 bytes.
    if (p.keyLen && !(p.marker & 0x10) && (kb ? kb : out) != p.keyLen) return ERR_IKE_BAD_KEY_SIZE;
    p.cipher = static_cast<uint8_t>(tid);
    p.keyLen = static_cast<uint16_t>(kb ? kb : out);
    // An icvLen of 0 means the cipher brings no integrity check of its own, so a separate
    // algorithm must be named.
    if (e->icvLen == 0 && integ == 0) {
      IKE_trace("AUTH-ALG: missing");
      return ERR_IKE_NO_INTEG;
    }
  }
  if ((p.protocol == 2 || tid == 11) && integ == 0) {
    IKE_trace("AUTH-ALG: missing");
    return ERR_IKE_NO_INTEG;
  }
  if (integ) {
    if (!CHILDSA_findAuthAlgo(integ, 0, 0, 0)) {
      IKE_trace("AUTH-ALG: unsupported");
      return ERR_IKE_NO_INTEG;
    }
    if (p.integAlg && !(p.marker & 0x4) && integ != p.integAlg) {
      IKE_trace("AUTH-ALG: mismatch");
      return ERR_IKE_NO_INTEG;
    }
  }
  p.integAlg = integ;
  p.transformId = tid;
  return 0;
}

// ---- Quick Mode, responder: choosing among the gateway's proposals -------------------------

// One transform of the gateway's offer, judged as responder. Returns 0 when acceptable (the
// entry then holds the chosen values), ERR_IKE_NO_PROPOSAL_CHOSEN when refused (reason in merror), any other
// status when the offer is malformed.
int32_t judgeTransform(ikeMsgContext *ctx, ipsecProto &p, uint8_t tid, const uint8_t *a, uint32_t n,
                       uint8_t entryIndex) {
  ikeSa *sa = ctx->sa;
  ipsecSa *c = &ctx->xchg->child;
  const bool nat = (sa->natFlags & (IKE_NAT_LOCAL_BEHIND | IKE_NAT_PEER_BEHIND)) != 0;
  // The entry is shared by the transforms of one proposal, so whatever a refused one left behind
  // is wiped first. The protocol, proposalNum and the SPIs were set by the caller and stay.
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
      return refuseP2(c, ERR_IKE_NO_INTEG);
    }
  } else if (tid != 11) {
    bool known = false;
    for (int i = 0; const childEncrAlgo *e = CHILDSA_getEncrAlgo(i); ++i)
      known = known || (!e->integrityOnly && e->v1Id == tid);
    if (!known) {
      IKE_trace("ENCR-ALG: %u unsupported", tid);
      ctx->notifyBack = N_INVALID_TRANSFORM_ID;
      return refuseP2(c, ERR_IKE_NO_CIPHER);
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
    return refuseP2(c, ERR_IKE_NO_ENCAP);
  }
  if (udp && p.protocol == 2) {
    IKE_trace("UDP-ENCAP: incompatible");
    return refuseP2(c, ERR_IKE_NO_ENCAP);
  }
  // The UDP form and the NAT state must agree: UDP is refused unless IKE_NAT_PORT_4500 is set, and
  // the plain form is refused below when either side is behind a NAT.
  if (udp && !(sa->natFlags & IKE_NAT_PORT_4500)) {
    IKE_trace("UDP-ENCAP: mismatch");
    return refuseP2(c, ERR_IKE_NO_ENCAP);
  }
  if (!udp && nat) {
    IKE_trace("UDP-ENCAP: missing");
    return refuseP2(c, ERR_IKE_NO_ENCAP);
  }
  if ((p.protocol == 2 || tid == 11) && integ == 0) {
    IKE_trace("AUTH-ALG: missing");
    return refuseP2(c, ERR_IKE_NO_INTEG);
  }
  if (integ) {
    const childAuthAlgo *ar = CHILDSA_findAuthAlgo(integ, 0, 0, 0);
    if (!ar) {
      IKE_trace("AUTH-ALG: %u unsupported", integ);
      return refuseP2(c, ERR_IKE_NO_INTEG);
    }
    if (p.protocol == 2 && ar->v1AhTransform != tid) {
      IKE_trace("AUTH-ALG: attribute mismatch");
      return refuseP2(c, ERR_IKE_NO_INTEG);
    }
  }
  if (p.protocol == 3 && tid != 11) {
    uint32_t kb = keyBits / 8u, out = 0;
    const childEncrAlgo *e = CHILDSA_findAeadAlgo(tid, 0, 0, 0, kb, &out);
    if (!e) {
      IKE_trace("ENCR-ALG: mismatch");
      return refuseP2(c, ERR_IKE_NO_CIPHER);
    }
    if (e->fixedKey && kb) {
      IKE_trace("KEY-LENGTH: mismatch");
      return refuseP2(c, ERR_IKE_BAD_KEY_SIZE);
    }
    if (e->icvLen == 0 && integ == 0) {
      IKE_trace("AUTH-ALG: missing");
      return refuseP2(c, ERR_IKE_NO_INTEG);
    }
    p.cipher = static_cast<uint8_t>(tid);
    p.keyLen = static_cast<uint16_t>(kb ? kb : out);
  }
  if (group && !IKE_groupUsable(group, 1, 0)) {
    IKE_trace("GROUP: %u unsupported", group);
    return refuseP2(c, ERR_IKE_NO_GROUP);
  }
  // The bundle's first transform fixes the PFS group; a later one without a group drops PFS.
  const bool pfsFixed = (ctx->flags & CF_PFS_FIXED) != 0;
  // With group 14 fixed by the first entry, a transform of the second naming 5 is refused, while
  // one naming none passes here and clears pfsGroup further down.
  if (pfsFixed && group && c->pfsGroup && group != c->pfsGroup) {
    IKE_trace("GROUP: %u mismatch", group);
    return refuseP2(c, ERR_IKE_NO_GROUP);
  }
  // These go into the entry before the request is built, because IKE_initIPsecKey is handed p.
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
    // Unlike the refusals, this status is passed on as it is, so the caller gives up the whole
    // offer instead of trying further transforms or bundles.
    if (k == ERR_IPSEC_NOT_IN_POLICY) {
      c->merror = k;
      ctx->notifyBack = N_INVALID_ID_INFORMATION;
      return k;
    }
    return refuseP2(c, k);
  }
  // The PFS group is fixed after policy has agreed, so a transform that policy refuses does not
  // bind the ones after it.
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
  // Proposal numbers are one byte, so -1 matches none and the first proposal opens a bundle even
  // if its number is 0.
  int current = -1;
  // Drops what the previous bundle left, the PFS group included, so that its failure puts no limit
  // on the next.
  auto startBundle = [&](int number) {
    current = number;
    entries = 0;
    bundleOk = true;
    c->numProtos = 0;
    c->pfsGroup = 0;
    ctx->flags &= static_cast<uint16_t>(~CF_PFS_FIXED);
  };
  // A bundle can be judged once a proposal with another number arrives or the payload ends. For
  // the offer 1 AH, 1 ESP, 2 ESP the first two are decided when number 2 is read, and if they are
  // taken number 2 is not considered. Success also clears the reason and notify of earlier
  // refusals.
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
      c->merror = ERR_IKE_BAD_PROTOCOL;
      ctx->notifyBack = N_INVALID_PROTOCOL_ID;
      bundleOk = false;
    } else if (protocol != 2 && protocol != 3) {
      ctx->notifyBack = N_INVALID_PROTOCOL_ID;
      return ERR_IKE_BAD_PROTOCOL;
    } else if (spiSize != 4) {
      ctx->notifyBack = N_INVALID_SPI;
      return ERR_IKE_BAD_SPI_SIZE;
    } else if (plen < 12u) {
      return ERR_IKE_BAD_LENGTH;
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
        // SPIs from 0 to 255 are reserved, so the draw is repeated until the value is above them.
        if (IKE_random(&pr.spiR, 4) < 0)
          return ERR_IKE_BAD_ARG;
      } while (pr.spiR <= 255);
      // plen is at least 12 here, the 8-byte header and the SPI, so plen - 12u cannot wrap.
      // transformNum is kept because our answer has to repeat it.
      int32_t s = walkTransforms(ctx, p + 12, plen - 12u, count, true, false,
                                 [&](const uint8_t *t, uint16_t tlen) {
                                   pr.transformNum = t[4];
                                   return judgeTransform(ctx, pr, t[5], t + 8, tlen - 8u, entries);
                                 });
      // A refusal spoils just this bundle and the loop reads on; another negative status, such as
      // a malformed transform or a failed policy lookup, ends the whole search.
      if (s < 0 && s != ERR_IKE_NO_PROPOSAL_CHOSEN)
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
  return ERR_IKE_NO_PROPOSAL_CHOSEN;
}

// Takes the SA payload in both roles. As initiator it walks the answer in step with our entries:
// the proposals must come in the order offered, one per entry, under one common number.
int32_t inSaPhase2(ikeMsgContext *ctx, const uint8_t *body, uint32_t blen) {
  ipsecSa *c = &ctx->xchg->child;
  if (!(c->flags & IPSEC_SA_INITIATOR))
    return inSaPhase2Responder(ctx, body, blen);
  if (blen < 8)
    return ERR_IKE_BAD_EXCHANGE;
  if (body[3] != 1 || body[7] != 1)
    return ERR_IKE_BAD_EXCHANGE;
  const uint8_t *p = body + 8;
  uint32_t n = blen - 8;
  uint8_t entries = 0;
  int first = -1;
  while (entries < c->numProtos) {
    if (n < 8)
      return ERR_IKE_NO_PROPOSAL_CHOSEN;
    if (p[0] != NP_P && p[0] != 0 && entries + 1 < c->numProtos)
      return ERR_IKE_BAD_PROPOSAL_NUM;
    uint16_t plen = 0;
    if (int32_t s = substructLen(p, n, &plen); s < 0)
      return s;
    if (first < 0)
      first = p[4];
    else if (p[4] != first)
      return ERR_IKE_BAD_PROPOSAL_NUM;
    uint8_t protocol = p[5], spiSize = p[6], count = p[7];
    if (spiSize != 4)
      return ERR_IKE_BAD_SPI_SIZE;
    if (12u > plen)
      return ERR_IKE_BAD_LENGTH;
    ipsecProto &pr = c->protos[entries];
    if (protocol != pr.protocol)
      return ERR_IKE_BAD_PROTOCOL;
    if (count != 1)
      return ERR_IKE_BAD_TRANSFORM;
    // This SPI is the gateway's, so it goes to spiR, the counterpart of the spiI in our offer.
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
      return ERR_IKE_NO_PROPOSAL_CHOSEN;
  }
  return 0;
}

}  // namespace

int32_t outSaQuick(ikeMsgContext *ctx) { return outSaPhase2(ctx); }

int32_t inSaQuick(ikeMsgContext *ctx, const uint8_t *body, uint32_t blen) { return inSaPhase2(ctx, body, blen); }

}  // namespace ikev1
