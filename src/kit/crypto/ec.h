// Elliptic curves P-256, P-384 and P-521: prime-field elements, keys, ECDSA (raw r, s)
// and ECDH (RFC 5903: the x coordinate, (bits + 7) / 8 bytes). Peer points are checked to
// lie on the curve.
#pragma once

#include "kit/crypto/random.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef const struct EllipticCurve *PEllipticCurvePtr;
typedef const struct PrimeField *PrimeFieldPtr;
typedef struct PFE *PFEPtr;     // a field element (value below the field prime)

extern PEllipticCurvePtr const PrimeECP256;
extern PEllipticCurvePtr const PrimeECP384;
extern PEllipticCurvePtr const PrimeECP521;
#define EC_P256 PrimeECP256
#define EC_P384 PrimeECP384
#define EC_P521 PrimeECP521

// By IKE group number (19, 20, 21) or NULL.
PEllipticCurvePtr EC_curveForGroup(ubyte4 groupNum);
ubyte4 EC_curveBits(PEllipticCurvePtr curve);

PrimeFieldPtr EC_getUnderlyingField(PEllipticCurvePtr curve);
// Uncompressed point length: 1 + 2 * element length.
MSTATUS EC_getPointByteStringLen(PEllipticCurvePtr curve, sbyte4 *pLen);
MSTATUS PRIMEFIELD_getElementByteStringLen(PrimeFieldPtr field, sbyte4 *pLen);
MSTATUS PRIMEFIELD_newElement(PrimeFieldPtr field, PFEPtr *ppElem);
MSTATUS PRIMEFIELD_deleteElement(PrimeFieldPtr field, PFEPtr *ppElem);
// Big-endian; leading zeros skipped; ERR_EC_ELEMENT_TOO_BIG when not below the prime.
MSTATUS PRIMEFIELD_setToByteString(PrimeFieldPtr field, PFEPtr elem, const ubyte *bytes, sbyte4 len);
// Right-aligned big-endian into len bytes; ERR_BUFFER_OVERFLOW when it does not fit.
MSTATUS PRIMEFIELD_writeByteString(PrimeFieldPtr field, const struct PFE *elem, ubyte *buf, sbyte4 len);
MSTATUS PRIMEFIELD_copyElement(PrimeFieldPtr field, PFEPtr dst, const struct PFE *src);
intBoolean PRIMEFIELD_isZero(PrimeFieldPtr field, const struct PFE *elem);

// A key: the curve, the public point and, for a private key, the scalar k.
typedef struct ECCKey {
  PEllipticCurvePtr pCurve;
  PFEPtr Qx;
  PFEPtr Qy;
  PFEPtr k;            // scalar (kept in a field-sized element; below the group order)
  intBoolean privateKey;
} ECCKey;

MSTATUS EC_newKey(PEllipticCurvePtr curve, ECCKey **ppKey);
MSTATUS EC_deleteKey(ECCKey **ppKey);      // wipes the scalar
// A fresh key pair into the given elements.
MSTATUS EC_generateKeyPair(PEllipticCurvePtr curve, RNGFun rngFun, void *rngArg, PFEPtr k, PFEPtr Qx, PFEPtr Qy);
// Uncompressed point 0x04 || x || y into buf (bufLen at least the point length).
MSTATUS EC_writePointToBuffer(PEllipticCurvePtr curve, const struct PFE *Qx, const struct PFE *Qy, ubyte *buf,
                              sbyte4 bufLen);
// Parses an uncompressed point of exactly the point length into two new elements.
// ERR_EC_BAD_POINT_LENGTH, ERR_EC_INVALID_KEY (form byte), ERR_EC_ELEMENT_TOO_BIG.
MSTATUS EC_byteStringToPoint(PEllipticCurvePtr curve, const ubyte *s, sbyte4 len, PFEPtr *pQx, PFEPtr *pQy);
// 0 when both coordinates are non-zero, below the prime and the point is on the curve.
MSTATUS EC_verifyPublicKey(PEllipticCurvePtr curve, const struct PFE *Qx, const struct PFE *Qy);
// Point from the raw x || y form (no form byte) that IKE carries.
MSTATUS EC_setPointFromRawXY(PEllipticCurvePtr curve, const ubyte *xy, sbyte4 len, PFEPtr Qx, PFEPtr Qy);

// ECDSA over a digest (truncated to the order's length as FIPS 186-4 says).
// r and s are field-sized elements; write them with PRIMEFIELD_writeByteString.
MSTATUS ECDSA_RAC_sign(PEllipticCurvePtr curve, const struct PFE *k, RNGFun rngFun, void *rngArg,
                       const ubyte *digest, ubyte4 digestLen, PFEPtr r, PFEPtr s);
// 0 when the signature verifies, ERR_EC_BAD_SIGNATURE when not.
MSTATUS ECDSA_verifySignature(PEllipticCurvePtr curve, const struct PFE *Qx, const struct PFE *Qy,
                              const ubyte *digest, ubyte4 digestLen, const struct PFE *r, const struct PFE *s);
// Raw r || s forms, each (bits + 7) / 8 bytes (sigLen = twice that).
MSTATUS ECDSA_signDigestRaw(const ECCKey *key, const ubyte *digest, ubyte4 digestLen, ubyte *sig, ubyte4 sigLen);
MSTATUS ECDSA_verifyDigestRaw(const ECCKey *key, const ubyte *digest, ubyte4 digestLen, const ubyte *sig,
                              ubyte4 sigLen);

typedef struct ECDHContext {
  ECCKey *pOwnKey;
  ECCKey *pPeerKey;
  ubyte *pZ;
  sbyte4 zLen;
} ECDHContext;

MSTATUS ECDH_allocateEcdhContext(ECDHContext **ppCtx);
MSTATUS ECDH_freeEcdhContext(ECDHContext **ppCtx);   // frees keys and wipes Z
// Z from the peer point and the own scalar, newly allocated (VSK_free it). flag 1: x only
// (element length bytes); flag 0: x || y. The peer point is validated first.
MSTATUS ECDH_generateSharedSecretAux(PEllipticCurvePtr curve, const struct PFE *peerQx, const struct PFE *peerQy,
                                     const struct PFE *scalar, ubyte **ppZ, sbyte4 *pZLen, sbyte4 flag);

#ifdef __cplusplus
}
#endif
