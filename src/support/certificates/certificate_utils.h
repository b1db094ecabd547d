// Certificate listing, attributes, trust and expiry, CA chains, import, and the smart-card
// questions (is this certificate on the card, is the card a PIV card).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using CertBytes = std::vector<uint8_t>;

struct CertificateListEntry {
  CertBytes certificateRef;
  std::string identityLabel;  // the identity's name in the store (IdentityRef)
  std::string serialNumber;
  std::string IssuerCNName;
  std::string CertificateInfoIssuedBy;
};

struct CertificateUniqueValues {
  std::string serialNumber;
  std::string CertificateInfoIssuedBy;
};

struct CertificateInfo {
  bool CertificateInfoIsValid = false;
  std::string CertificateInfoSubjectCommonName;
  std::string CertificateInfoIssuedBy;
  int64_t CertificateInfoValidToDate = 0;  // seconds since 1 January 2001
  CertBytes certificateRef;
};

struct CertificateFilteringCriteria {
  std::string commonName;
  std::string emailAddress;
  std::string organizationName;
  std::vector<std::string> organizationalUnitName;  // subject's units, then the issuer's
  std::string certificateIssuer;
  std::string subjectAltName;
  std::string userPrincipalName;
  std::string SANEmailAddress;
  CertBytes certPublicKey;
  std::string subjectSummary;
};

struct CertificateError {
  std::string domain;
  int code = 0;
  std::string description;
};

class CertificateUtils {
public:
  static constexpr size_t NSNotFound = static_cast<size_t>(-1);

  static void refreshKeychainForSmartCardItems();
  static std::vector<CertificateListEntry> getAllCertificates();
  static std::vector<CertificateListEntry> getCertificatesFromSystemStore();
  static std::vector<CertificateListEntry> getCertificatesFromApplicationStore();
  static CertificateUniqueValues fetchUniqueValuesforCert(const CertBytes &cert);
  static std::optional<CertificateInfo> getCertificationInfo(const CertBytes *cert);
  // Trusted by the system store and the product's trust folder (full chain checks).
  static bool isCertificateTrusted(const CertBytes &cert, CertificateError *error);
  // Expired, not yet valid, unreadable or absent.
  static bool isCertificateExpired(const CertBytes *cert);
  // Imports a certificate file into the store; the conversion tool runs without a shell.
  // Returns the tool's output, nullopt for an empty path or a failure.
  static std::optional<std::string> installCertificateFromPath(const std::string &path, CertificateError *error);
  // The CA certificates above cert (nearest first), as the trust store builds the chain.
  static std::optional<std::vector<CertBytes>> getCertificateChain(const CertBytes *cert, CertificateError *error);
  static bool setIdentityACL(const std::string &identityLabel, const std::string &processPath,
                             CertificateError *error);
  static CertificateFilteringCriteria dictionaryForCertificatesFilteringCriteria(const CertBytes *cert);
  static size_t getIndexOfCertificate(const CertBytes *cert, const std::vector<CertificateListEntry> &list);
  // True when the card in the reader holds this certificate (serial number and issuer equal).
  static bool checkIfSmartCardCert(const CertBytes *cert);
  // True when the card's application version is 5.0.0 or later.
  static bool isPIVCard();
  static bool versionAtLeast5(const std::vector<uint8_t> &version);
  static std::string subjectSummary(const CertBytes &cert);
};
