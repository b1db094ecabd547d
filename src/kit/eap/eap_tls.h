// EAP-TLS peer (RFC 5216) over OpenSSL with memory BIOs: TLS 1.2, the server's chain checked
// against the given anchors and its name against the configured server identity, EAP-TLS
// framing with fragmentation both ways, and the 64-byte MSK.
#pragma once

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { EAP_TLS_FLAG_LENGTH = 0x80, EAP_TLS_FLAG_MORE = 0x40, EAP_TLS_FLAG_START = 0x20 };
enum { EAP_TLS_DEFAULT_FRAGMENT = 1000, EAP_TLS_MAX_MESSAGE = 131072, EAP_TLS_MSK_LEN = 64 };

typedef struct eapTlsConn eapTlsConn;

typedef struct eapTlsConfig {
  const ubyte *clientCert;            // DER; with keyBlob, the identity presented to the server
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
