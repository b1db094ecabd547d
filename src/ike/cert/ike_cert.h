// The IKE engine's certificate layer: the host's own chain, the decision whether an SA can
// authenticate with certificates, validation of the peer's chain with the host's hooks, the
// peer identity against its certificate, a cache of peer keys and the signature primitives.
#pragma once

#include <cstdint>

#include "ike/core/ike_types.h"
#include "kit/cert/cert.h"

// One certificate of a list handed to the revocation hook (leaf first).
struct ikeCertListNode {
  const uint8_t *der;
  uint32_t len;
  ikeCertListNode *next;
};

// Shapes of the certificate hooks of the settings record; the first argument is the server
// instance value, unused by the host.
using ikeCertStoreLookupFn = int32_t (*)(uint32_t inst, const certDistinguishedName *dn, certDescriptor *out);
using ikeCertStoreReleaseFn = int32_t (*)(uint32_t inst, certDescriptor *desc);
using ikeCertStoreVerifyFn = int32_t (*)(uint32_t inst, const uint8_t *der, uint32_t len, int32_t selfSigned);
using ikeCertCheckFn = int32_t (*)(uint32_t inst, const uint8_t *der, uint32_t len);
using ikeCertLeafDnTestFn = int32_t (*)(const certDistinguishedName *subject);
using ikeCertOcspCheckFn = int32_t (*)(int32_t flag, const ikeCertListNode *list);
// Full validation of the chain (leaf first, with a looked-up issuer appended) against the
// host's trust store. When set it decides trust; otherwise the verify hook does, per certificate.
using ikeCertChainVerifyFn = int32_t (*)(uint32_t inst, const ikeCertListNode *chain);

constexpr int32_t kIkeCertMaxLen = 16384;
constexpr int kIkeCertChainMax = 10;
constexpr int kIkeCertCacheSlots = 32;

// Own chain entry (entry 0 is the host certificate).
struct ikeCertEntry {
  uint8_t *cert;
  uint16_t certLen;
  const uint8_t *subject;
  uint16_t subjectLen;
  AsymmetricKey *key;  // entry 0 with key extraction only
  uint16_t authMethod;
  uint8_t authSubMethod;
  uint8_t rsaSigAlg;
  uint8_t *pubKeyDigest;  // SHA-1 of SubjectPublicKeyInfo, entries after the first
};

extern ikeCertEntry g_ikeCertChain[kIkeCertChainMax];
extern int32_t g_ikeCertChainLen;

int32_t IKE_initCertCache(void);
int32_t IKE_flushCertCache(void);
int32_t IKE_certSetChain(const certDescriptor *descs, int32_t count, ikeCertEntry *chain, int32_t *countOut,
                         int32_t copy, int32_t extractKey);
void IKE_certUnsetChain(ikeCertEntry *chain, int32_t count);
// Installs the chain operations into the engine (server initialisation and tear-down) and sets
// the optional chain verifier.
void IKE_certRegister(ikeCertChainVerifyFn verifier);
void IKE_certSetChainVerifier(ikeCertChainVerifyFn verifier);

int32_t IKE_useCert(ikeMsgContext *ctx, uint16_t authMethod);
// Forgets what IKE_useCert recorded for the SA (call when the SA is released).
void IKE_certReleaseSa(const ikeSa *sa);
int32_t sort_certificate_chain(ikeMsgContext *ctx);
// Validates the received chain and hands out the leaf's public key (caller owns it; free with
// IKE_certFreeKey). expiresOut (optional) receives the leaf's notAfter in Unix seconds.
int32_t IKE_certGetKey(ikeMsgContext *ctx, AsymmetricKey **keyOut, uint8_t *rsaSigAlgOut, uint64_t *expiresOut);
void IKE_certFreeKey(AsymmetricKey **key);

int32_t IKE_getCertId(ikeMsgContext *ctx, const uint8_t *idHash, int32_t *slotOut);
// Borrowed key of the cached peer; an entry past its certificate's end is dropped (-8946).
int32_t IKE_certLookup(ikeMsgContext *ctx, const uint8_t *idHash, AsymmetricKey **keyOut, uint8_t *rsaSigAlgOut,
                       void *unused);
// Ownership of key passes to the cache; expiresUnix 0 = no end known.
void IKE_certAssign(ikeMsgContext *ctx, const uint8_t *idHash, AsymmetricKey *key, uint8_t rsaSigAlg,
                    uint64_t expiresUnix);
void IKE_certUnbind(ikeMsgContext *ctx);
int32_t IKE_getCertAuth(void);
int32_t IKE_certGetDN(const uint8_t *nameDer, uint16_t len, certDistinguishedName **dnOut);

// The peer's ID payload (with its 4-byte generic header) names the leaf: DER_ASN1_DN equal to
// the subject, FQDN / USER_FQDN / address in subjectAltName. 0 or -8911.
int32_t IKE_certCheckPeerId(const uint8_t *idPayload, uint32_t idLen, const uint8_t *leafDer, uint32_t leafLen);
// MD5 of the ID payload body (the cache key).
void IKE_getIdHash(ikeMsgContext *ctx, const uint8_t *idPayload, uint8_t out[16]);

// Signature of an own hash: with the own key of chain entry 0, or through the host's
// getSignature hook. RSA: modulus-length PKCS #1 type-1 block of the raw hash; ECDSA:
// r || s, each coordLen bytes. Returns the length written or a negative status (-8946 when
// nothing can sign).
int32_t IKE_certSign(const uint8_t *hash, uint32_t hashLen, uint8_t *out, uint32_t outSize);
// Checks a peer's SIG data. RSA: the signature must be modulus-long and the whole recovered
// block must equal 00 01 FF.. 00 || hash; ECDSA: r || s for the key's curve.
// 0, -8904 (key unsuitable), -8914 (length), -8925 (mismatch), -9702 (EC length).
int32_t IKE_certVerify(const AsymmetricKey *key, uint16_t method, const uint8_t *hash, uint32_t hashLen,
                       const uint8_t *sig, uint32_t sigLen);

// Intermediate CA certificates sent after the own chain (copied; at most 8, empty entries skipped).
void IKE_certSetIntermediates(const certDescriptor *descs, int32_t count);
int32_t IKE_certIntermediateCount(void);
const certDescriptor *IKE_certIntermediate(int32_t i);

// The signature check of a phase-1 exchange: the peer's key from the received certificates
// (validated, identity tied to the leaf) or from the cache, then the SIG data over the peer's
// hash. On success with received certificates the key is cached under the peer's ID hash; a
// failure never leaves a half-bound cache entry.
int32_t IKE_certCheckSig(ikeMsgContext *ctx, uint16_t method, const uint8_t *peerHash, uint32_t hashLen,
                         const uint8_t *sig, uint32_t sigLen);
