/*
 * Parses DER certificates with OpenSSL and answers questions about them: name fields, validity
 * dates, trust, the CA chain above them and whether the smart card holds them. The functions are
 * static and keep no state between calls; certificates travel as DER bytes, and a function that
 * reads fields parses them itself. Serial number plus issuer common name, from
 * fetchUniqueValuesforCert, serves as identity both for dropping duplicates in the listing and for
 * matching the card. Trust and chain building both go through verifyWithStore with the keychain's
 * certificates as helpers, so they rest on the same check.
 */
#include "support/certificates/certificate_utils.h"

#include "support/certificates/kovaplugin_utils.h"
#include "support/certificates/x509_helpers.h"
#include "support/keychain/keychain_identities.h"
#include "support/log/logger.h"
#include "support/piv/kova_smart_card_manager.h"
#include "support/tools/command_runner.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdlib>
#include <ctime>

using namespace kova::certs;

#define CLOG(level, ...) QVLOG(level, kLogModuleProduct, __VA_ARGS__)

namespace {

// 31 years with 8 leap days are 11323 days, and 11323 * 86400 = 978307200. Subtracting it turns
// Unix time into seconds since 1 January 2001: 1000000000 becomes 21692800.
constexpr int64_t kSecondsFrom1970To2001 = 978307200;
constexpr int kCardWaitMs = 10000;

} // namespace

void CertificateUtils::refreshKeychainForSmartCardItems() {
  // The Secret Service needs no refresh; a search unlocks the collection when it is locked.
  (void)kova::keychain::copyAllIdentities();
}

// Unreadable DER gives two empty strings, while a readable certificate whose issuer has no common
// name gives a serial number and an empty issuer. Callers that compare two results must therefore
// rule out an empty serial number first if unreadable input matters to them.
CertificateUniqueValues CertificateUtils::fetchUniqueValuesforCert(const CertBytes &cert) {
  CertificateUniqueValues v;
  X509Ptr x = parseDer(cert);
  if (!x) {
    CLOG(kLogError, "kSecOIDX509V1SerialNumber/kSecOIDX509V1IssuerName value is NULL");
    return v;
  }
  v.serialNumber = serialHex(x.get());
  v.CertificateInfoIssuedBy = nameEntry(X509_get_issuer_name(x.get()), NID_commonName, false).value_or("");
  return v;
}

std::vector<CertificateListEntry> CertificateUtils::getAllCertificates() {
  CLOG(kLogInfo, "getAllCertificates Called");
  std::vector<CertificateListEntry> out;
  for (auto &info : CopyAllCertificatesInfoFromKeychain()) {
    auto u = fetchUniqueValuesforCert(info.certificateRef);
    // The list is compared by serial number and issuer, so the first copy of a certificate wins
    // and the keychain's order is kept. Unreadable certificates share the empty pair, so at most
    // one of them is listed.
    bool seen = false;
    for (const auto &e : out)
      seen = seen || (e.serialNumber == u.serialNumber && e.CertificateInfoIssuedBy == u.CertificateInfoIssuedBy);
    if (seen)
      continue;
    out.push_back({info.certificateRef, info.identityLabel, u.serialNumber, info.IssuerCNName,
                   u.CertificateInfoIssuedBy});
  }
  return out;
}

std::vector<CertificateListEntry> CertificateUtils::getCertificatesFromSystemStore() { return getAllCertificates(); }

std::vector<CertificateListEntry> CertificateUtils::getCertificatesFromApplicationStore() {
  std::vector<CertificateListEntry> out;
  // The values come straight from the keychain helper without parsing or removing duplicates, and
  // its issuer name fills both issuer fields.
  for (auto &info : CopyCertificateInfoWithVPNAgentACLFromKeychain())
    out.push_back({info.certificateRef, info.identityLabel, info.serialNumber, info.IssuerCNName, info.IssuerCNName});
  return out;
}

std::string CertificateUtils::subjectSummary(const CertBytes &cert) {
  X509Ptr x = parseDer(cert);
  if (!x)
    return "";
  const X509_NAME *n = X509_get_subject_name(x.get());
  // The order is the preference: a subject with an e-mail address and an organization but no
  // common name is summarised by the e-mail address. Empty means unreadable or none of the four
  // present.
  for (int nid : {NID_commonName, NID_pkcs9_emailAddress, NID_organizationalUnitName, NID_organizationName})
    if (auto v = nameEntry(n, nid, false))
      return *v;
  return "";
}

bool CertificateUtils::isCertificateTrusted(const CertBytes &cert, CertificateError *error) {
  X509Ptr x = parseDer(cert);
  const ParsedCertificates helpers(kova::keychain::copyAllCertificates());
  std::string why;
  // verifyWithStore returns 0 for success. The test of x comes first so that an unreadable
  // certificate is refused without reaching it; why then stays empty and the general text is used.
  bool ok = x && verifyWithStore(x.get(), helpers.raw(), nullptr, &why) == 0;
  if (!ok && error)
    *error = {"KovaErrorDomainGeneral", -9, why.empty() ? "The certificate is not trusted." : why};
  return ok;
}

// Each doubtful case answers true, so a caller that refuses expired certificates also refuses
// those whose dates cannot be read.
bool CertificateUtils::isCertificateExpired(const CertBytes *cert) {
  if (!cert)
    return true;
  X509Ptr x = parseDer(*cert);
  if (!x) {
    CLOG(kLogError, "Failed to copy values from certificate. SecCertificateCopyValues() failed. Error - %s",
         "unreadable certificate");
    return true;
  }
  auto notAfter = unixTime(X509_get0_notAfter(x.get()));
  auto notBefore = unixTime(X509_get0_notBefore(x.get()));
  if (!notAfter) {
    CLOG(kLogError, "Failed to read kSecOIDX509V1ValidityNotAfter property value.");
    return true;
  }
  if (!notBefore) {
    CLOG(kLogError, "Failed to read kSecOIDX509V1ValidityNotBefore property value.");
    return true;
  }
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  CLOG(kLogDebug, "Certificate trust time - %f", double(*notAfter - kSecondsFrom1970To2001));
  CLOG(kLogDebug, "Current time - %f", double(now - kSecondsFrom1970To2001));
  // Both limits count as inside the validity period: with notAfter at 1000, a clock reading of
  // 1000 passes and 1001 is expired.
  return now > *notAfter || now < *notBefore;
}

// There are three outcomes: nullopt for a null pointer, a mostly empty record when the certificate
// or its end date cannot be read, and a full record. An empty certificateRef, with
// CertificateInfoIsValid still false, marks the middle one.
std::optional<CertificateInfo> CertificateUtils::getCertificationInfo(const CertBytes *cert) {
  if (!cert)
    return std::nullopt;
  CertificateInfo info;
  X509Ptr x = parseDer(*cert);
  auto notAfter = x ? unixTime(X509_get0_notAfter(x.get())) : std::nullopt;
  if (!x || !notAfter) {
    CLOG(kLogError, "Failed to read certificate attributes. Error - %s", "unreadable certificate");
    info.CertificateInfoSubjectCommonName = subjectSummary(*cert);
    return info;
  }
  auto cns = nameEntries(X509_get_subject_name(x.get()), NID_commonName);
  // Several common names are joined by single spaces, so "A" and "B" become "A B".
  for (size_t i = 0; i < cns.size(); ++i)
    info.CertificateInfoSubjectCommonName += (i ? " " : "") + cns[i];
  info.CertificateInfoIssuedBy = nameEntry(X509_get_issuer_name(x.get()), NID_commonName, false).value_or("");
  info.CertificateInfoValidToDate = *notAfter - kSecondsFrom1970To2001;
  info.CertificateInfoIsValid = isCertificateTrusted(*cert, nullptr);
  info.certificateRef = *cert;
  return info;
}

// Tries the file as PEM and then as DER, normalising to PEM through the tool, and adds the first
// form that parses to the keychain. An empty path returns nullopt without touching error.
std::optional<std::string> CertificateUtils::installCertificateFromPath(const std::string &path,
                                                                        CertificateError *error) {
  if (path.empty())
    return std::nullopt;
  // The file is read by the conversion tool with the path as one argument: no shell, so
  // nothing in the name can become a command.
  for (const char *form : {"PEM", "DER"}) {
    std::vector<std::string> args{"x509", "-inform", form, "-in", path, "-outform", "PEM"};
    kova::tools::CommandError e;
    auto out = kova::tools::executeCommandAtLaunchPath("/usr/bin/openssl", &args, &e);
    if (!e.description.empty() || !out || out->empty())
      continue;
    BIO *b = BIO_new_mem_buf(out->data(), static_cast<int>(out->size()));
    // This reads the first certificate in the output, so one certificate is added per call.
    // BIO_free accepts null, which covers a failed BIO_new_mem_buf.
    X509 *x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    if (!x)
      continue;
    X509Ptr owned(x);
    CertBytes der = toDer(x);
    int32_t s = kova::keychain::addCertificate(der, subjectSummary(der));
    // A keychain refusal ends the loop at once: the file has already been understood, and trying
    // the other form could only replace the real status with the generic code 1000.
    if (s != 0) {
      if (error)
        *error = {"KovaErrorDomainGeneral", s, GetErrorStringForStatusCode(s)};
      return std::nullopt;
    }
    return out;
  }
  if (error)
    *error = {"KovaErrorDomainGeneral", 1000, "The file does not hold a certificate"};
  return std::nullopt;
}

std::optional<std::vector<CertBytes>> CertificateUtils::getCertificateChain(const CertBytes *cert,
                                                                           CertificateError *error) {
  if (!cert) {
    QVLOG(kLogError, kLogModuleCertificate, "Failed to get certificate chain. Provided certificate is null");
    return std::nullopt;
  }
  X509Ptr x = parseDer(*cert);
  const ParsedCertificates helpers(kova::keychain::copyAllCertificates());
  std::vector<X509Ptr> chain;
  std::string why;
  if (!x || verifyWithStore(x.get(), helpers.raw(), &chain, &why) != 0) {
    QVLOG(kLogError, kLogModuleCertificate, "Failed to create SecTrustRef from certificate. Error - %s",
          why.empty() ? "unreadable certificate" : why.c_str());
    if (error)
      *error = {"NSOSStatusErrorDomain", -67843, why.empty() ? "unreadable certificate" : why};
    return std::nullopt;
  }
  std::vector<CertBytes> out;
  // Element 0 is the certificate itself, so copying starts at 1. A self-signed certificate trusted
  // on its own has a chain of one and yields an empty vector, which is success, unlike nullopt.
  for (size_t i = 1; i < chain.size(); ++i) {
    out.push_back(toDer(chain[i].get()));
    QVLOG(kLogDebug, kLogModuleCertificate, "CA level %d. Info - %s", int(i), subjectSummary(out.back()).c_str());
  }
  if (error)
    *error = {};
  return out;
}

bool CertificateUtils::setIdentityACL(const std::string &identityLabel, const std::string &processPath,
                                      CertificateError *error) {
  int32_t s = AddProccessInACLForIdentity(identityLabel, processPath);
  if (s != 0) {
    QVLOG(kLogError, kLogModuleCertificate, "Failed to add process %s in ACL. Error - %s", processPath.c_str(),
          GetErrorStringForStatusCode(s).c_str());
    if (error)
      *error = {"KovaErrorDomainGeneral", s, GetErrorStringForStatusCode(s)};
    return false;
  }
  return true;
}

// Collects what a certificate can be matched on. Null or unreadable input returns the empty
// criteria, and a missing field stays empty rather than failing the call.
CertificateFilteringCriteria CertificateUtils::dictionaryForCertificatesFilteringCriteria(const CertBytes *cert) {
  CertificateFilteringCriteria c;
  if (!cert)
    return c;
  X509Ptr x = parseDer(*cert);
  if (!x)
    return c;
  const X509_NAME *s = X509_get_subject_name(x.get());
  const X509_NAME *i = X509_get_issuer_name(x.get());
  c.commonName = nameEntry(s, NID_commonName, false).value_or("");
  c.emailAddress = nameEntry(s, NID_pkcs9_emailAddress, false).value_or("");
  c.organizationName = nameEntry(s, NID_organizationName, false).value_or("");
  c.organizationalUnitName = nameEntries(s, NID_organizationalUnitName);
  for (auto &ou : nameEntries(i, NID_organizationalUnitName))
    c.organizationalUnitName.push_back(ou);
  c.certificateIssuer = nameEntry(i, NID_commonName, false).value_or("");
  auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  // The first e-mail entry and the first DNS entry are kept and later ones are passed over.
  // Lengths are given explicitly because ASN.1 strings need not end in a zero byte.
  for (int k = 0; names && k < sk_GENERAL_NAME_num(names); ++k) {
    GENERAL_NAME *g = sk_GENERAL_NAME_value(names, k);
    if (g->type == GEN_EMAIL && c.SANEmailAddress.empty())
      c.SANEmailAddress.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(g->d.rfc822Name)),
                               static_cast<size_t>(ASN1_STRING_length(g->d.rfc822Name)));
    else if (g->type == GEN_DNS && c.subjectAltName.empty())
      c.subjectAltName.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(g->d.dNSName)),
                              static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
  }
  GENERAL_NAMES_free(names);
  c.userPrincipalName = CopyNtPrincipalName(*cert).value_or("");
  if (EVP_PKEY *k = X509_get0_pubkey(x.get())) {
    // With p null, i2d_PUBKEY allocates the buffer itself, so it has to be released with
    // OPENSSL_free. On failure p stays null and the release does nothing.
    unsigned char *p = nullptr;
    int n = i2d_PUBKEY(k, &p);
    if (n > 0)
      c.certPublicKey.assign(p, p + n);
    OPENSSL_free(p);
  }
  c.subjectSummary = subjectSummary(*cert);
  // This must follow both reads: an address in the alternative names takes precedence over the one
  // in the subject.
  if (!c.SANEmailAddress.empty())
    c.emailAddress = c.SANEmailAddress;
  return c;
}

// Compares the complete DER bytes, not serial number and issuer. An entry without certificate
// bytes ends the search, so entries after it are not examined.
size_t CertificateUtils::getIndexOfCertificate(const CertBytes *cert, const std::vector<CertificateListEntry> &list) {
  if (!cert)
    return NSNotFound;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].certificateRef.empty()) {
      CLOG(kLogError, "getIndexOfCertificate tempCertificate == NULL");
      return NSNotFound;
    }
    if (list[i].certificateRef == *cert)
      return i;
  }
  return NSNotFound;
}

bool CertificateUtils::checkIfSmartCardCert(const CertBytes *cert) {
  if (!cert)
    return false;
  auto r = KovaSmartCardManager().readCertificateSync(0x9A, kCardWaitMs);
  if (r.success && r.data) {
    auto a = fetchUniqueValuesforCert(*cert);
    auto b = fetchUniqueValuesforCert(*r.data);
    // The serial number must not be empty, since two unreadable certificates would otherwise
    // compare equal with two empty pairs.
    if (!a.serialNumber.empty() && a.serialNumber == b.serialNumber &&
        a.CertificateInfoIssuedBy == b.CertificateInfoIssuedBy) {
      CLOG(kLogInfo, "Smart Card Certificate CN ---  %s", subjectSummary(*r.data).c_str());
      return true;
    }
  }
  CLOG(kLogInfo, "Selected Certificate is not a smart card certificate");
  return false;
}

bool CertificateUtils::versionAtLeast5(const std::vector<uint8_t> &v) {
  // Numeric comparison of the dotted version against 5.0.0.
  const unsigned want[3] = {5, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    // Missing parts count as 0, so {5} passes as 5.0.0 and an empty version fails. The first
    // differing part decides: {4, 9, 9} fails at 4, and {10, 0, 0} passes because 10 is compared
    // as a number.
    unsigned have = i < v.size() ? v[i] : 0;
    if (have != want[i])
      return have > want[i];
  }
  return true;
}

// A card that cannot be read within the wait answers false, the same as one with an older version;
// only the log tells them apart.
bool CertificateUtils::isPIVCard() {
  auto r = KovaSmartCardManager().getSmartCardVersionSync(kCardWaitMs);
  bool yes = false;
  if (r.success && r.data) {
    std::string text;
    for (size_t i = 0; i < r.data->size(); ++i)
      text += (i ? "." : "") + std::to_string((*r.data)[i]);
    CLOG(kLogInfo, "Firmware version number - %s", text.c_str());
    yes = versionAtLeast5(*r.data);
  } else {
    CLOG(kLogError, "Failed to get the firmware version number - %s",
         r.error ? r.error->description.c_str() : "(null)");
  }
  CLOG(kLogInfo, "shouldShowPinVerificationScreen: %d", yes ? 1 : 0);
  return yes;
}
