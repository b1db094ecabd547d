// Phase 1: key exchange, nonces, NAT discovery, key derivation, identities, the authentication
// hashes and vendor IDs. Quick Mode's keys, identities and HASH(3) are ikev1_quick_keys.cpp.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ike/core/ike_custom.h"
#include "ike/v1/ikev1_int.h"

namespace ikev1 {

namespace {

// One NAT traversal dialect: the MD5 of text is its vendor ID, and natD and natOa are the payload
// type numbers it uses.
struct NatT {
  const char *text;
  uint8_t natD, natOa;
};
// natVariant is the row index plus one, with 0 for no match. InVid keeps the lowest number it
// sees, so the rows stand in order of preference. The two -02 rows differ by a trailing newline,
// which gives a different digest, so it must stay. The row count 6 is written out again in
// natDType, natOaType, OutVid and InVid.
const NatT kNatT[6] = {
    {"RFC 3947", 20, 21},
    {"Testing NAT-T RFC", 15, 16},
    {"draft-ietf-ipsec-nat-t-ike-03", 130, 131},
    {"draft-ietf-ipsec-nat-t-ike-02", 130, 131},
    {"draft-ietf-ipsec-nat-t-ike-02\n", 130, 131},
    {"draft-ietf-ipsec-nat-t-ike-00", 130, 131},
};

// The terminating NUL is left out of the digest; hashing it too would give an ID that no peer
// recognises.
void md5Of(const char *text, uint8_t out[16]) {
  unsigned int n = 0;
  EVP_Digest(text, std::strlen(text), out, &n, EVP_md5(), nullptr);
}

const uint8_t kVidDpd[16] = {0xAF, 0xCA, 0xD7, 0x13, 0x68, 0xA1, 0xF1, 0xC9,
                             0x6B, 0x86, 0x96, 0xFC, 0x77, 0x57, 0x01, 0x00};
// The lengths of these IDs are repeated as literals where they are sent or matched, so array and
// literal have to change together.
const uint8_t kVidXauth[8] = {0x09, 0x00, 0x26, 0x89, 0xDF, 0xD6, 0xB7, 0x12};
// The gateway's session-limit tag: the same 20 bytes the IKEv2 engine recognises
// (vidIKEMaxSessionErr in ike2/rules).
const uint8_t kVidMaxSession[20] = {0x37, 0x1b, 0xfe, 0x42, 0xa7, 0xa4, 0xaa, 0xf5, 0xe7, 0x69,
                                    0x24, 0x8b, 0xf2, 0xd5, 0xaa, 0xe1, 0x27, 0xb3, 0xe1, 0x78};

// False for a Phase 1 message too, where xchg is null, so callers test xchg before they read false
// as "no PFS".
bool pfsOf(const ikeMsgContext *ctx) { return ctx->xchg && ctx->xchg->child.pfsGroup != 0; }

// Null for an SA or exchange outside the tables.
KeyExchange *kxOf(ikeMsgContext *ctx) {
  if (ctx->xchg) {
    // A Quick Mode exchange has a key pair of its own for PFS, separate from the Phase 1 pair.
    Phase2 *k = p2(ctx->sa, ctx->xchg);
    return k ? &k->kx : nullptr;
  }
  Phase1 *k = p1(ctx->sa);
  return k ? &k->kx : nullptr;
}

}  // namespace

// Variant 1 gives 20 and variant 4 gives 130. A result of 0 means that no variant is set, which
// OutNatD takes as nothing to send.
uint8_t natDType(const ikeSa *sa) {
  return sa->natVariant >= 1 && sa->natVariant <= 6 ? kNatT[sa->natVariant - 1].natD : 0;
}
// Unlike natDType this falls back to a real payload type, 21. OutNatOa tests natVariant itself
// before it asks.
uint8_t natOaType(const ikeSa *sa) {
  return sa->natVariant >= 1 && sa->natVariant <= 6 ? kNatT[sa->natVariant - 1].natOa : 21;
}

// ---- KE and nonce ----------------------------------------------------------------------------

int32_t OutKe(ikeMsgContext *ctx) {
  // Without PFS a Quick Mode message carries no KE payload, so writing nothing counts as success.
  if (ctx->xchg && !pfsOf(ctx))
    return 0;
  KeyExchange *kxp = kxOf(ctx);
  if (!kxp)
    return ERR_IKE_BAD_ARG;
  KeyExchange &kx = *kxp;
  // An existing pair is reused. For a responder InKe has already derived the shared secret from
  // it, and a fresh pair here would send a public value that doesn't match that secret.
  if (!kx.priv) {
    uint16_t g = ctx->xchg ? ctx->xchg->child.pfsGroup : ctx->sa->p1Attrs[4];
    if (g == 0 || !IKE_dhGroup(g))
      return ERR_IKE_BAD_KE;
    int32_t s = kxGenerate(kx, g);
    if (s < 0)
      return s;
  }
  return OutGen(ctx, NP_KE, static_cast<uint32_t>(kx.own.size()), kx.own.data());
}

int32_t InKe(ikeMsgContext *ctx) {
  if (ctx->xchg && !pfsOf(ctx))
    return ERR_IKE_BAD_KE;
  // CF_KE is set only after the agreement succeeded, so a second KE payload under the same ctx is
  // refused.
  if (ctx->flags & CF_KE)
    return ERR_IKE_BAD_KE;
  const uint8_t *body;
  uint32_t blen;
  int32_t s = InGen(ctx, &body, &blen);
  if (s < 0)
    return s;
  KeyExchange *kxp = kxOf(ctx);
  if (!kxp)
    return ERR_IKE_BAD_ARG;
  KeyExchange &kx = *kxp;
  // The child carries its own initiator flag because either end of the SA may start a Quick Mode.
  const bool responder = ctx->xchg ? !(ctx->xchg->child.flags & IPSEC_SA_INITIATOR)
                                    : !(ctx->sa->flags & IKE_SA_FLAG_INITIATOR);
  if (responder) {
    // A responder makes its key pair when the initiator's value arrives.
    uint16_t g = ctx->xchg ? ctx->xchg->child.pfsGroup : ctx->sa->p1Attrs[4];
    if (g == 0 || !IKE_dhGroup(g))
      return ERR_IKE_BAD_KE;
    kx.reset();
    s = kxGenerate(kx, g);
    if (s < 0)
      return s;
  }
  // An initiator must have made its pair in OutKe by now; without the private half the peer's
  // value can't be turned into a secret.
  if (!kx.priv)
    return ERR_IKE_BAD_KE;
  bool full = (IKE_ikeSettings()->keOptions & 2) != 0;
  s = kxAgree(kx, body, blen, full);
  if (s < 0)
    return s;
  ctx->flags |= CF_KE;
  return 0;
}

int32_t OutNonce(ikeMsgContext *ctx) {
  // This branch sends the child's nonce without filling it, so c->nonce must be ready beforehand.
  if (ctx->xchg) {
    ipsecSa *c = &ctx->xchg->child;
    return OutGen(ctx, NP_NONCE, 16, c->nonce);
  }
  ikeSa *sa = ctx->sa;
  // The first call of an initiator draws the nonce and points nonceI at the SA's own buffer. Later
  // calls find nonceI set and send the same 16 bytes, which keeps the transmitted nonce equal to
  // the one DoKe hashes.
  if (!sa->nonceI) {
    int32_t s = IKE_random(sa->nonce, 16);
    if (s < 0)
      return s;
    sa->nonceI = sa->nonce;
    sa->nonceILen = 16;
  }
  return OutGen(ctx, NP_NONCE, 16, sa->nonce);
}

int32_t InNonce(ikeMsgContext *ctx) {
  if (ctx->flags & CF_NONCE)
    return ERR_IKE_NO_NONCE;
  const uint8_t *body;
  uint32_t blen;
  int32_t s = InGen(ctx, &body, &blen);
  if (s < 0)
    return s;
  // IKEv1 allows 8 to 256 bytes of nonce data.
  if (blen < 8 || blen > 256)
    return ERR_IKE_BAD_LENGTH;
  uint8_t *copy = static_cast<uint8_t *>(std::malloc(blen));
  if (!copy)
    return ERR_MEM_ALLOC_FAIL;
  std::memcpy(copy, body, blen);
  uint8_t **slot;
  uint16_t *slotLen;
  uint8_t *own;
  bool initiator;
  if (ctx->xchg) {
    ipsecSa *c = &ctx->xchg->child;
    initiator = (c->flags & IPSEC_SA_INITIATOR) != 0;
    // What arrives is the other side's nonce, so an initiator fills nonceR and a responder nonceI.
    slot = initiator ? &c->nonceR : &c->nonceI;
    slotLen = initiator ? &c->nonceRLen : &c->nonceILen;
    own = c->nonce;
  } else {
    ikeSa *sa = ctx->sa;
    initiator = (sa->flags & IKE_SA_FLAG_INITIATOR) != 0;
    slot = initiator ? &sa->nonceR : &sa->nonceI;
    slotLen = initiator ? &sa->nonceRLen : &sa->nonceILen;
    own = sa->nonce;
  }
  // The slot may point at the SA's own nonce buffer, as OutNonce arranges, and that must not be
  // freed here. Afterwards the slot owns the new heap copy.
  if (*slot && *slot != own)
    std::free(*slot);
  *slot = copy;
  *slotLen = static_cast<uint16_t>(blen);
  ctx->flags |= CF_NONCE;
  return 0;
}

// ---- NAT discovery ---------------------------------------------------------------------------

namespace {
// Hashes both cookies with the address and port of one end. Each peer does this with the addresses
// it sees, so a mismatch means that something on the path rewrote the address or port.
int32_t natDHash(ikeMsgContext *ctx, uint8_t *out, int peerEnd) {
  ikeSa *sa = ctx->sa;
  const vsk_ipaddr &a = peerEnd ? sa->peerAddr : sa->hostAddr;
  // Our own port follows the flag, so hashes made after InNatD has switched ports cover the new
  // one.
  uint16_t port = peerEnd ? sa->peerPort : ((sa->natFlags & IKE_NAT_PORT_4500) ? kIkeNattPort : kIkePort);
  uint8_t ip[16];
  uint32_t ipLen;
  if (a.family == VSK_AF_INET6) {
    std::memcpy(ip, a.addr.v6, 16);
    ipLen = 16;
  } else {
    wr32(ip, a.addr.v4);
    ipLen = 4;
  }
  uint8_t pb[2];
  wr16(pb, port);
  return hashOf(sa->hashSuite, {{sa->icky, 8}, {sa->rcky, 8}, {ip, ipLen}, {pb, 2}}, out);
}
}  // namespace

int32_t OutNatD(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  uint8_t t = natDType(sa);
  if (!t)
    return 0;
  uint8_t h[64];
  uint32_t hl = sa->hashSuite->digestLen;
  // The receiver's end goes first and ours second. InNatD relies on this order when it reads the
  // first payload as the peer's view of us.
  int32_t s = natDHash(ctx, h, 1);
  if (s >= 0)
    s = OutGen(ctx, t, hl, h);
  if (s >= 0)
    s = natDHash(ctx, h, 0);
  if (s >= 0)
    s = OutGen(ctx, t, hl, h);
  return s;
}

int32_t InNatD(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  uint8_t t = natDType(sa);
  uint32_t hl = sa->hashSuite->digestLen;
  uint8_t own[64], peer[64];
  int32_t s = natDHash(ctx, own, 0);
  if (s >= 0)
    s = natDHash(ctx, peer, 1);
  if (s < 0)
    return s;
  int count = 0;
  bool peerMatched = false;
  while (ctx->nextPayload == t) {
    const uint8_t *body;
    uint32_t blen;
    s = InGen(ctx, &body, &blen);
    if (s < 0)
      return s;
    if (blen != hl)
      return ERR_IKE_BAD_LENGTH;
    if (count == 0) {
      // The first payload is the gateway's view of us.
      if (!ctEqual(body, own, hl)) {
        sa->natFlags |= IKE_NAT_LOCAL_BEHIND;
        IKE_trace("   NAT-D (us/NAT)");
      }
    } else if (ctEqual(body, peer, hl)) {
      // One match after the first payload is enough, since a peer with several addresses may send
      // a hash for each of them.
      peerMatched = true;
    }
    ++count;
  }
  // A single payload describes only our end and leaves nothing to judge the peer's end by.
  if (count == 1)
    return ERR_IKE_PAYLOAD_ORDER;
  if (!peerMatched) {
    sa->natFlags |= IKE_NAT_PEER_BEHIND;
    IKE_trace("   NAT-D (peer/NAT)");
  }
  sa->natFlags |= IKE_NAT_D_RECEIVED;
  // With a NAT at either end the initiator moves both ports to kIkeNattPort. The flag keeps the
  // switch from being repeated and tells natDHash which port to hash.
  if ((sa->flags & IKE_SA_FLAG_INITIATOR) &&
      (sa->natFlags & (IKE_NAT_LOCAL_BEHIND | IKE_NAT_PEER_BEHIND)) &&
      !(sa->natFlags & IKE_NAT_PORT_4500)) {
    sa->peerPort = kIkeNattPort;
    sa->localPort = kIkeNattPort;
    sa->natFlags |= IKE_NAT_PORT_4500;
  }
  return 0;
}

// Needs a detected NAT and one proto that has both UDP encapsulation and encapMode 2. At most two
// protos are looked at, whatever numProtos holds.
bool NeedNatOa(const ikeSa *sa, const ipsecSa *c) {
  if (!(sa->natFlags & (IKE_NAT_LOCAL_BEHIND | IKE_NAT_PEER_BEHIND)))
    return false;
  for (uint8_t i = 0; i < c->numProtos && i < 2; ++i)
    if (c->protos[i].udpEncap && c->protos[i].encapMode == 2)
      return true;
  return false;
}

int32_t OutNatOa(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  ipsecSa *c = &ctx->xchg->child;
  if (!NeedNatOa(sa, c) || !sa->natVariant)
    return 0;
  bool init = (c->flags & IPSEC_SA_INITIATOR) != 0;
  // The initiator's address comes first whichever side is sending, so a responder starts with the
  // peer's address.
  const vsk_ipaddr *order[2] = {init ? &sa->hostAddr : &sa->peerAddr,
                                init ? &sa->peerAddr : &sa->hostAddr};
  for (const vsk_ipaddr *a : order) {
    // The body is a type byte, three zero bytes and the address: 8 bytes for IPv4, 20 for IPv6.
    uint8_t b[20] = {};
    uint32_t n;
    if (a->family == VSK_AF_INET6) {
      b[0] = 5;
      std::memcpy(b + 4, a->addr.v6, 16);
      n = 20;
    } else {
      b[0] = 1;
      wr32(b + 4, a->addr.v4);
      n = 8;
    }
    int32_t s = OutGen(ctx, natOaType(sa), n, b);
    if (s < 0)
      return s;
  }
  return 0;
}

int32_t InNatOa(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  // The type is taken from the message, so the caller must already be standing on a NAT-OA
  // payload. At most two are consumed.
  uint8_t t = ctx->nextPayload;
  int count = 0;
  while (ctx->nextPayload == t && count < 2) {
    const uint8_t *b;
    uint32_t n;
    int32_t s = InGen(ctx, &b, &n);
    if (s < 0)
      return s;
    bool ok = (n >= 8 && b[0] == 1 && rd32(b + 4) != 0) || (n >= 20 && b[0] == 5);
    if (!ok)
      return ERR_IKE_BAD_EXCHANGE;
    ++count;
  }
  if (count == 1) {
    bool init = ctx->xchg && (ctx->xchg->child.flags & IPSEC_SA_INITIATOR);
    // The initiator's address comes first, so the absent one is the responder's: the peer if we
    // initiated, otherwise ourselves. It may be absent only when that end is not behind a NAT.
    bool missingBehind = init ? (sa->natFlags & IKE_NAT_PEER_BEHIND) : (sa->natFlags & IKE_NAT_LOCAL_BEHIND);
    if (missingBehind)
      return ERR_IKE_PAYLOAD_ORDER;
  }
  ctx->flags |= CF_NATOA;
  return 0;
}

// ---- Phase-1 keys ------------------------------------------------------------------------------

int32_t DoKe(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  Phase1 *k1 = p1(sa);
  const ikeHashSuite *h = sa->hashSuite;
  // Both nonces, the shared secret and the negotiated suites must be in place, so this runs after
  // the KE and nonce payloads have gone both ways.
  if (!k1 || !h || !sa->cipherSuite || k1->kx.secret.empty() || !sa->nonceI || !sa->nonceR)
    return ERR_IKE_BAD_ARG;
  Phase1 &k = *k1;
  uint32_t hl = h->digestLen;
  uint8_t buf[64];
  int32_t s;
  // SKEYID depends on the authentication method. A pre-shared key gives prf(psk, Ni | Nr); the
  // certificate methods give prf(Ni | Nr, g^xy), and their list has to agree with UseCert.
  switch (baseAuthMethod(sa->p1Attrs[3])) {
  case 1: {
    const uint8_t *psk;
    uint32_t pskLen;
    s = IKE_getPsk(&psk, &pskLen);
    if (s < 0)
      return s;
    s = prf(h, psk, pskLen, {{sa->nonceI, sa->nonceILen}, {sa->nonceR, sa->nonceRLen}}, buf);
    break;
  }
  case 3: case 8: case 9: case 10: case 11: {
    Bytes key(sa->nonceI, sa->nonceI + sa->nonceILen);
    key.insert(key.end(), sa->nonceR, sa->nonceR + sa->nonceRLen);
    s = prf(h, key.data(), key.size(), {{k.kx.secret.data(), k.kx.secret.size()}}, buf);
    break;
  }
  default:
    return ERR_IKE_BAD_ARG;
  }
  if (s < 0)
    return s;
  k.skeyid.assign(buf, buf + hl);
  const Bytes &gxy = k.kx.secret;
  // The octets 0, 1 and 2 tell SKEYID_d, SKEYID_a and SKEYID_e apart. The second and third also
  // take in the value before them, so the three calls must stay in this order.
  uint8_t c0 = 0, c1 = 1, c2 = 2;
  s = prf(h, k.skeyid.data(), hl, {{gxy.data(), gxy.size()}, {sa->icky, 8}, {sa->rcky, 8}, {&c0, 1}}, buf);
  if (s < 0)
    return s;
  k.skeyidD.assign(buf, buf + hl);
  s = prf(h, k.skeyid.data(), hl,
          {{k.skeyidD.data(), hl}, {gxy.data(), gxy.size()}, {sa->icky, 8}, {sa->rcky, 8}, {&c1, 1}}, buf);
  if (s < 0)
    return s;
  k.skeyidA.assign(buf, buf + hl);
  uint8_t skeyidE[64];
  s = prf(h, k.skeyid.data(), hl,
          {{k.skeyidA.data(), hl}, {gxy.data(), gxy.size()}, {sa->icky, 8}, {sa->rcky, 8}, {&c2, 1}},
          skeyidE);
  if (s < 0)
    return s;
  uint32_t keyLen = sa->encKeyLen;
  if (keyLen > sizeof sa->encKey)
    return ERR_IKE_BAD_KEY_SIZE;
  // A digest at least as long as the key is cut to size: 32 bytes of SKEYID_e give a 16-byte key
  // from the first 16.
  if (hl >= keyLen) {
    std::memcpy(sa->encKey, skeyidE, keyLen);
  } else {
    // K1 = prf(SKEYID_e, 0), Kn+1 = prf(SKEYID_e, Kn), concatenated.
    uint8_t kblock[64];
    uint8_t zero = 0;
    uint32_t have = 0;
    s = prf(h, skeyidE, hl, {{&zero, 1}}, kblock);
    while (s >= 0) {
      // With a 20-byte digest and a 32-byte key the first round copies 20 bytes, the second 12,
      // and the loop ends with have at 32.
      uint32_t take = keyLen - have < hl ? keyLen - have : hl;
      std::memcpy(sa->encKey + have, kblock, take);
      have += take;
      if (have >= keyLen)
        break;
      uint8_t prev[64];
      // prf writes its result to kblock, so the previous block goes in from a copy.
      std::memcpy(prev, kblock, hl);
      s = prf(h, skeyidE, hl, {{prev, hl}}, kblock);
    }
    OPENSSL_cleanse(kblock, sizeof kblock);
    if (s < 0)
      return s;
  }
  OPENSSL_cleanse(skeyidE, sizeof skeyidE);
  OPENSSL_cleanse(buf, sizeof buf);
  bool init = (sa->flags & IKE_SA_FLAG_INITIATOR) != 0;
  // The IV hash takes the initiator's public value first. Own and peer therefore swap with the
  // role, or the two ends would start from different IVs.
  const Bytes &gxi = init ? k.kx.own : k.kx.peer;
  const Bytes &gxr = init ? k.kx.peer : k.kx.own;
  uint8_t iv[64];
  s = hashOf(h, {{gxi.data(), gxi.size()}, {gxr.data(), gxr.size()}}, iv);
  if (s < 0)
    return s;
  // The IV is the front of the digest, one cipher block long.
  std::memcpy(sa->phase1Iv, iv, sa->cipherSuite->blockLen);
  IKE_trace("    Initialization vector ready");
  // Raised last, so that an error return above doesn't announce keys that are incomplete.
  sa->flags |= IKE_SA_FLAG_KEYS_READY;
  return 0;
}

// ---- Phase-1 identities and hashes ----------------------------------------------------------------

int32_t OutId(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  // CertOwnId runs first; the address identity below is built only if ownIdPayload is still null
  // afterwards.
  if (int32_t c = CertOwnId(ctx); c < 0)
    return c;
  if (!sa->ownIdPayload) {
    uint8_t body[20] = {};
    uint32_t n;
    if (sa->hostAddr.family == VSK_AF_INET6) {
      body[0] = 5;
      std::memcpy(body + 4, sa->hostAddr.addr.v6, 16);
      n = 20;
    } else {
      body[0] = 1;
      wr32(body + 4, sa->hostAddr.addr.v4);
      n = 8;
    }
    uint8_t *copy = static_cast<uint8_t *>(std::malloc(n + 4));
    if (!copy)
      return ERR_MEM_ALLOC_FAIL;
    // The stored form keeps a 4-byte payload header with the total length at offset 2, because
    // authHash reads the length there. An IPv4 identity has an 8-byte body and is stored as 12
    // bytes.
    copy[0] = copy[1] = 0;
    wr16(copy + 2, static_cast<uint16_t>(n + 4));
    std::memcpy(copy + 4, body, n);
    sa->ownIdPayload = copy;
  }
  uint16_t len = rd16(sa->ownIdPayload + 2);
  return OutGen(ctx, NP_ID, len - 4u, sa->ownIdPayload + 4);
}

// Gives the data length after the 4-byte ID header where the type fixes it: 4 or 16 for one
// address, 8 or 32 for an address with mask or a range. 0 means no fixed length, and callers then
// skip the check.
uint32_t idDataLen(uint8_t type) {
  switch (type) {
  case 1: return 4;
  case 4: case 7: return 8;
  case 5: return 16;
  case 6: case 8: return 32;
  default: return 0;
  }
}

int32_t InId(ikeMsgContext *ctx) {
  if (ctx->flags & CF_ID)
    return ERR_IKE_BAD_ID;
  const uint8_t *body;
  uint32_t blen;
  // Remembered before InGen reads the payload, since the copy below includes the header that body
  // leaves out.
  uint8_t *start = ctx->cursor;
  int32_t s = InGen(ctx, &body, &blen);
  if (s < 0)
    return s;
  if (blen < 4)
    return ERR_IKE_BAD_EXCHANGE;
  uint8_t type = body[0], proto = body[1];
  uint16_t port = rd16(body + 2);
  // A Phase 1 identity may leave protocol and port at zero or name UDP (17) and port 500.
  if ((proto != 0 && proto != 17) || (port != 0 && port != 500))
    return ERR_IKE_BAD_ID;
  if (type < 1 || type > 11)
    return ERR_IKE_BAD_EXCHANGE;
  uint32_t want = idDataLen(type);
  if (want && blen - 4 != want)
    return ERR_IKE_BAD_LENGTH;
  uint8_t *copy = static_cast<uint8_t *>(std::malloc(blen + 4));
  if (!copy)
    return ERR_MEM_ALLOC_FAIL;
  std::memcpy(copy, start, blen + 4);
  // Clears the next-payload byte, giving the copy the same form as ownIdPayload. The hash starts
  // at offset 4 and is not affected.
  copy[0] = 0;
  // The SA owns this copy, so one from an earlier payload is released before the pointer is
  // replaced.
  std::free(ctx->sa->peerIdPayload);
  ctx->sa->peerIdPayload = copy;
  ctx->flags |= CF_ID;
  return 0;
}

namespace {
// HASH_I when `initiatorHash`, else HASH_R.
int32_t authHash(ikeSa *sa, bool initiatorHash, uint8_t *out) {
  Phase1 *k1 = p1(sa);
  if (!k1)
    return ERR_IKE_BAD_ARG;
  Phase1 &k = *k1;
  bool weInit = (sa->flags & IKE_SA_FLAG_INITIATOR) != 0;
  const Bytes &gxi = weInit ? k.kx.own : k.kx.peer;
  const Bytes &gxr = weInit ? k.kx.peer : k.kx.own;
  const uint8_t *idI = weInit ? sa->ownIdPayload : sa->peerIdPayload;
  const uint8_t *idR = weInit ? sa->peerIdPayload : sa->ownIdPayload;
  const uint8_t *id = initiatorHash ? idI : idR;
  // DoKe must have run, saib must be filled, and the identity of the side being proven must
  // already have been sent or received.
  if (!id || k.skeyid.empty() || k.saib.empty())
    return ERR_IKE_BAD_ARG;
  uint32_t idLen = rd16(id + 2) - 4u;
  // For HASH_R the public values and the cookies trade places, while saib stays the same in both
  // hashes.
  const uint8_t *ckyA = initiatorHash ? sa->icky : sa->rcky;
  const uint8_t *ckyB = initiatorHash ? sa->rcky : sa->icky;
  const Bytes &gA = initiatorHash ? gxi : gxr;
  const Bytes &gB = initiatorHash ? gxr : gxi;
  return prf(sa->hashSuite, k.skeyid.data(), k.skeyid.size(),
             {{gA.data(), gA.size()}, {gB.data(), gB.size()}, {ckyA, 8}, {ckyB, 8},
              {k.saib.data(), k.saib.size()}, {id + 4, idLen}},
             out);
}
}  // namespace

int32_t AuthHash(ikeSa *sa, bool initiatorHash, uint8_t *out) { return authHash(sa, initiatorHash, out); }

int32_t OutHash(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  uint8_t h[64];
  // Our own role picks the hash, so an initiator sends HASH_I. InPeerAuth negates the same flag to
  // get the hash expected from the peer.
  int32_t s = authHash(sa, (sa->flags & IKE_SA_FLAG_INITIATOR) != 0, h);
  if (s < 0)
    return s;
  s = OutGen(ctx, NP_HASH, sa->hashSuite->digestLen, h);
  OPENSSL_cleanse(h, sizeof h);
  return s;
}

// Reads the peer's proof and computes the hash it must match, but leaves the comparison to the
// caller. With digestLenOnly false a body of another length passes, such as a signature. The
// expected buffer needs room for a full digest.
int32_t InPeerAuth(ikeMsgContext *ctx, bool digestLenOnly, const uint8_t **body, uint32_t *blen,
                   uint8_t *expected) {
  ikeSa *sa = ctx->sa;
  int32_t s = InGen(ctx, body, blen);
  if (s < 0)
    return s;
  if (digestLenOnly && *blen != sa->hashSuite->digestLen)
    return ERR_IKE_BAD_LENGTH;
  return authHash(sa, !(sa->flags & IKE_SA_FLAG_INITIATOR), expected);
}

int32_t InHash(ikeMsgContext *ctx) {
  const uint8_t *body;
  uint32_t blen;
  uint8_t h[64];
  int32_t s = InPeerAuth(ctx, true, &body, &blen, h);
  if (s < 0)
    return s;
  // InPeerAuth has already held blen to the digest length, so this compares the whole hash.
  bool same = ctEqual(h, body, blen);
  OPENSSL_cleanse(h, sizeof h);
  return same ? 0 : ERR_IKE_BAD_HASH;
}

int32_t InCR(ikeMsgContext *ctx) {
  const uint8_t *b;
  uint32_t n;
  int32_t s = InGen(ctx, &b, &n);
  if (s < 0)
    return s;
  if (n < 1)
    return ERR_IKE_BAD_EXCHANGE;
  // Encoding 4 is an X.509 signature certificate; a request for another kind ends the parse with
  // an error.
  if (b[0] != 4)
    return ERR_IKE_CERT_ENCODING;
  ctx->sa->flags |= IKE_SA_FLAG_PEER_CERT_REQUEST;
  return 0;
}

int32_t InCert(ikeMsgContext *ctx) {
  const uint8_t *b;
  uint32_t n;
  int32_t s = InGen(ctx, &b, &n);
  if (s < 0)
    return s;
  if (n < 1)
    return ERR_IKE_BAD_EXCHANGE;
  // This only adds a trace line; encoding 1 still fails on the next test.
  if (b[0] == 1)
    IKE_trace("PKCS7 wrapped certificate not enabled");
  if (b[0] != 4)
    return ERR_IKE_CERT_ENCODING;
  if (ctx->numCerts >= 8)
    return ERR_IKE_BAD_CERT;
  // The certificate starts after the encoding byte, hence b + 1 and n - 1.
  ctx->certs[ctx->numCerts++] = ikeCertRef{b + 1, n - 1};
  return 0;
}

// Names the same methods as the certificate case in DoKe; a method added to one has to be added to
// the other.
bool UseCert(const ikeSa *sa) {
  uint16_t m = baseAuthMethod(sa->p1Attrs[3]);
  return m == 3 || (m >= 8 && m <= 11);
}

// ---- Vendor IDs -----------------------------------------------------------------------------------

int32_t OutVid(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  bool init = (sa->flags & IKE_SA_FLAG_INITIATOR) != 0;
  uint8_t md[16];
  int32_t s = 0;
  for (int i = 0; i < 6 && s >= 0; ++i) {
    // An initiator offers all six variants, while a responder answers with just the one in
    // natVariant: variant 2 sends row 1 alone.
    if (!init && sa->natVariant != static_cast<uint32_t>(i + 1))
      continue;
    md5Of(kNatT[i].text, md);
    s = OutGen(ctx, NP_VID, 16, md);
  }
  // InVid makes dpdSeq non-zero when the peer announces DPD, so a responder can answer in kind.
  if (s >= 0 && (init || sa->dpdSeq))
    s = OutGen(ctx, NP_VID, 16, kVidDpd);
  const ikeSettings *set = IKE_ikeSettings();
  if (s >= 0 && ((init && set->xauthRole && set->xauthMode > 5) || (sa->flags & IKE_SA_FLAG_XAUTH_PENDING)))
    s = OutGen(ctx, NP_VID, 8, kVidXauth);
  if (s >= 0) {
    md5Of("FRAGMENTATION", md);
    s = OutGen(ctx, NP_VID, 16, md);
  }
  for (int32_t i = 0; s >= 0 && ctx->remaining > 8; ++i) {
    uint8_t buf[256];
    uint16_t len = 0;
    // Four bytes are kept back for the payload header: 100 bytes remaining leave room for 96, and
    // 1000 are capped at 256.
    uint16_t room = static_cast<uint16_t>(ctx->remaining - 4 < sizeof buf ? ctx->remaining - 4 : sizeof buf);
    // A negative result ends the list of custom IDs; a zero length only skips that index.
    if (IKE_customHooks().getVid(buf, room, &len, i) < 0)
      break;
    if (len)
      s = OutGen(ctx, NP_VID, len, buf);
  }
  return s;
}

int32_t InVid(ikeMsgContext *ctx) {
  ikeSa *sa = ctx->sa;
  const uint8_t *b;
  uint32_t n;
  int32_t s = InGen(ctx, &b, &n);
  if (s < 0)
    return s;
  uint8_t md[16];
  if (n == 16) {
    for (int i = 0; i < 6; ++i) {
      md5Of(kNatT[i].text, md);
      if (std::memcmp(md, b, 16) == 0) {
        IKE_trace("   VID: %s", kNatT[i].text);
        // The lowest number wins in whatever order the IDs arrive: variant 4 followed by variant 1
        // ends at 1, and a further 4 changes nothing.
        if (sa->natVariant == 0 || sa->natVariant > static_cast<uint32_t>(i + 1))
          sa->natVariant = static_cast<uint32_t>(i + 1);
        return 0;
      }
    }
    if (std::memcmp(b, kVidDpd, 16) == 0) {
      IKE_trace("   VID: Dead Peer Detection 1.0");
      if (sa->dpdSeq == 0) {
        uint32_t r = 0;
        IKE_random(&r, 4);
        // The starting number is kept to 31 bits and forced from 0 to 1, because 0 stands for no
        // DPD.
        r &= 0x7FFFFFFF;
        sa->dpdSeq = r ? r : 1;
      }
      return 0;
    }
  }
  // Fragmentation comes as the 16 octets alone or followed by 4 octets of capability flags; peers
  // that send the flags cut whole messages, header included, and expect ours cut so.
  md5Of("FRAGMENTATION", md);
  if ((n == 16 || n == 20) && std::memcmp(b, md, 16) == 0) {
    IKE_trace("   VID: IKE Fragmentation Support");
    sa->fragAllowed = 1;
    sa->fragOwn = 1;
    if (n == 20)
      sa->fragWhole = 1;
    return 0;
  }
  if (n == 8 && std::memcmp(b, kVidXauth, 8) == 0) {
    IKE_trace("   VID: XAUTH");
    return 0;
  }
  if (n == 20 && std::memcmp(b, kVidMaxSession, 20) == 0) {
    sa->sessionLimitMark = 31;
    IKE_trace("Restrict max session payload recevied");
    return 0;
  }
  // An unknown vendor ID is no error; it is traced and passed over.
  IKE_trace("   VID: (%u bytes)", n);
  return 0;
}

}  // namespace ikev1
