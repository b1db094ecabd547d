// Credentials the IKE engine asks the tunnel engine for: the XAuth user and password (at once
// from the stored values or after asking the user), and the post-quantum preshared key.
#pragma once

#include <cstdint>

#include "ike/v1/ikev1.h"
#include "kit/cert/cert_store.h"

int32_t xauth_cbh(ikeXauthRequest *req, const char **user, const char **password,
                  const char **passcode, const char **nextPin, const char **answer,
                  const char *message, const char *domain, ikeXauthContinuation cont);
void eap_mschapv2_getid(const char **id, uint32_t *len);
void eap_mschapv2_getcred(const char **user, uint8_t *userLen, char **password, uint8_t *pwLen);
void eap_tls_getid(char *buf, uint32_t *len);
void eap_tls_getcn(char *buf, uint32_t *len);
// EAP-TLS client store: built from the connection's "certificateRef" identity and the trust
// folder's anchors when the EAP-TLS method starts; released at connection close.
void eap_tls_intisys_store(uint32_t instance);
certStorePtr eap_tls_getcertstore(void);
void eap_tls_release_store(void);
// The client certificate (DER) against the clock, before the gateway sees it: 0 when valid or
// unreadable here (the later checks decide), ERR_CERT_EXPIRED or
// ERR_CERT_START_TIME_VALID_IN_FUTURE otherwise, with the words and the date left in the
// bridge for the disconnect the caller publishes. Certificate logins and EAP-TLS alike.
int32_t client_certificate_validity(const uint8_t *der, uint32_t len);
void pq_getPPKId(char *buf, uint32_t *len);
void pq_getPPKVal(char *buf, uint32_t *len);
void pq_use_PPK(uint32_t *mode);
// Wipes the last XAuth answer handed to the engine; before every connect, so nothing of the last
// connection's answer stays in memory.
void credentials_forget_answer();
