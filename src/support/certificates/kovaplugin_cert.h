// The tunnel engine's certificate side: the client identity and its signatures (keychain key
// or PIV card), and the callbacks the IKE engine calls while it validates the gateway's chain.
#pragma once

#include "kit/cert/cert.h"
#include "support/certificates/ocsp_helper.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

// The certificate fields of a connection (zeroed at connection start).
struct CertServicesRecord {
  EVP_PKEY *m_private_key = nullptr;  // owned; freed by certservices_reset
  int32_t m_sign_len = 0;
  std::optional<std::string> m_tls_identity;
  uint8_t m_key_kind = 0;  // 1 RSA, 2 EC
  std::vector<uint8_t> m_client_cert;
};

// What the gateway's certificate is held against.
struct CertServicesConfig {
  bool suiteB = false;
  bool ocsp = false;
  // DN filter entries with "rdn_cn", "rdn_o", "rdn_ou", "rdn_c".
  std::vector<std::map<std::string, std::string>> rdnFilters;
  // The configured gateway (host name or address); the leaf must name it when no DN filter is set.
  std::string gateway;
};

void certservices_configure(const CertServicesConfig &cfg);
void certservices_reset(CertServicesRecord &rec);

extern uint8_t isSmartCardCert;
extern int32_t ecUserSelectedCertKeySize;
extern certDescriptor g_InterCerts[8];
extern int32_t g_nIntermediateCerts;

// Finds the keychain identity of the client certificate and fills the record and descriptor.
// 0, or -1 (the descriptor then holds no certificate).
int32_t getcert_context(CertServicesRecord &rec, const std::vector<uint8_t> *certRef, certDescriptor *out);
int32_t get_ca_chain(const std::vector<uint8_t> &cert);
// Signs the hash; the signature length (> 0) or negative. *out is malloc'ed, the caller frees it.
int32_t getsign(CertServicesRecord &rec, const uint8_t *hash, uint16_t hashLen, uint8_t **out);

// Turns r || s (each half of sigLen) into DER SEQUENCE { INTEGER r, INTEGER s } with minimal
// integers; the DER length or a negative status. *out is malloc'ed.
int32_t convertIEEEP1363ToDER(int32_t sigLen, const uint8_t *sig, uint8_t **out);

extern "C" {
int32_t IKE_CUSTOM_getECMethod(void);
// IKE engine callbacks (the first argument is the unused server instance).
int32_t findCertificateInStore(uint32_t inst, const certDistinguishedName *dn, certDescriptor *out);
int32_t releaseStoreCertificate(uint32_t inst, certDescriptor *desc);
int32_t verifyCertificateInStore(uint32_t inst, const uint8_t *der, uint32_t len, int32_t selfSigned);
// Full validation of a received chain (leaf first) against the trust store.
int32_t verifyCertificateChainInStore(uint32_t inst, const certListNode *chain);
int32_t certificateLeafDNTest(const certDistinguishedName *subject);
// The leaf must name the configured gateway when no DN filter is configured; -7614 otherwise.
int32_t certificateLeafIdentityCheck(uint32_t inst, const uint8_t *der, uint32_t len);
int32_t verifyCertificatesForOCSPStatus(int32_t flag, const certListNode *list);
void cleanup_certstore(void);
}

// Another layer's chain (any node type with der, len and next; leaf first) as this module's
// list: linked nodes that borrow the DER bytes. Empty for an empty chain.
template <typename Node>
std::vector<certListNode> copyCertList(const Node *chain) {
  std::vector<certListNode> out;
  for (; chain; chain = chain->next) out.push_back({chain->der, chain->len, nullptr});
  for (size_t i = 0; i + 1 < out.size(); ++i) out[i].next = &out[i + 1];
  return out;
}

// verifyCertificateChainInStore() for another layer's chain.
template <typename Node>
int32_t verifyChainInStore(uint32_t inst, const Node *chain) {
  std::vector<certListNode> list = copyCertList(chain);
  return verifyCertificateChainInStore(inst, list.empty() ? nullptr : list.data());
}

// Codes of this module.
enum : int32_t {
  kCertVerifyRejected = -7614,
  kCertDnNoMatch = -7627,
  kCertNotFound = -7517,
};
