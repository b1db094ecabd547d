// EAP-TLS peer (RFC 5216) over OpenSSL with memory BIOs: TLS 1.2, the server's chain checked
// against the given anchors, its name against the configured server identity and, when asked
// for, its revocation; a client key given as a blob or kept on a device behind a signer; EAP-TLS
// framing with fragmentation both ways, and the 64-byte MSK.
#pragma once

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { EAP_TLS_FLAG_LENGTH = 0x80, EAP_TLS_FLAG_MORE = 0x40, EAP_TLS_FLAG_START = 0x20 };
enum { EAP_TLS_DEFAULT_FRAGMENT = 1000, EAP_TLS_MAX_MESSAGE = 131072, EAP_TLS_MSK_LEN = 64 };

typedef struct eapTlsConn eapTlsConn;

// Signs for a client key that stays on its device: RSA gets the DigestInfo and answers the
// PKCS #1 v1.5 signature, EC gets the digest and answers a DER ECDSA signature. The signature
// length (> 0) or negative; *sig is malloc'ed and freed here.
typedef sbyte4 (*eapTlsSignFn)(void *ctx, const ubyte *data, ubyte4 len, ubyte **sig);
// Revocation of the server's verified chain (leaf first, anchor last): OK, or the reason it is
// refused.
typedef MSTATUS (*eapTlsRevocationFn)(void *ctx, const ubyte *const *chain, const ubyte4 *lens, ubyte4 count);

typedef struct eapTlsConfig {
  const ubyte *clientCert;            // DER; with keyBlob or sign, the identity presented to the server
  ubyte4 clientCertLen;
  const ubyte *const *chain;          // intermediates sent after the client certificate
  const ubyte4 *chainLens;
  ubyte4 chainCount;
  const ubyte *keyBlob;               // DER private key (PKCS #8 or traditional)
  ubyte4 keyBlobLen;
  const ubyte *const *anchors;        // trust anchors for the server's chain (required)
  const ubyte4 *anchorLens;
  ubyte4 anchorCount;
  const char *serverIdentity;         // DNS name or IP address the server certificate must carry (required)
  const char *serverNameIndication;   // sent as SNI when set; never used for the name check
  ubyte4 fragmentSize;                // 0: EAP_TLS_DEFAULT_FRAGMENT
  eapTlsSignFn sign;                  // instead of keyBlob: the client key's signer
  void *signCtx;
  eapTlsRevocationFn revocation;      // when set, asked about the server's chain once it verified
  void *revocationCtx;
} eapTlsConfig;

MSTATUS EAP_TLS_create(const eapTlsConfig *cfg, eapTlsConn **ppConn);
void EAP_TLS_free(eapTlsConn **ppConn);

// Answer to the server's Start: the first fragment of the ClientHello as type data (flags first).
MSTATUS EAP_TLS_start(eapTlsConn *conn, ubyte *out, ubyte4 outSize, ubyte4 *pOutLen);
// A later request's type data (flags first): reassembles, runs the handshake and produces the
// next fragment or an acknowledgement (one byte 0). *pEstablished turns TRUE once the
// handshake has finished. A refused server certificate gives ERR_EAP_TLS_CERT.
MSTATUS EAP_TLS_process(eapTlsConn *conn, const ubyte *req, ubyte4 reqLen, ubyte *out, ubyte4 outSize,
                        ubyte4 *pOutLen, intBoolean *pEstablished);
// RFC 5216 2.3: the first 64 bytes of TLS-PRF(master, "client EAP encryption", randoms).
MSTATUS EAP_TLS_getMsk(eapTlsConn *conn, ubyte out[64]);
// A fatal bad_certificate alert as EAP-TLS type data.
MSTATUS EAP_TLS_buildAlert(ubyte *out, ubyte4 outSize, ubyte4 *pOutLen);
// The session id of the established session (for the log), up to 32 bytes.
MSTATUS EAP_TLS_sessionId(eapTlsConn *conn, ubyte *out, ubyte4 *pLen);

#ifdef __cplusplus
}
#endif
