// Revocation check of the gateway's certificate chain by OCSP: each certificate is asked about
// at the first responder of its own Authority Information Access extension, within a time limit.
#pragma once

#include <cstdint>

typedef struct x509_st X509;

#ifdef __cplusplus
extern "C" {
#endif

// One certificate of the peer's chain, leaf first.
typedef struct certListNode {
  const uint8_t *der;
  uint32_t len;
  struct certListNode *next;
} certListNode;

typedef struct ocspConfig {
  uint8_t fips;     // FIPS requested
  uint8_t enabled;  // revocation checking on
  uint8_t lenient;  // "could not determine" outcomes pass
} ocspConfig;

enum {
  kOcspRevoked = -100,
  kOcspMalformedRequest = -1,
  kOcspInternalError = -2,
  kOcspTryLater = -3,
  kOcspSigRequired = -5,
  kOcspUnauthorized = -6,
  kOcspSendFailed = -7,
  kOcspRequestFailed = -8,
  kOcspBadUrl = -9,
  kOcspSignFailed = -10,
  kOcspNoConnection = -11,
  kOcspBadResponse = -12,
  kOcspCertIdFailed = -13,
  kOcspNonceFailed = -14,
  kOcspTimeout = -15,
  kOcspCertUnreadable = -16,
};

int32_t init_ocsp(ocspConfig cfg);
// 0 accepted; -100 revoked; another negative code. callerKind 1 = IKE, other = EAP (log only).
int32_t checkRevocationOCSP(int32_t callerKind, const certListNode *list);
int32_t stop_ocsp(void);
X509 *load_cert_from_buffer(const uint8_t *der, uint32_t len);
X509 *load_cert_from_file(const char *const *path);
// Time limit per certificate, in milliseconds (3000 unless changed; tests shorten it).
void ocsp_set_timeout_ms(uint32_t ms);
int32_t ocsp_allowed(void);

#ifdef __cplusplus
}
#endif
