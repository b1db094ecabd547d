// Client identities and certificates in the Secret Service: an identity is its private key
// (PKCS #8 DER, kept as the secret) with its certificate beside it; CA certificates are items
// of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace kova::keychain {

struct KeychainIdentity {
  std::vector<uint8_t> certificate;  // DER
  std::string label;
};

// Imports a PKCS #12 file: the key and its certificate as one identity, every further
// certificate as a certificate item. 0, -25293 for a wrong password or a file that does not
// parse, or a store status.
int32_t importPKCS12(const std::vector<uint8_t> &p12, const std::string &password);
// Stores one identity from a certificate and its private key.
int32_t addIdentity(const std::vector<uint8_t> &certificateDer, EVP_PKEY *key, const std::string &label);
// Stores a certificate item (DER); 0 or a store status.
int32_t addCertificate(const std::vector<uint8_t> &certificateDer, const std::string &label);

// Every identity, in the store's order (entries whose certificate does not decode are left out).
std::vector<KeychainIdentity> copyAllIdentities();
// Every certificate: certificate items, then the certificates of identities.
std::vector<std::vector<uint8_t>> copyAllCertificates();
// The private key of the identity whose certificate has exactly these bytes (caller frees with
// EVP_PKEY_free), or null.
EVP_PKEY *copyPrivateKeyForCertificate(const std::vector<uint8_t> &certificateDer);
// Removes every identity and certificate item (tests and reset).
void removeAllCertificateItems();

std::string sha256Hex(const std::vector<uint8_t> &bytes);

} // namespace kova::keychain
