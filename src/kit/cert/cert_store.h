// A certificate store: trust anchors, intermediates and own identities, with chain
// validation by OpenSSL's X509_verify_cert.
#pragma once

#include "kit/cert/cert.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct certStore *certStorePtr;

MSTATUS CERT_STORE_createStore(certStorePtr *ppStore);
MSTATUS CERT_STORE_releaseStore(certStorePtr *ppStore);
MSTATUS CERT_STORE_addTrustPoint(certStorePtr store, const ubyte *der, ubyte4 derLen);
// Every PEM or DER certificate file in a directory (non-recursive); returns how many were added.
sbyte4 CERT_STORE_addTrustPointsFromDir(certStorePtr store, const char *dir);
MSTATUS CERT_STORE_addIntermediate(certStorePtr store, const ubyte *der, ubyte4 derLen);
// An identity: its certificate chain (leaf first) and key blob.
MSTATUS CERT_STORE_addIdentity(certStorePtr store, const ubyte *certDer, ubyte4 certLen, const ubyte *keyBlob,
                               ubyte4 keyBlobLen);
// Signs for an identity whose key never leaves its device (a smart card): for RSA `data` is the
// DigestInfo of the digest and the answer the PKCS #1 v1.5 signature, for EC `data` is the digest
// and the answer a DER ECDSA signature. Returns the signature's length (> 0) or a negative
// status; *sig is malloc'ed and the caller frees it.
typedef sbyte4 (*certStoreSignFn)(void *ctx, const ubyte *data, ubyte4 len, ubyte **sig);
// An identity without a key blob: the signer signs for it.
MSTATUS CERT_STORE_addIdentitySigner(certStorePtr store, const ubyte *certDer, ubyte4 certLen, certStoreSignFn sign,
                                     void *ctx);
// The signer of an identity (null when it has a key blob).
MSTATUS CERT_STORE_getIdentitySigner(certStorePtr store, ubyte4 index, certStoreSignFn *pSign, void **pCtx);
sbyte4 CERT_STORE_trustPointCount(certStorePtr store);
// The first trust anchor (or intermediate) whose subject equals the DN; fills the
// descriptor with a copy of the certificate (free pCertificate with VSK_free).
MSTATUS CERT_STORE_findCertBySubject(certStorePtr store, const certDistinguishedName *subject, certDescriptor *pOut);
// Validates chain[0] (leaf) with chain[1..] as untrusted helpers against the trust anchors
// at time unixSeconds (0: now). Returns 0 or a certificate status.
MSTATUS CERT_STORE_verifyChain(certStorePtr store, const certDescriptor *chain, ubyte4 count, ubyte8 unixSeconds);

// Copies out of the store (VSK_free each; wipe the key blob first).
MSTATUS CERT_STORE_getTrustPointDer(certStorePtr store, ubyte4 index, ubyte **ppDer, ubyte4 *pLen);
sbyte4 CERT_STORE_intermediateCount(certStorePtr store);
MSTATUS CERT_STORE_getIntermediateDer(certStorePtr store, ubyte4 index, ubyte **ppDer, ubyte4 *pLen);
// The identity's certificate and its key blob.
MSTATUS CERT_STORE_getIdentityDer(certStorePtr store, ubyte4 index, ubyte **ppCert, ubyte4 *pCertLen, ubyte **ppKey,
                                  ubyte4 *pKeyLen);

#ifdef __cplusplus
}
#endif
