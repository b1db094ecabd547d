/*
 * Provides key generation, point encoding, ECDSA and ECDH on P-256, P-384 and P-521, built on
 * OpenSSL. A curve is named by the address of one of three static descriptors, which leads to a
 * group and prime cached for the whole process and set up on first use. Coordinates, scalars and
 * signature halves travel as PFE elements, each holding a BIGNUM, and are written as fixed-width
 * big-endian strings. Parsing a point checks only its form and range; makePoint is the on-curve
 * check, and EC_verifyPublicKey, ECDSA_verifySignature and ECDH_generateSharedSecretAux run it
 * themselves.
 */
#include "kit/crypto/ec.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>
#include <mutex>
#include <new>

#include "kit/crypto/ec_impl.h"
#include "kit/crypto/fips_status.h"
#include "kit/crypto/rs_signature.h"
#include "kit/crypto/vlong_impl.h"
#include "kit/platform/memory.h"

using namespace kova::kit::detail;

namespace {

// field.curve stays null until initGroups sets it, so a field must be fetched through
// EC_getUnderlyingField. idx() compares addresses, so a copy of one of these objects is not
// recognised as a curve.
EllipticCurve gP256{NID_X9_62_prime256v1, "P-256", 256, 19, {nullptr}};
EllipticCurve gP384{NID_secp384r1, "P-384", 384, 20, {nullptr}};
EllipticCurve gP521{NID_secp521r1, "P-521", 521, 21, {nullptr}};

// Both arrays are indexed by idx(). They are filled once under gOnce, only read afterwards and
// kept for the life of the process, so users must not free what they get from them.
struct GroupCache {
  EC_GROUP *group[3] = {};
  BIGNUM *prime[3] = {};
};
GroupCache gCache;
std::once_flag gOnce;

int idx(PEllipticCurvePtr c) { return c == &gP256 ? 0 : c == &gP384 ? 1 : c == &gP521 ? 2 : -1; }

void initGroups() {
  gP256.field.curve = &gP256;
  gP384.field.curve = &gP384;
  gP521.field.curve = &gP521;
  // The order must match idx(), or a curve would be paired with another curve's group and prime.
  const EllipticCurve *all[3] = {&gP256, &gP384, &gP521};
  for (int i = 0; i < 3; i++) {
    gCache.group[i] = EC_GROUP_new_by_curve_name(all[i]->nid);
    gCache.prime[i] = BN_new();
    if (gCache.group[i]) EC_GROUP_get_curve(gCache.group[i], gCache.prime[i], nullptr, nullptr, nullptr);
  }
}

// Frees the point on each way out of a scope and wipes its coordinates, which matters when it
// holds a shared secret. p may be null. A copy would free the same point twice, so guards are not
// to be copied.
struct PointGuard {
  EC_POINT *p;
  ~PointGuard() { EC_POINT_clear_free(p); }
};

// The point for (x, y), or NULL when it is not a valid public point.
EC_POINT *makePoint(PEllipticCurvePtr curve, const BIGNUM *x, const BIGNUM *y) {
  const EC_GROUP *g = ecGroup(curve);
  const BIGNUM *p = ecPrime(curve);
  if (!g || !x || !y) return nullptr;
  // Range and sign are checked here so that a coordinate such as x + p cannot pass as another
  // spelling of x. A zero coordinate is refused as well, before the curve equation is tried.
  if (BN_is_zero(x) || BN_is_zero(y) || BN_is_negative(x) || BN_is_negative(y) || BN_cmp(x, p) >= 0 ||
      BN_cmp(y, p) >= 0)
    return nullptr;
  EC_POINT *pt = EC_POINT_new(g);
  // These curves have cofactor 1, so a point on the curve other than infinity has the full order
  // and needs no separate order check.
  if (!pt || EC_POINT_set_affine_coordinates(g, pt, x, y, bnCtx()) != 1 || EC_POINT_is_on_curve(g, pt, bnCtx()) != 1 ||
      EC_POINT_is_at_infinity(g, pt)) {
    EC_POINT_free(pt);
    return nullptr;
  }
  return pt;
}

// Leading zeros keep the width fixed: 300 in 4 bytes becomes 00 00 01 2c. A value too big for len
// makes BN_bn2binpad return -1 and the result false.
bool writePad(const BIGNUM *v, ubyte *buf, ubyte4 len) { return BN_bn2binpad(v, buf, (int)len) == (int)len; }

// Digest to integer as FIPS 186-4 says: the leftmost order-bits bits.
} // namespace

namespace kova::kit::detail {

const EC_GROUP *ecGroup(PEllipticCurvePtr c) {
  std::call_once(gOnce, initGroups);
  int i = idx(c);
  return i < 0 ? nullptr : gCache.group[i];
}

const BIGNUM *ecPrime(PEllipticCurvePtr c) {
  std::call_once(gOnce, initGroups);
  int i = idx(c);
  return i < 0 ? nullptr : gCache.prime[i];
}

// Rounds up to whole bytes: 256 bits give 32, 384 give 48, and 521 give (521 + 7) / 8 = 66, the
// figure behind the 66 in the buffer sizes.
ubyte4 ecElemLen(PEllipticCurvePtr c) { return c ? (c->bits + 7) / 8 : 0; }

// Does not call makePoint, so the coordinates should be checked beforehand, as
// ECDSA_verifySignature does. The leading 4 marks an uncompressed point, followed by x and y at n
// bytes each.
EVP_PKEY *ecPublicPkey(PEllipticCurvePtr curve, const BIGNUM *x, const BIGNUM *y) {
  ubyte4 n = ecElemLen(curve);
  ubyte pub[1 + 2 * 66];
  pub[0] = 4;
  if (!writePad(x, pub + 1, n) || !writePad(y, pub + 1 + n, n)) return nullptr;
  OSSL_PARAM p[3] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(curve->groupName), 0),
                     OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub, 1 + 2 * n),
                     OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY *pk = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &pk, EVP_PKEY_PUBLIC_KEY, p);
  EVP_PKEY_CTX_free(ctx);
  return pk;
}

// The public point is worked out again from k, so a caller needs only the scalar and cannot supply
// a mismatched pair. The caller frees the result.
EVP_PKEY *ecPrivatePkey(PEllipticCurvePtr curve, const BIGNUM *k) {
  const EC_GROUP *g = ecGroup(curve);
  if (!g || !k) return nullptr;
  EC_POINT *q = EC_POINT_new(g);
  ubyte pub[1 + 2 * 66];
  size_t pubLen = 0;
  if (q && EC_POINT_mul(g, q, k, nullptr, nullptr, bnCtx()) == 1)
    pubLen = EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, bnCtx());
  EC_POINT_free(q);
  if (pubLen == 0) return nullptr;
  OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
  EVP_PKEY *pk = nullptr;
  if (b && OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, curve->groupName, 0) == 1 &&
      OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, k) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub, pubLen) == 1) {
    OSSL_PARAM *p = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (p && ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &pk, EVP_PKEY_KEYPAIR, p);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(p);
  }
  OSSL_PARAM_BLD_free(b);
  return pk;
}

} // namespace kova::kit::detail

extern "C" {

PEllipticCurvePtr const PrimeECP256 = &gP256;
PEllipticCurvePtr const PrimeECP384 = &gP384;
PEllipticCurvePtr const PrimeECP521 = &gP521;

PEllipticCurvePtr EC_curveForGroup(ubyte4 groupNum) {
  switch (groupNum) {
  case 19: return PrimeECP256;
  case 20: return PrimeECP384;
  case 21: return PrimeECP521;
  default: return nullptr;
  }
}

ubyte4 EC_curveBits(PEllipticCurvePtr curve) { return idx(curve) < 0 ? 0 : curve->bits; }

PrimeFieldPtr EC_getUnderlyingField(PEllipticCurvePtr curve) {
  std::call_once(gOnce, initGroups);
  return idx(curve) < 0 ? nullptr : &curve->field;
}

// One prefix byte plus two coordinates: 65 bytes for P-256, 97 for P-384 and 133 for P-521. An
// unknown curve is reported as ERR_NULL_POINTER.
MSTATUS EC_getPointByteStringLen(PEllipticCurvePtr curve, sbyte4 *pLen) {
  if (!pLen || idx(curve) < 0) return ERR_NULL_POINTER;
  *pLen = (sbyte4)(1 + 2 * ecElemLen(curve));
  return OK;
}

MSTATUS PRIMEFIELD_getElementByteStringLen(PrimeFieldPtr field, sbyte4 *pLen) {
  if (!field || !pLen || !field->curve) return ERR_NULL_POINTER;
  *pLen = (sbyte4)ecElemLen(field->curve);
  return OK;
}

MSTATUS PRIMEFIELD_newElement(PrimeFieldPtr field, PFEPtr *ppElem) {
  if (!field || !ppElem) return ERR_NULL_POINTER;
  auto *e = new (std::nothrow) PFE{BN_secure_new()};
  if (!e || !e->bn) {
    delete e;
    return ERR_MEM_ALLOC_FAIL;
  }
  *ppElem = e;
  return OK;
}

// The field is not used, which is why EC_deleteKey can pass null. A null element is skipped, so
// cleanup code may call this for elements that were never made.
MSTATUS PRIMEFIELD_deleteElement(PrimeFieldPtr, PFEPtr *ppElem) {
  if (!ppElem) return ERR_NULL_POINTER;
  if (*ppElem) {
    BN_clear_free((*ppElem)->bn);
    delete *ppElem;
    *ppElem = nullptr;
  }
  return OK;
}

MSTATUS PRIMEFIELD_setToByteString(PrimeFieldPtr field, PFEPtr elem, const ubyte *bytes, sbyte4 len) {
  if (!field || !elem || (!bytes && len)) return ERR_NULL_POINTER;
  if (len < 0) return ERR_BAD_LENGTH;
  if (!BN_bin2bn(bytes, len, elem->bn)) return ERR_MEM_ALLOC_FAIL;
  // elem has been overwritten by now, so a value of p or more is set to 0 and not left in the
  // element out of range.
  if (BN_cmp(elem->bn, ecPrime(field->curve)) >= 0) {
    BN_zero(elem->bn);
    return ERR_EC_ELEMENT_TOO_BIG;
  }
  return OK;
}

MSTATUS PRIMEFIELD_writeByteString(PrimeFieldPtr, const PFE *elem, ubyte *buf, sbyte4 len) {
  if (!elem || !buf) return ERR_NULL_POINTER;
  if (len < 0 || BN_num_bytes(elem->bn) > len) return ERR_BUFFER_OVERFLOW;
  return BN_bn2binpad(elem->bn, buf, len) == len ? OK : ERR_BUFFER_OVERFLOW;
}

MSTATUS PRIMEFIELD_copyElement(PrimeFieldPtr, PFEPtr dst, const PFE *src) {
  if (!dst || !src) return ERR_NULL_POINTER;
  return BN_copy(dst->bn, src->bn) ? OK : ERR_MEM_ALLOC_FAIL;
}

intBoolean PRIMEFIELD_isZero(PrimeFieldPtr, const PFE *elem) { return !elem || BN_is_zero(elem->bn); }

MSTATUS EC_newKey(PEllipticCurvePtr curve, ECCKey **ppKey) {
  if (!ppKey) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  PrimeFieldPtr f = EC_getUnderlyingField(curve);
  if (!f) return ERR_EC_UNKNOWN_CURVE;
  // The key starts with privateKey false, and ECDSA_signDigestRaw refuses it until that flag is
  // set, which belongs after filling k.
  auto *k = new (std::nothrow) ECCKey{};
  if (!k) return ERR_MEM_ALLOC_FAIL;
  k->pCurve = curve;
  if (PRIMEFIELD_newElement(f, &k->Qx) < 0 || PRIMEFIELD_newElement(f, &k->Qy) < 0 ||
      PRIMEFIELD_newElement(f, &k->k) < 0) {
    EC_deleteKey(&k);
    return ERR_MEM_ALLOC_FAIL;
  }
  *ppKey = k;
  return OK;
}

MSTATUS EC_deleteKey(ECCKey **ppKey) {
  if (!ppKey) return ERR_NULL_POINTER;
  if (*ppKey) {
    PRIMEFIELD_deleteElement(nullptr, &(*ppKey)->Qx);
    PRIMEFIELD_deleteElement(nullptr, &(*ppKey)->Qy);
    PRIMEFIELD_deleteElement(nullptr, &(*ppKey)->k);
    delete *ppKey;
    *ppKey = nullptr;
  }
  return OK;
}

MSTATUS EC_generateKeyPair(PEllipticCurvePtr curve, RNGFun rngFun, void *rngArg, PFEPtr k, PFEPtr Qx, PFEPtr Qy) {
  if (!k || !Qx || !Qy) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  const EC_GROUP *g = ecGroup(curve);
  if (!g) return ERR_EC_UNKNOWN_CURVE;
  if (!rngFun) rngFun = RANDOM_rngFun;
  // k = (c mod (n - 1)) + 1 with c of order-length + 8 random bytes (FIPS 186-4 B.4.1).
  ubyte4 n = ecElemLen(curve) + 8;
  // Sized for P-521, whose 66 + 8 = 74 bytes are the most that n can reach; P-256 uses 40.
  ubyte buf[66 + 8];
  sbyte4 rs = rngFun(rngArg, n, buf);
  if (rs < 0) return rs;
  BIGNUM *c = BN_secure_new();
  BIGNUM *nm1 = BN_dup(EC_GROUP_get0_order(g));
  EC_POINT *q = EC_POINT_new(g);
  MSTATUS s = ERR_EC;
  // Reducing by order - 1 and adding 1 puts k between 1 and order - 1, so it is never 0. With an
  // order of 7, c = 12 gives 0 + 1 = 1 and c = 11 gives 5 + 1 = 6.
  if (c && nm1 && q && BN_bin2bn(buf, (int)n, c) && BN_sub_word(nm1, 1) && BN_mod(k->bn, c, nm1, bnCtx()) &&
      BN_add_word(k->bn, 1)) {
    BN_set_flags(k->bn, BN_FLG_CONSTTIME);
    if (EC_POINT_mul(g, q, k->bn, nullptr, nullptr, bnCtx()) == 1 &&
        EC_POINT_get_affine_coordinates(g, q, Qx->bn, Qy->bn, bnCtx()) == 1)
      s = OK;
  }
  VSK_memwipe(buf, sizeof buf);
  BN_clear_free(c);
  BN_free(nm1);
  EC_POINT_free(q);
  return s;
}

MSTATUS EC_writePointToBuffer(PEllipticCurvePtr curve, const PFE *Qx, const PFE *Qy, ubyte *buf, sbyte4 bufLen) {
  if (!Qx || !Qy || !buf) return ERR_NULL_POINTER;
  if (idx(curve) < 0) return ERR_EC_UNKNOWN_CURVE;
  ubyte4 n = ecElemLen(curve);
  if (bufLen < (sbyte4)(1 + 2 * n)) return ERR_BUFFER_OVERFLOW;
  buf[0] = 4;
  return writePad(Qx->bn, buf + 1, n) && writePad(Qy->bn, buf + 1 + n, n) ? OK : ERR_BUFFER_OVERFLOW;
}

// Accepts just the uncompressed form and checks each coordinate against the prime, not the curve
// equation; EC_verifyPublicKey does that. On success the caller owns both elements, on failure
// neither is handed out.
MSTATUS EC_byteStringToPoint(PEllipticCurvePtr curve, const ubyte *s, sbyte4 len, PFEPtr *pQx, PFEPtr *pQy) {
  if (!s || !pQx || !pQy) return ERR_NULL_POINTER;
  PrimeFieldPtr f = EC_getUnderlyingField(curve);
  if (!f) return ERR_EC_UNKNOWN_CURVE;
  sbyte4 n = (sbyte4)ecElemLen(curve);
  if (len != 1 + 2 * n) return ERR_EC_BAD_POINT_LENGTH;
  if (s[0] != 4) return ERR_EC_INVALID_KEY;
  PFEPtr x = nullptr, y = nullptr;
  MSTATUS st = PRIMEFIELD_newElement(f, &x);
  if (st >= 0) st = PRIMEFIELD_newElement(f, &y);
  if (st >= 0) st = PRIMEFIELD_setToByteString(f, x, s + 1, n);
  if (st >= 0) st = PRIMEFIELD_setToByteString(f, y, s + 1 + n, n);
  if (st < 0) {
    PRIMEFIELD_deleteElement(f, &x);
    PRIMEFIELD_deleteElement(f, &y);
    return st;
  }
  *pQx = x;
  *pQy = y;
  return OK;
}

MSTATUS EC_verifyPublicKey(PEllipticCurvePtr curve, const PFE *Qx, const PFE *Qy) {
  if (!Qx || !Qy) return ERR_NULL_POINTER;
  if (idx(curve) < 0) return ERR_EC_UNKNOWN_CURVE;
  PointGuard p{makePoint(curve, Qx->bn, Qy->bn)};
  return p.p ? OK : ERR_EC_POINT_NOT_ON_CURVE;
}

MSTATUS EC_setPointFromRawXY(PEllipticCurvePtr curve, const ubyte *xy, sbyte4 len, PFEPtr Qx, PFEPtr Qy) {
  if (!xy || !Qx || !Qy) return ERR_NULL_POINTER;
  PrimeFieldPtr f = EC_getUnderlyingField(curve);
  if (!f) return ERR_EC_UNKNOWN_CURVE;
  sbyte4 n = (sbyte4)ecElemLen(curve);
  if (len != 2 * n) return ERR_EC_BAD_POINT_LENGTH;
  MSTATUS s = PRIMEFIELD_setToByteString(f, Qx, xy, n);
  if (s >= 0) s = PRIMEFIELD_setToByteString(f, Qy, xy + n, n);
  return s;
}

MSTATUS ECDSA_RAC_sign(PEllipticCurvePtr curve, const PFE *k, RNGFun, void *, const ubyte *digest, ubyte4 digestLen,
                       PFEPtr r, PFEPtr s) {
  if (!k || !digest || !r || !s) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (idx(curve) < 0) return ERR_EC_UNKNOWN_CURVE;
  // The per-signature nonce comes from OpenSSL's own generator.
  EVP_PKEY *pk = ecPrivatePkey(curve, k->bn);
  if (!pk) return ERR_EC_INVALID_KEY;
  BIGNUM *sr = nullptr, *ss = nullptr;
  MSTATUS st = ERR_EC;
  if (signDigestRS(pk, digest, digestLen, &sr, &ss) && BN_copy(r->bn, sr) && BN_copy(s->bn, ss)) st = OK;
  BN_free(sr);
  BN_free(ss);
  EVP_PKEY_free(pk);
  return st;
}

MSTATUS ECDSA_verifySignature(PEllipticCurvePtr curve, const PFE *Qx, const PFE *Qy, const ubyte *digest,
                              ubyte4 digestLen, const PFE *r, const PFE *s) {
  if (!Qx || !Qy || !digest || !r || !s) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (idx(curve) < 0) return ERR_EC_UNKNOWN_CURVE;
  {
    PointGuard p{makePoint(curve, Qx->bn, Qy->bn)};
    if (!p.p) return ERR_EC_POINT_NOT_ON_CURVE;
  }
  EVP_PKEY *pk = ecPublicPkey(curve, Qx->bn, Qy->bn);
  if (!pk) return ERR_EC_INVALID_KEY;
  const MSTATUS st = verifyDigestRS(pk, digest, digestLen, r->bn, s->bn) ? OK : ERR_EC_BAD_SIGNATURE;
  EVP_PKEY_free(pk);
  return st;
}

MSTATUS ECDSA_signDigestRaw(const ECCKey *key, const ubyte *digest, ubyte4 digestLen, ubyte *sig, ubyte4 sigLen) {
  if (!key || !sig) return ERR_NULL_POINTER;
  if (!key->privateKey) return ERR_EC_INVALID_KEY;
  ubyte4 n = ecElemLen(key->pCurve);
  // A longer buffer is allowed, but only the first 2 * n bytes are written. ECDSA_verifyDigestRaw
  // insists on exactly that length: 64, 96 or 132 bytes.
  if (sigLen < 2 * n) return ERR_BUFFER_OVERFLOW;
  PrimeFieldPtr f = EC_getUnderlyingField(key->pCurve);
  PFEPtr r = nullptr, s = nullptr;
  MSTATUS st = PRIMEFIELD_newElement(f, &r);
  if (st >= 0) st = PRIMEFIELD_newElement(f, &s);
  if (st >= 0) st = ECDSA_RAC_sign(key->pCurve, key->k, RANDOM_rngFun, nullptr, digest, digestLen, r, s);
  if (st >= 0) st = writePad(r->bn, sig, n) && writePad(s->bn, sig + n, n) ? OK : ERR_EC;
  PRIMEFIELD_deleteElement(f, &r);
  PRIMEFIELD_deleteElement(f, &s);
  return st;
}

MSTATUS ECDSA_verifyDigestRaw(const ECCKey *key, const ubyte *digest, ubyte4 digestLen, const ubyte *sig,
                              ubyte4 sigLen) {
  if (!key || !sig) return ERR_NULL_POINTER;
  ubyte4 n = ecElemLen(key->pCurve);
  if (sigLen != 2 * n) return ERR_EC_BAD_SIGNATURE;
  // r and s are numbers modulo the curve order, not field elements, so they are read straight into
  // BIGNUMs without the comparison with the prime in PRIMEFIELD_setToByteString.
  PFE r{BN_bin2bn(sig, (int)n, nullptr)}, s{BN_bin2bn(sig + n, (int)n, nullptr)};
  MSTATUS st = r.bn && s.bn ? ECDSA_verifySignature(key->pCurve, key->Qx, key->Qy, digest, digestLen, &r, &s)
                            : ERR_MEM_ALLOC_FAIL;
  BN_free(r.bn);
  BN_free(s.bn);
  return st;
}

MSTATUS ECDH_allocateEcdhContext(ECDHContext **ppCtx) {
  if (!ppCtx) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  *ppCtx = new (std::nothrow) ECDHContext{};
  return *ppCtx ? OK : ERR_MEM_ALLOC_FAIL;
}

MSTATUS ECDH_freeEcdhContext(ECDHContext **ppCtx) {
  if (!ppCtx) return ERR_NULL_POINTER;
  ECDHContext *c = *ppCtx;
  if (c) {
    EC_deleteKey(&c->pOwnKey);
    EC_deleteKey(&c->pPeerKey);
    if (c->pZ) {
      // zLen must still match the allocation, as it decides how much of the secret is wiped before
      // the memory is freed.
      VSK_memwipe(c->pZ, (size_t)c->zLen);
      void *z = c->pZ;
      VSK_free(&z);
    }
    delete c;
  }
  *ppCtx = nullptr;
  return OK;
}

MSTATUS ECDH_generateSharedSecretAux(PEllipticCurvePtr curve, const PFE *peerQx, const PFE *peerQy, const PFE *scalar,
                                     ubyte **ppZ, sbyte4 *pZLen, sbyte4 flag) {
  if (!peerQx || !peerQy || !scalar || !ppZ || !pZLen) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  const EC_GROUP *g = ecGroup(curve);
  if (!g) return ERR_EC_UNKNOWN_CURVE;
  // An off-curve peer point would leak bits of the scalar (invalid-curve attack).
  PointGuard peer{makePoint(curve, peerQx->bn, peerQy->bn)};
  if (!peer.p) return ERR_EC_POINT_NOT_ON_CURVE;
  PointGuard shared{EC_POINT_new(g)};
  BIGNUM *k = BN_dup(scalar->bn);
  BIGNUM *x = BN_new(), *y = BN_new();
  MSTATUS st = ERR_EC;
  ubyte4 n = ecElemLen(curve);
  // A nonzero flag returns x alone, 32 bytes for P-256; zero returns x followed by y, 64 bytes.
  ubyte4 zLen = flag ? n : 2 * n;
  void *z = nullptr;
  if (k && x && y && shared.p) {
    // The constant-time flag goes on a copy, since scalar is const and belongs to the caller.
    BN_set_flags(k, BN_FLG_CONSTTIME);
    // A zero scalar leads to the point at infinity, which has no x coordinate to share, so both
    // cases end in ERR_EC.
    if (!BN_is_zero(k) && EC_POINT_mul(g, shared.p, nullptr, peer.p, k, bnCtx()) == 1 &&
        !EC_POINT_is_at_infinity(g, shared.p) &&
        EC_POINT_get_affine_coordinates(g, shared.p, x, y, bnCtx()) == 1 && VSK_alloc(zLen, &z) >= 0) {
      auto *zb = static_cast<ubyte *>(z);
      if (writePad(x, zb, n) && (flag || writePad(y, zb + n, n))) {
        *ppZ = zb;
        *pZLen = (sbyte4)zLen;
        // *ppZ now owns the buffer; clearing z keeps the cleanup below from wiping and freeing it.
        // The caller must release it with VSK_free, after wiping it as ECDH_freeEcdhContext does.
        z = nullptr;
        st = OK;
      }
    }
  }
  if (z) {
    VSK_memwipe(z, zLen);
    VSK_free(&z);
  }
  BN_clear_free(k);
  BN_clear_free(x);
  BN_clear_free(y);
  return st;
}

} // extern "C"
