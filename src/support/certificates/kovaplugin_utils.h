// Plain functions over the keychain identities and single certificate attributes, shared by
// the engine's certificate services and the certificate utilities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kova::certs {

// One keychain identity: its certificate (DER) and the facts the lists show.
struct IdentityInfo {
  std::vector<uint8_t> certificateRef;
  std::string identityLabel;  // stands in for IdentityRef
  std::string serialNumber;
  std::string IssuerCNName;
};

std::vector<IdentityInfo> CopyAllCertificatesInfoFromKeychain();
// Identities whose key the VPN agent may use; access lists have no twin here, so all of them.
std::vector<IdentityInfo> CopyCertificateInfoWithVPNAgentACLFromKeychain();
// The identity whose certificate has exactly these bytes (the first in store order).
std::optional<IdentityInfo> checkAndGetCertificateFromKeyChain(const std::vector<uint8_t> &certData);

std::optional<std::string> CopyNtPrincipalName(const std::vector<uint8_t> &cert);
std::optional<std::string> CopyCommonName(const std::vector<uint8_t> &cert);
std::optional<std::string> CopyIssuerName(const std::vector<uint8_t> &cert);
// notAfter as "17 Dec 2026" (en_GB medium date).
std::optional<std::string> CopyValidity(const std::vector<uint8_t> &cert);

// Key access lists: logged, always granted (no Linux twin).
bool HasProcessAccessToCertificateIdentity(const std::string &identityLabel, const std::string &processPath);
int32_t AddProccessInACLForIdentity(const std::string &identityLabel, const std::string &processPath);

// 1 RSA, 2 EC, 0 otherwise.
uint32_t getCertAlog(const std::vector<uint8_t> &cert);
// EC key size in bits: 256 by default, 0 when the certificate cannot be read.
int32_t getECCertKeySize(const std::vector<uint8_t> &cert);
// Key size of a curve by the DER of its identifier; 256 for curves not in the table.
int32_t getECCurveSize(const std::vector<uint8_t> &curveOidDer);
std::string GetErrorStringForStatusCode(int32_t status);

} // namespace kova::certs
