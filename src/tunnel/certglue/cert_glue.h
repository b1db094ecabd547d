// The certificate services behind the IKE glue: the client identity of "certificateRef"
// (keychain key or PIV card) and its signatures, the gateway chain checks (trust store, gateway
// name, DN filters, OCSP) and the release of all of it at close. The provider's assembly puts
// these into the glue's host table and the IKE settings record. Engine thread only.
#pragma once

#include <cstdint>

#include "ike/cert/ike_cert.h"
#include "tunnel/engine/vpn_connection.h"

// The client identity for IKE. -1 when there is none; ERR_CERT_EXPIRED (or
// ERR_CERT_START_TIME_VALID_IN_FUTURE) when its certificate is outside its validity: then the
// bridge holds the words with the date for the disconnect the caller publishes.
int32_t certglue_get_cert_context(VpnConnection *conn, const void **chain, uint32_t *clientLen,
                                  uint32_t *intermediatesLen);
int32_t certglue_sign(const uint8_t *hash, uint16_t hashLen, uint8_t **sigOut);
// The OCSP check of the settings slot funcPtrCertificateOcspCheck, over the certificate services.
int32_t certglue_ocsp_check(int32_t flag, const ikeCertListNode *chain);
void certglue_init_ocsp(bool fips, bool enabled, bool lenient);
void certglue_stop_ocsp();
// Before every connect: what the gateway's certificate is held against (server, DN filters,
// OCSP, Suite B), the chain operations, and an empty peer-key cache for a new connection.
void certglue_configure(VpnConnection *conn);
// After the endpoint closes: forgets the identity, the intermediates and the EAP-TLS store.
void certglue_close(VpnConnection *conn, ConnectionData *data);
void certglue_release();
