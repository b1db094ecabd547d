// Quick Mode: the child SA's keys, the identity pair (the traffic selectors) and HASH(3).
#include <openssl/crypto.h>

#include "ike/v1/ikev1_int.h"

namespace ikev1 {

int32_t DoKe2(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  ipsecSa *c = &ctx->xchg->child;
  Phase1 *k1 = p1(sa);
  const ikeHashSuite *h = sa->hashSuite;
  // SKEYID_d comes from DoKe, so Phase 1 keys must exist, and both Quick Mode nonces must be
  // known.
  if (!k1 || !h || k1->skeyidD.empty() || !c->nonceI || !c->nonceR)
    return ERR_IKE_BAD_ARG;
  Phase1 &k = *k1;
  const Bytes *gqm = nullptr;
  // With PFS the exchange's own shared secret enters each prf call. Without it gqm stays null and
  // contributes an empty piece, which leaves the hash input as if it weren't there.
  if (c->pfsGroup) {
    Phase2 *k2 = p2(sa, ctx->xchg);
    if (!k2)
      return ERR_IKE_BAD_ARG;
    gqm = &k2->kx.secret;
    if (gqm->empty())
      return ERR_IKE_BAD_KE;
  }
  uint32_t hl = h->digestLen;
  for (int i = c->numProtos - 1; i >= 0; --i) {
    ipsecProto &p = c->protos[i];
    // One run of key material covers cipher key, salt and integrity key. A 16-byte cipher key
    // without salt and a 20-byte integrity key make 36.
    uint32_t len = 0;
    if (p.cipher) {
      uint32_t kb = 0;
      const childEncrAlgo *e = CHILDSA_findAeadAlgo(p.cipher, 0, 0, 0, p.keyLen, &kb);
      if (!e)
        return ERR_IKE_NO_CIPHER;
      len += kb + e->saltLen;
    }
    if (p.integAlg) {
      const childAuthAlgo *a = CHILDSA_findAuthAlgo(p.integAlg, 0, 0, 0);
      if (!a)
        return ERR_IKE_NO_INTEG;
      len += a->keyLen;
    }
    if (len > sizeof p.keyI)
      return ERR_IKE_BAD_KEY_SIZE;
    // The two directions differ only in the SPI that is hashed, which is what makes keyI and keyR
    // different.
    for (int pass = 0; pass < 2; ++pass) {
      uint8_t spi[4];
      wr32(spi, pass == 0 ? p.spiI : p.spiR);
      uint8_t proto = p.protocol;
      uint8_t *out = pass == 0 ? p.keyI : p.keyR;
      uint8_t block[64];
      uint32_t have = 0;
      bool firstBlock = true;
      // Later blocks put the previous block in front of the same input. For 36 bytes and a 20-byte
      // digest the rounds copy 20 and 16. With len 0 nothing is derived.
      while (have < len) {
        int32_t s;
        if (firstBlock)
          s = prf(h, k.skeyidD.data(), hl,
                  {{gqm ? gqm->data() : nullptr, gqm ? gqm->size() : 0u}, {&proto, 1}, {spi, 4},
                   {c->nonceI, c->nonceILen}, {c->nonceR, c->nonceRLen}},
                  block);
        else {
          uint8_t prev[64];
          std::memcpy(prev, block, hl);
          s = prf(h, k.skeyidD.data(), hl,
                  {{prev, hl}, {gqm ? gqm->data() : nullptr, gqm ? gqm->size() : 0u}, {&proto, 1},
                   {spi, 4}, {c->nonceI, c->nonceILen}, {c->nonceR, c->nonceRLen}},
                  block);
          OPENSSL_cleanse(prev, sizeof prev);
        }
        if (s < 0)
          return s;
        firstBlock = false;
        uint32_t take = len - have < hl ? len - have : hl;
        std::memcpy(out + have, block, take);
        have += take;
      }
      OPENSSL_cleanse(block, sizeof block);
    }
  }
  return 0;
}

namespace {
bool isPrefix(uint32_t a, uint32_t b, uint32_t *mask) {
  uint32_t diff = a ^ b;
  uint32_t m = 0xFFFFFFFFu;
  while (m && (diff & m))
    m <<= 1;
  if ((a & ~m) != 0 || (b & ~m) != ~m)
    return false;
  *mask = m;
  return true;
}

// Picks the ID type from the selector's shape: a single address, for IPv4 a subnet if the range is
// one, otherwise a range. Side 0 is the initiator's identity and side 1 the responder's.
int32_t outOneId2(ikeMsgContext *ctx, int side) {
  ipsecSa *c = &ctx->xchg->child;
  const vsk_ipaddr &s = c->selStart[side];
  const vsk_ipaddr &e = c->selEnd[side];
  uint8_t b[36] = {};
  uint32_t n;
  b[1] = c->selProto;
  wr16(b + 2, c->selPorts[side]);
  if (s.family == VSK_AF_INET6) {
    bool single = std::memcmp(s.addr.v6, e.addr.v6, 16) == 0;
    if (single) {
      b[0] = 5;
      std::memcpy(b + 4, s.addr.v6, 16);
      n = 20;
    } else {
      b[0] = 8;
      std::memcpy(b + 4, s.addr.v6, 16);
      std::memcpy(b + 20, e.addr.v6, 16);
      n = 36;
    }
  } else {
    uint32_t mask;
    if (s.addr.v4 == e.addr.v4) {
      b[0] = 1;
      wr32(b + 4, s.addr.v4);
      n = 8;
    } else if (isPrefix(s.addr.v4, e.addr.v4, &mask)) {
      b[0] = 4;
      wr32(b + 4, s.addr.v4);
      wr32(b + 8, mask);
      n = 12;
    } else {
      b[0] = 7;
      wr32(b + 4, s.addr.v4);
      wr32(b + 8, e.addr.v4);
      n = 12;
    }
  }
  return OutGen(ctx, NP_ID, n, b);
}
}  // namespace

int32_t OutId2(ikeMsgContext *ctx) {
  int32_t s = outOneId2(ctx, 0);
  if (s >= 0)
    s = outOneId2(ctx, 1);
  return s;
}

int32_t InId2(ikeMsgContext *ctx) {
  ipsecSa *c = &ctx->xchg->child;
  for (int side = 0; side < 2; ++side) {
    if (ctx->nextPayload != NP_ID)
      return ERR_IKE_BAD_ID;
    const uint8_t *b;
    uint32_t n;
    int32_t s = InGen(ctx, &b, &n);
    if (s < 0)
      return s;
    if (n < 4)
      return ERR_IKE_BAD_EXCHANGE;
    uint8_t type = b[0];
    // Fixed lengths are settled here, so the reads at offsets 4, 8 and 20 below stay within the
    // body for the address types.
    if (uint32_t want = idDataLen(type); want && n - 4 != want)
      return ERR_IKE_BAD_LENGTH;
    if (type == 1 && rd32(b + 4) == 0)
      return ERR_IKE_BAD_EXCHANGE;
    if (type == 7 && rd32(b + 4) == 0 && rd32(b + 8) == 0)
      return ERR_IKE_BAD_EXCHANGE;
    // As initiator the selectors are our own proposal, so the answer is compared with them and
    // they are not overwritten.
    if ((c->flags & IPSEC_SA_INITIATOR) &&
        (b[1] != c->selProto || rd16(b + 2) != c->selPorts[side]))
      return ERR_IKE_BAD_TS;
    if (!(c->flags & IPSEC_SA_INITIATOR)) {
      // Side 0 sets the protocol, and side 1 has to name the same one.
      if (side == 1 && b[1] != c->selProto)
        return ERR_IKE_BAD_TS;
      c->selProto = b[1];
      c->selPorts[side] = rd16(b + 2);
      c->idType[side] = type;
      vsk_ipaddr lo{}, hi{};
      if (type == 1 || type == 4 || type == 7) {
        lo.family = hi.family = VSK_AF_INET;
        // For type 4 m is the mask, for type 7 the end address of the range.
        uint32_t a = rd32(b + 4), m = type == 1 ? 0 : rd32(b + 8);
        if (type == 1) {
          lo.addr.v4 = hi.addr.v4 = a;
        } else if (type == 4) {
          lo.addr.v4 = a & m;
          hi.addr.v4 = (a & m) | ~m;
        } else {
          // The bounds are put in order, so a range sent backwards still gives lo no greater than
          // hi.
          lo.addr.v4 = a < m ? a : m;
          hi.addr.v4 = a < m ? m : a;
        }
      } else if (type == 5 || type == 6 || type == 8) {
        lo.family = hi.family = VSK_AF_INET6;
        std::memcpy(lo.addr.v6, b + 4, 16);
        std::memcpy(hi.addr.v6, type == 8 ? b + 20 : b + 4, 16);
        if (type == 6)
          for (int k = 0; k < 16; ++k) {
            lo.addr.v6[k] &= b[20 + k];
            // Sets the host bits for the last address; the cast is needed because ~ widens the
            // byte to int.
            hi.addr.v6[k] |= static_cast<uint8_t>(~b[20 + k]);
          }
      }
      // Both selectors must be of one address family.
      if (side == 1 && lo.family != c->selStart[0].family)
        return ERR_IKE_BAD_TS;
      c->selStart[side] = lo;
      c->selEnd[side] = hi;
      // The raw bodies are kept as received, beside the parsed ranges.
      Phase2 *k = p2(ctx->sa, ctx->xchg);
      if (!k)
        return ERR_IKE_BAD_ARG;
      (side == 0 ? k->idci : k->idcr).assign(b, b + n);
    }
  }
  // Reached only after both identities have passed.
  c->flags |= IPSEC_SA_IDS;
  return 0;
}

namespace {
int32_t hash3(ikeMsgContext *ctx, uint8_t *out) {
  ikeSa *sa = ctx->sa;
  ipsecSa *c = &ctx->xchg->child;
  Phase1 *k1 = p1(sa);
  if (!k1 || k1->skeyidA.empty() || !c->nonceI || !c->nonceR)
    return ERR_IKE_BAD_ARG;
  Phase1 &k = *k1;
  // The input is a zero octet, the message ID and both nonces, keyed with SKEYID_a. The order is
  // part of the protocol, so changing it makes the peer's check fail.
  uint8_t zero = 0, mid[4];
  wr32(mid, ctx->xchg->msgId);
  return prf(sa->hashSuite, k.skeyidA.data(), k.skeyidA.size(),
             {{&zero, 1}, {mid, 4}, {c->nonceI, c->nonceILen}, {c->nonceR, c->nonceRLen}}, out);
}
}  // namespace

int32_t OutHash3(ikeMsgContext *ctx) {
  uint8_t h[64];
  int32_t s = hash3(ctx, h);
  if (s >= 0)
    s = OutGen(ctx, NP_HASH, ctx->sa->hashSuite->digestLen, h);
  OPENSSL_cleanse(h, sizeof h);
  return s;
}

int32_t InHash3(ikeMsgContext *ctx) {
  if (ctx->nextPayload != NP_HASH)
    return ERR_IKE_BAD_HASH;
  const uint8_t *b;
  uint32_t n;
  int32_t s = InGen(ctx, &b, &n);
  if (s < 0)
    return s;
  // The length check comes first because ctEqual below compares n bytes against a 64-byte buffer.
  if (n != ctx->sa->hashSuite->digestLen)
    return ERR_IKE_BAD_LENGTH;
  uint8_t h[64];
  s = hash3(ctx, h);
  if (s < 0)
    return s;
  bool same = ctEqual(h, b, n);
  OPENSSL_cleanse(h, sizeof h);
  if (!same)
    return ERR_IKE_BAD_HASH;
  // The flag and the activity time change only after the hash matched, so a forged message doesn't
  // keep the SA looking alive.
  ctx->flags |= CF_HASH_OK;
  ctx->sa->lastActivityMs = IKE_nowMs();
  return 0;
}

}  // namespace ikev1
