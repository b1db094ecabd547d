// Wires the certificate services into the IKE glue's host table: the client identity of
// "certificateRef" (keychain key or PIV card) and its signatures, the gateway chain checks
// (trust store, gateway name, DN filters, OCSP) and the release of all of it at close. The
// provider calls it once at start-up, after the data path has filled its slots.
#pragma once

#include <cstdint>

#include "tunnel/ikeglue/ike_glue.h"

void kova_certificates_install();

// The hooks themselves, for tests.
int32_t certglue_get_cert_context(VpnConnection *conn, const void **chain, uint32_t *clientLen,
                                  uint32_t *intermediatesLen);
int32_t certglue_sign(const uint8_t *hash, uint16_t hashLen, uint8_t **sigOut);
void certglue_options(VpnConnection *conn, ikeSettings *settings);
// Forgets the identity, the intermediates and the EAP-TLS store of the connection.
void certglue_release();
