// Payload primitives, the PRF, key pairs and the per-SA key material of the IKEv1 exchanges,
// and the registration of the state table.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <array>
#include <cstdint>

#include "ike/v1/ikev1_int.h"

namespace ikev1 {

// ---- Key exchange -----------------------------------------------------------------------

namespace {

// Builds and parses IKEv1 payloads at the cursor of a message context, and computes the keys and
// hashes they need. Writers and readers both move the cursor and keep the remaining count in step
// with it. Key material sits in a global table with one record per SA slot, reached through p1 and
// p2, which empty a record whose slot changed hands. A key pair must come from kxGenerate before
// kxAgree can derive the secret. OutHash12 and InHash12 share one keyed hash, and IKEv1_init ties
// the handlers to their states.
BIGNUM *modpPrime(uint16_t group) {
  switch (group) {
  case 1: return BN_get_rfc2409_prime_768(nullptr);
  case 2: return BN_get_rfc2409_prime_1024(nullptr);
  case 5: return BN_get_rfc3526_prime_1536(nullptr);
  case 14: return BN_get_rfc3526_prime_2048(nullptr);
  case 15: return BN_get_rfc3526_prime_3072(nullptr);
  case 16: return BN_get_rfc3526_prime_4096(nullptr);
  case 17: return BN_get_rfc3526_prime_6144(nullptr);
  case 18: return BN_get_rfc3526_prime_8192(nullptr);
  default: return nullptr;
  }
}

// Writes coord only for a curve it knows; null sends the callers on to the MODP groups. 521 bits
// round up to 66 bytes.
const char *curveName(uint16_t group, uint32_t *coord) {
  switch (group) {
  case 19: *coord = 32; return "P-256";
  case 20: *coord = 48; return "P-384";
  case 21: *coord = 66; return "P-521";
  default: return nullptr;
  }
}

}  // namespace

void KeyExchange::reset() {
  if (priv) {
    // The group tells which type priv points to, so it must still be set here and is cleared only
    // afterwards.
    if (group >= 19)
      EVP_PKEY_free(static_cast<EVP_PKEY *>(priv));
    else
      BN_clear_free(static_cast<BIGNUM *>(priv));
  }
  priv = nullptr;
  group = 0;
  own.clear();
  peer.clear();
  wipe(secret);
}

// Starts from an empty kx and sets group and priv only on success, so a failed call leaves no
// half-made pair.
int32_t kxGenerate(KeyExchange &kx, uint16_t group) {
  kx.reset();
  uint32_t coord = 0;
  if (const char *curve = curveName(group, &coord)) {
    EVP_PKEY *pk = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    if (!pk)
      return ERR_IKE_BAD_KE;
    // Room for the largest curve, 133 bytes with the leading format byte. P-256 returns 65 bytes:
    // a 4 for an uncompressed point, which own leaves out, and 64 bytes of x||y.
    uint8_t pub[1 + 2 * 66];
    size_t n = 0;
    if (!EVP_PKEY_get_octet_string_param(pk, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &n) ||
        n != 1 + 2 * coord || pub[0] != 4) {
      EVP_PKEY_free(pk);
      return ERR_IKE_BAD_KE;
    }
    kx.group = group;
    kx.priv = pk;
    kx.own.assign(pub + 1, pub + n);
    return 0;
  }
  BIGNUM *p = modpPrime(group);
  if (!p)
    return ERR_IKE_BAD_KE;
  int plen = BN_num_bytes(p);
  uint8_t rnd[64];
  int32_t s = IKE_random(rnd, sizeof rnd);
  BIGNUM *x = s >= 0 ? BN_bin2bn(rnd, sizeof rnd, nullptr) : nullptr;
  OPENSSL_cleanse(rnd, sizeof rnd);
  BIGNUM *g = BN_new();
  BIGNUM *e = BN_new();
  BN_CTX *bc = BN_CTX_new();
  bool ok = x && g && e && bc && BN_set_word(g, 2) && BN_mod_exp(e, g, x, p, bc);
  if (ok) {
    // Padded to the length of the prime, so group 14 gives 256 bytes even when the number starts
    // with zero bytes.
    kx.own.assign(static_cast<size_t>(plen), 0);
    ok = BN_bn2binpad(e, kx.own.data(), plen) == plen;
  }
  // These calls accept null, so one clean-up serves success and failure. x is left out because it
  // becomes kx.priv.
  BN_free(g);
  BN_free(e);
  BN_CTX_free(bc);
  BN_free(p);
  if (!ok) {
    BN_clear_free(x);
    kx.own.clear();
    return ERR_IKE_BAD_KE;
  }
  kx.group = group;
  kx.priv = x;
  return 0;
}

// Needs a pair from kxGenerate. Once that is found the old secret is wiped, and every error after
// that leaves secret empty. fullPoint matters for the curves only.
int32_t kxAgree(KeyExchange &kx, const uint8_t *peer, uint32_t len, bool fullPoint) {
  if (!kx.priv)
    return ERR_IKE_BAD_KE;
  wipe(kx.secret);
  uint32_t coord = 0;
  if (const char *curve = curveName(kx.group, &coord)) {
    // The peer's value is bare x||y, 64 bytes for P-256; the format byte is put back in front for
    // OpenSSL.
    if (len != 2 * coord)
      return ERR_EC_BAD_POINT_LENGTH;
    uint8_t pt[1 + 2 * 66];
    pt[0] = 4;
    std::memcpy(pt + 1, peer, len);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pt, 1 + len);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *fc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *peerKey = nullptr;
    bool ok = params && fc && EVP_PKEY_fromdata_init(fc) > 0 &&
              EVP_PKEY_fromdata(fc, &peerKey, EVP_PKEY_PUBLIC_KEY, params) > 0;
    EVP_PKEY_CTX_free(fc);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX *dc = ok ? EVP_PKEY_CTX_new(static_cast<EVP_PKEY *>(kx.priv), nullptr) : nullptr;
    size_t n = 0;
    ok = dc && EVP_PKEY_derive_init(dc) > 0 && EVP_PKEY_derive_set_peer(dc, peerKey) > 0 &&
         EVP_PKEY_derive(dc, nullptr, &n) > 0;
    if (ok) {
      kx.secret.assign(n, 0);
      ok = EVP_PKEY_derive(dc, kx.secret.data(), &n) > 0;
    }
    EVP_PKEY_CTX_free(dc);
    EVP_PKEY_free(peerKey);
    if (!ok) {
      wipe(kx.secret);
      return ERR_IKE_BAD_KE;
    }
    if (fullPoint) {
      // The whole shared point x||y: the derive call gives x only, so multiply ourselves.
      int nid = kx.group == 19 ? NID_X9_62_prime256v1 : kx.group == 20 ? NID_secp384r1 : NID_secp521r1;
      EC_GROUP *grp = EC_GROUP_new_by_curve_name(nid);
      EC_POINT *q = grp ? EC_POINT_new(grp) : nullptr;
      EC_POINT *z = grp ? EC_POINT_new(grp) : nullptr;
      // d must start as null: EVP_PKEY_get_bn_param then allocates the number, which is freed
      // below.
      BIGNUM *d = nullptr, *x = BN_new(), *y = BN_new();
      BN_CTX *bc = BN_CTX_new();
      bool okp = q && z && x && y && bc &&
                 EVP_PKEY_get_bn_param(static_cast<EVP_PKEY *>(kx.priv), OSSL_PKEY_PARAM_PRIV_KEY, &d) &&
                 EC_POINT_oct2point(grp, q, pt, 1 + len, bc) &&
                 EC_POINT_mul(grp, z, nullptr, q, d, bc) &&
                 EC_POINT_get_affine_coordinates(grp, z, x, y, bc);
      if (okp) {
        // Replaces the x-only secret by both coordinates, each padded to full width: 64 bytes for
        // P-256, 132 for P-521.
        kx.secret.assign(2 * coord, 0);
        okp = BN_bn2binpad(x, kx.secret.data(), static_cast<int>(coord)) == static_cast<int>(coord) &&
              BN_bn2binpad(y, kx.secret.data() + coord, static_cast<int>(coord)) == static_cast<int>(coord);
      }
      BN_clear_free(d);
      BN_free(x);
      BN_free(y);
      BN_CTX_free(bc);
      EC_POINT_free(q);
      EC_POINT_clear_free(z);
      EC_GROUP_free(grp);
      if (!okp) {
        wipe(kx.secret);
        return ERR_IKE_BAD_KE;
      }
    }
    kx.peer.assign(peer, peer + len);
    return 0;
  }
  BIGNUM *p = modpPrime(kx.group);
  if (!p)
    return ERR_IKE_BAD_KE;
  int plen = BN_num_bytes(p);
  if (len != static_cast<uint32_t>(plen)) {
    BN_free(p);
    return ERR_IKE_BAD_LENGTH;
  }
  BIGNUM *f = BN_bin2bn(peer, static_cast<int>(len), nullptr);
  BIGNUM *pm1 = BN_dup(p);
  BIGNUM *k = BN_new();
  BN_CTX *bc = BN_CTX_new();
  // 1 < f < p - 1, so a peer cannot force a trivial secret.
  bool ok = f && pm1 && k && bc && BN_sub_word(pm1, 1) && BN_cmp(f, BN_value_one()) > 0 &&
            BN_cmp(f, pm1) < 0 && BN_mod_exp(k, f, static_cast<BIGNUM *>(kx.priv), p, bc);
  if (ok) {
    // Leading zero bytes are kept, because both ends must feed the same byte string into the PRF.
    kx.secret.assign(static_cast<size_t>(plen), 0);
    ok = BN_bn2binpad(k, kx.secret.data(), plen) == plen;
  }
  BN_free(f);
  BN_free(pm1);
  BN_clear_free(k);
  BN_CTX_free(bc);
  BN_free(p);
  if (!ok) {
    wipe(kx.secret);
    return ERR_IKE_BAD_KE;
  }
  kx.peer.assign(peer, peer + len);
  return 0;
}

// ---- The SA's record ------------------------------------------------------------------------

namespace {
// What IKEv1 keeps for one IKE SA beyond the core's slot: the phase-1 keys and the Quick Mode
// key exchange of each exchange slot. One record per slot of the SA table, held by the SA whose
// id it names; another SA taking the slot finds it emptied.
struct SaRecord {
  uint32_t owner = 0;
  Phase1 p1;
  std::array<Phase2, kIkeXchgSlots> p2;
};
std::array<SaRecord, kIkeSaSlots> g_records;

void clearP1(Phase1 &k) {
  k.kx.reset();
  wipe(k.skeyid);
  wipe(k.skeyidD);
  wipe(k.skeyidA);
  k.saib.clear();
  k.chosenTransform = 0;
}

void clearP2(Phase2 &k) {
  k.kx.reset();
  k.idci.clear();
  k.idcr.clear();
  k.msgId = 0;
}

void clearRecord(SaRecord &r) {
  clearP1(r.p1);
  for (auto &k : r.p2)
    clearP2(k);
  r.owner = 0;
}

// The index of `p` in the array at `base` of `n` elements, or -1 when it points elsewhere
// (compared as addresses: a pointer outside the array has no defined difference with it).
template <typename T>
int slotOf(const T *p, const T *base, int n) {
  // The order test comes before the subtraction, which would wrap for an address below base. An
  // address two elements on gives 2; one inside an element fails the remainder test.
  auto a = reinterpret_cast<std::uintptr_t>(p), b = reinterpret_cast<std::uintptr_t>(base);
  if (!p || a < b || (a - b) % sizeof(T) != 0 || (a - b) / sizeof(T) >= static_cast<std::uintptr_t>(n))
    return -1;
  return static_cast<int>((a - b) / sizeof(T));
}

// The record of `sa`, emptied first when the slot changed hands; null for an SA that is no
// slot of the SA table.
SaRecord *findRecord(const ikeSa *sa) {
  int i = slotOf<ikeSa>(sa, m_ikeSa, kIkeSaSlots);
  if (i < 0)
    return nullptr;
  SaRecord &r = g_records[static_cast<size_t>(i)];
  // The id, not the address, tells who holds the slot: a new SA in an old slot has the same
  // address and would otherwise find the last one's keys.
  if (r.owner != sa->id) {
    clearRecord(r);
    r.owner = sa->id;
  }
  return &r;
}
}  // namespace

Phase1 *p1(ikeSa *sa) {
  SaRecord *r = findRecord(sa);
  if (!r) {
    IKE_trace("  IKE SA %p names no slot of the SA table: refused", static_cast<void *>(sa));
    return nullptr;
  }
  return &r->p1;
}

// x must lie in the exchange array of this very sa. A pointer got for an earlier message stays
// valid, but its contents are emptied when p2 is next called with a new message id in that slot.
Phase2 *p2(ikeSa *sa, ikeXchg *x) {
  SaRecord *r = findRecord(sa);
  int j = r ? slotOf<ikeXchg>(x, sa->xchg, kIkeXchgSlots) : -1;
  if (j < 0) {
    IKE_trace("  exchange %p of IKE SA %p names no slot of the tables: refused", static_cast<void *>(x),
              static_cast<void *>(sa));
    return nullptr;
  }
  Phase2 &k = r->p2[static_cast<size_t>(j)];
  if (k.msgId != x->msgId) {
    clearP2(k);
    k.msgId = x->msgId;
  }
  return &k;
}

void freeAll() {
  for (auto &r : g_records)
    clearRecord(r);
}

// ---- PRF -----------------------------------------------------------------------------------

namespace {
const EVP_MD *mdOf(const ikeHashSuite *h) {
  if (!h)
    return nullptr;
  switch (h->v1Hash) {
  case 1: return EVP_md5();
  case 2: return EVP_sha1();
  case 4: return EVP_sha256();
  case 5: return EVP_sha384();
  case 6: return EVP_sha512();
  default: return nullptr;
  }
}
}  // namespace

// out must have room for the digest: 32 bytes for SHA-256, 64 for the longest one.
int32_t prf(const ikeHashSuite *h, const uint8_t *key, size_t keyLen,
            std::initializer_list<Piece> pieces, uint8_t *out) {
  const EVP_MD *md = mdOf(h);
  if (!md)
    return ERR_IKE_NO_HASH;
  // Fetched once, on the first call, and kept; a failed fetch is kept too, so later calls fail as
  // well.
  static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac)
    return ERR_IKE_NO_HASH;
  EVP_MAC_CTX *c = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_end()};
  // EVP_MAC_init takes a null key to mean that no new key is given, so an empty key needs a
  // pointer that is not null.
  static const uint8_t empty = 0;
  bool ok = c && EVP_MAC_init(c, keyLen ? key : &empty, keyLen, params);
  for (const Piece &pc : pieces)
    if (ok && pc.n)
      ok = EVP_MAC_update(c, pc.p, pc.n);
  size_t n = 0;
  ok = ok && EVP_MAC_final(c, out, &n, 64);
  EVP_MAC_CTX_free(c);
  return ok ? 0 : ERR_IKE_NO_HASH;
}

int32_t hashOf(const ikeHashSuite *h, std::initializer_list<Piece> pieces, uint8_t *out) {
  const EVP_MD *md = mdOf(h);
  if (!md)
    return ERR_IKE_NO_HASH;
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  bool ok = c && EVP_DigestInit_ex(c, md, nullptr);
  for (const Piece &pc : pieces)
    if (ok && pc.n)
      ok = EVP_DigestUpdate(c, pc.p, pc.n);
  ok = ok && EVP_DigestFinal_ex(c, out, nullptr);
  EVP_MD_CTX_free(c);
  return ok ? 0 : ERR_IKE_NO_HASH;
}

// Takes the same time wherever the bytes differ. With n = 0 it reports equal, so lengths must be
// checked first, as InHash12 does.
bool ctEqual(const uint8_t *a, const uint8_t *b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

// ---- Generic payloads ----------------------------------------------------------------------

int32_t OutGen(ikeMsgContext *ctx, uint8_t type, uint32_t len, const uint8_t *data,
               uint8_t **body) {
  // The 16-bit length field counts the 4-byte header, so a body may have at most 65531 bytes.
  if (len + 4 > 0xFFFF || ctx->remaining < len + 4)
    return ERR_IKE_BUFFER_TOO_SMALL;
  uint8_t *h = ctx->cursor;
  // link points at the next-payload byte of what came before, which can be filled in only now that
  // the type is known. This payload's own byte stays 0 and ends the chain unless another one
  // follows.
  if (ctx->link)
    *ctx->link = type;
  h[0] = 0;
  h[1] = 0;
  wr16(h + 2, static_cast<uint16_t>(len + 4));
  if (data && len)
    std::memcpy(h + 4, data, len);
  else if (len)
    std::memset(h + 4, 0, len);
  ctx->link = h;
  ctx->cursor += len + 4;
  ctx->remaining -= len + 4;
  ctx->length += len + 4;
  if (body)
    *body = h + 4;
  return 0;
}

// minLen has to be 4 or more, since passing the first test is what allows the length field to be
// read.
int32_t payloadLength(const ikeMsgContext *ctx, uint16_t minLen, uint16_t *plen) {
  if (ctx->remaining < minLen)
    return ERR_IKE_BAD_LENGTH;
  *plen = rd16(ctx->cursor + 2);
  if (*plen < minLen)
    return ERR_IKE_BAD_EXCHANGE;
  if (*plen > ctx->remaining)
    return ERR_IKE_BAD_LENGTH;
  return 0;
}

// Checks nothing itself: plen must have passed payloadLength. The next type is read before the
// cursor leaves the header.
void passPayload(ikeMsgContext *ctx, uint16_t plen) {
  ctx->nextPayload = ctx->cursor[0];
  ctx->cursor += plen;
  ctx->remaining -= plen;
}

int32_t InGen(ikeMsgContext *ctx, const uint8_t **body, uint32_t *bodyLen) {
  uint16_t plen = 0;
  if (int32_t s = payloadLength(ctx, 4, &plen); s < 0)
    return s;
  if (body)
    *body = ctx->cursor + 4;
  if (bodyLen)
    *bodyLen = plen - 4u;
  passPayload(ctx, plen);
  return 0;
}

// Each step moves at least 4 bytes and never past avail, so the walk ends and avail - off cannot
// wrap. Bytes after the last payload are not counted: payloads of 20 and 12 bytes with 40
// available give 32.
int32_t chainLength(const uint8_t *p, uint32_t avail, uint8_t first, uint32_t *out) {
  uint32_t off = 0;
  uint8_t np = first;
  while (np != 0) {
    if (avail - off < 4)
      return ERR_IKE_BAD_LENGTH;
    uint16_t plen = rd16(p + off + 2);
    if (plen < 4)
      return ERR_IKE_BAD_EXCHANGE;
    if (plen > avail - off)
      return ERR_IKE_BAD_LENGTH;
    np = p[off];
    off += plen;
  }
  *out = off;
  return 0;
}

// The message id follows two 8-byte cookies and four single bytes in the ISAKMP header, hence
// offset 20.
uint32_t msgIdOf(const ikeMsgContext *ctx) { return rd32(ctx->header + 20); }

int32_t OutHashGen(ikeMsgContext *ctx, uint8_t **hashBody) {
  const ikeHashSuite *h = ctx->sa->hashSuite;
  if (!h)
    return ERR_IKE_BAD_ARG;
  return OutGen(ctx, NP_HASH, h->digestLen, nullptr, hashBody);
}

namespace {
// Ni_b takes part only in HASH(2): a Quick Mode initiator receiving message 2 or a responder
// building it.
bool useNi(const ikeMsgContext *ctx) {
  const ikeXchg *x = ctx->xchg;
  return x && (x->state == IKE_STATE_QUICK_I2 || x->state == IKE_STATE_QUICK_R1) && x->child.nonceI;
}

int32_t hash12(ikeMsgContext *ctx, const uint8_t *data, uint32_t len, uint8_t *out) {
  ikeSa *sa = ctx->sa;
  Phase1 *k1 = p1(sa);
  // An empty key means that phase 1 has not derived it yet, or that the record was just emptied
  // for a new SA.
  if (!k1 || k1->skeyidA.empty())
    return ERR_IKE_BAD_ARG;
  Phase1 &k = *k1;
  uint8_t mid[4];
  wr32(mid, msgIdOf(ctx));
  const ipsecSa *c = ctx->xchg ? &ctx->xchg->child : nullptr;
  bool ni = useNi(ctx);
  int32_t s = prf(sa->hashSuite, k.skeyidA.data(), k.skeyidA.size(),
                  {{mid, 4}, {ni ? c->nonceI : nullptr, ni ? c->nonceILen : 0u}, {data, len}}, out);
  if (s >= 0)
    IKE_trace(ni ? "    HASH(2)" : "    HASH(1)");
  return s;
}
}  // namespace

int32_t OutHash12(ikeMsgContext *ctx, uint8_t *hashBody) {
  // Hashes from just behind the digest to the cursor, so it must run after the last covered
  // payload is written. hashSuite is not tested here; OutHashGen has done that.
  const uint8_t *start = hashBody + ctx->sa->hashSuite->digestLen;
  return hash12(ctx, start, static_cast<uint32_t>(ctx->cursor - start), hashBody);
}

// Has to run before the other parsers of a protected message: it leaves the cursor on the first
// payload the hash covers, and updates the SA's activity times and flags only after the hash has
// matched.
int32_t InHash12(ikeMsgContext *ctx) {
  if (ctx->nextPayload != NP_HASH)
    return ERR_IKE_BAD_HASH;
  const uint8_t *body;
  uint32_t blen;
  int32_t s = InGen(ctx, &body, &blen);
  if (s < 0)
    return s;
  ikeSa *sa = ctx->sa;
  uint32_t hl = sa->hashSuite ? sa->hashSuite->digestLen : 0;
  if (blen != hl || hl == 0)
    return ERR_IKE_BAD_LENGTH;
  // Measures the real payload chain, so that bytes behind it, such as cipher padding, stay out of
  // the hash.
  uint32_t rest = 0;
  s = chainLength(ctx->cursor, ctx->remaining, ctx->nextPayload, &rest);
  if (s < 0)
    return s;
  uint8_t mine[64];
  s = hash12(ctx, ctx->cursor, rest, mine);
  if (s < 0)
    return s;
  bool same = ctEqual(mine, body, hl);
  OPENSSL_cleanse(mine, sizeof mine);
  if (!same)
    return ERR_IKE_BAD_HASH;
  // Only a message that proved its key counts as a sign of life: it renews the activity time and
  // ends a running dead-peer query.
  if (isPhase1Done(sa)) {
    sa->lastActivityMs = IKE_nowMs();
    sa->flags &= ~IKE_SA_FLAG_DPD_FAILED;
    sa->dpdQueryMs = 0;
    if (!(sa->flags & IKE_SA_FLAG_CONFIRMED)) {
      sa->flags |= IKE_SA_FLAG_CONFIRMED;
      if (!(sa->flags & IKE_SA_FLAG_XAUTH_PENDING)) {
        // A message within the same millisecond still gets a later stamp than the establishment.
        if (sa->lastActivityMs == sa->establishedMs)
          sa->lastActivityMs++;
        IKE_finalizeSa(sa, sa->establishedMs);
      }
    }
  }
  ctx->flags |= CF_HASH_OK;
  return 0;
}

// ---- Attributes ----------------------------------------------------------------------------

int32_t OutAttrB(ikeMsgContext *ctx, uint16_t type, uint16_t value) {
  if (ctx->remaining < 4)
    return ERR_IKE_BUFFER_TOO_SMALL;
  // The high type bit marks the short form, with the value where the length would be: type 11 and
  // value 1 give 80 0B 00 01. The length field of the enclosing payload is left alone.
  wr16(ctx->cursor, static_cast<uint16_t>(type | 0x8000));
  wr16(ctx->cursor + 2, value);
  ctx->cursor += 4;
  ctx->remaining -= 4;
  ctx->length += 4;
  return 0;
}

int32_t OutAttrV(ikeMsgContext *ctx, uint16_t type, uint16_t len, const uint8_t *data) {
  if (ctx->remaining < 4u + len)
    return ERR_IKE_BUFFER_TOO_SMALL;
  wr16(ctx->cursor, static_cast<uint16_t>(type & 0x7FFF));
  wr16(ctx->cursor + 2, len);
  if (len)
    std::memcpy(ctx->cursor + 4, data, len);
  ctx->cursor += 4u + len;
  ctx->remaining -= 4u + len;
  ctx->length += 4u + len;
  return 0;
}

int32_t OutAttrLife(ikeMsgContext *ctx, uint16_t typeAttr, uint16_t lifeType, uint16_t durAttr,
                    uint32_t value) {
  int32_t s = OutAttrB(ctx, typeAttr, lifeType);
  if (s < 0)
    return s;
  // 28800 fits 16 bits and goes out in the short form; 86400 does not and takes 4 value bytes, 00
  // 01 51 80.
  if (value <= 0xFFFF)
    return OutAttrB(ctx, durAttr, static_cast<uint16_t>(value));
  uint8_t v[4];
  wr32(v, value);
  return OutAttrV(ctx, durAttr, 4, v);
}

// p and n move only on success. The short form sets v16 and v32 alike; the long form sets v16 for
// 2 bytes and v32 for 4, and a value of another length has to be read through value.
int32_t InAttrBV(const uint8_t *&p, uint32_t &n, uint16_t *type, uint16_t *len, uint16_t *v16,
                 uint32_t *v32, const uint8_t **value) {
  if (n < 4)
    return ERR_IKE_BAD_LENGTH;
  uint16_t t = rd16(p);
  *type = t & 0x7FFF;
  *v32 = 0;
  *v16 = 0;
  if (value)
    *value = nullptr;
  if (t & 0x8000) {
    *len = 0;
    *v16 = rd16(p + 2);
    *v32 = *v16;
    p += 4;
    n -= 4;
    return 0;
  }
  uint16_t l = rd16(p + 2);
  if (l == 0)
    return ERR_IKE_BAD_ATTR;
  if (l > n - 4)
    return ERR_IKE_BAD_LENGTH;
  *len = l;
  if (l == 4)
    *v32 = rd32(p + 4);
  if (l == 2)
    *v16 = rd16(p + 4);
  if (value)
    *value = p + 4;
  p += 4u + l;
  n -= 4u + l;
  return 0;
}

// Above 65000 two neighbouring methods share a base: 65001 and 65002 both give 1, 65005 and 65006
// both give 3.
uint16_t baseAuthMethod(uint16_t m) {
  return m > 65000 ? static_cast<uint16_t>((m - 64999) / 2) : m;
}

const char *notifyName(uint16_t t) {
  switch (t) {
  case N_CONNECTED: return "CONNECTED";
  case N_RESPONDER_LIFETIME: return "RESPONDER-LIFETIME";
  case N_REPLAY_STATUS: return "REPLAY-STATUS";
  case N_INITIAL_CONTACT: return "INITIAL-CONTACT";
  case N_R_U_THERE: return "R-U-THERE";
  case N_R_U_THERE_ACK: return "R-U-THERE-ACK";
  case N_TRY_NEW_UDP_PORT: return "TRY_NEW_UDP_PORT";
  case N_NO_PROPOSAL_CHOSEN: return "NO-PROPOSAL-CHOSEN";
  case N_PAYLOAD_MALFORMED: return "PAYLOAD-MALFORMED";
  case 24: return "AUTHENTICATION-FAILED";
  case 18: return "INVALID-ID-INFORMATION";
  default: return "NOTIFY";
  }
}

}  // namespace ikev1

using namespace ikev1;

namespace {
// Each entry pairs the handler for a received message with the one for sending; null means the
// state has no handler in that direction. Static storage keeps the addresses handed to
// IKE_setStateInfo valid.
const ikeStateInfo kInfoIO{info_in, info_out};
const ikeStateInfo kMainI1{nullptr, mainI1_out};
const ikeStateInfo kMainI2{mainI2_in, mainI2_out};
const ikeStateInfo kMainI3{mainI3_in, mainI3_out};
const ikeStateInfo kMainI4{mainI4_in, nullptr};
const ikeStateInfo kMainR1{mainR1_in, mainR1_out};
const ikeStateInfo kMainR2{mainR2_in, mainR2_out};
const ikeStateInfo kMainR3{mainR3_in, mainR3_out};
const ikeStateInfo kFinalIR{nullptr, nullptr};
const ikeStateInfo kQuickI1{nullptr, quickI1_out};
const ikeStateInfo kQuickI2{quickI2_in, quickI2_out};
const ikeStateInfo kQuickI2c{quickI2c_in, nullptr};
const ikeStateInfo kRawO{nullptr, raw_out};
const ikeStateInfo kQuickR1{quickR1_in, quickR1_out};
const ikeStateInfo kQuickR2{quickR2_in, nullptr};
const ikeStateInfo kCfgR1{cfgR1_in, cfgR1_out};
const ikeStateInfo kCfgR{cfgR_in, nullptr};
const ikeStateInfo kCfgI1{nullptr, cfgI1_out};
const ikeStateInfo kCfgI2{cfgI2_in, nullptr};
}  // namespace

void IKEv1_init(void) {
  // Both roles of Main Mode and Quick Mode: the gateway may start phase 1 toward us (its SA
  // ended before ours) and child SAs (a rekey or a new one).
  IKE_setStateInfo(IKE_STATE_INFO, &kInfoIO);
  IKE_setStateInfo(IKE_STATE_MAIN_I1, &kMainI1);
  IKE_setStateInfo(IKE_STATE_MAIN_I2, &kMainI2);
  IKE_setStateInfo(IKE_STATE_MAIN_I3, &kMainI3);
  IKE_setStateInfo(IKE_STATE_MAIN_I4, &kMainI4);
  IKE_setStateInfo(IKE_STATE_MAIN_R1, &kMainR1);
  IKE_setStateInfo(IKE_STATE_MAIN_R2, &kMainR2);
  IKE_setStateInfo(IKE_STATE_MAIN_R3, &kMainR3);
  // Finished states share the entry without handlers. CFG_XAUTH_END is among them, so the exchange
  // has no reply handler once InCfg_R has taken an XAuth result.
  for (IkeV1State s : {IKE_STATE_MAIN_I_DONE, IKE_STATE_MAIN_R_DONE, IKE_STATE_QUICK_I_DONE, IKE_STATE_QUICK_R_DONE,
                       IKE_STATE_CFG_I_DONE, IKE_STATE_CFG_XAUTH_END, IKE_STATE_CFG_R_DONE})
    IKE_setStateInfo(s, &kFinalIR);
  IKE_setStateInfo(IKE_STATE_QUICK_I1, &kQuickI1);
  IKE_setStateInfo(IKE_STATE_QUICK_I2, &kQuickI2);
  IKE_setStateInfo(IKE_STATE_QUICK_I2C, &kQuickI2c);
  IKE_setStateInfo(IKE_STATE_QUICK_R1, &kQuickR1);
  IKE_setStateInfo(IKE_STATE_QUICK_R2, &kQuickR2);
  IKE_setStateInfo(IKE_STATE_RAW, &kRawO);
  IKE_setStateInfo(IKE_STATE_CFG_R1, &kCfgR1);
  IKE_setStateInfo(IKE_STATE_CFG_R, &kCfgR);
  IKE_setStateInfo(IKE_STATE_CFG_I1, &kCfgI1);
  IKE_setStateInfo(IKE_STATE_CFG_I2, &kCfgI2);
}

// KeyExchange has no destructor, so private keys still held at the end are released only by this
// reset of every record. No lock is taken here.
void IKEv1_shutdown(void) { freeAll(); }
