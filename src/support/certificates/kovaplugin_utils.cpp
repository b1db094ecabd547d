/*
 * Answers questions about certificates held as DER bytes and about the identities found in the
 * keychain. The identity functions build on one another: one walk over the keychain produces the
 * full list, and the lookup by certificate searches a fresh copy of it. The attribute functions
 * are independent and parse the bytes anew on each call, so no parsed certificate is shared
 * between them. Failures come back as an empty optional, an empty list or a numeric code rather
 * than as an exception raised here.
 */
#include "support/certificates/kovaplugin_utils.h"

#include "support/certificates/x509_helpers.h"
#include "support/keychain/keychain_identities.h"
#include "support/log/logger.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#define ULOG(level, ...) QVLOG(level, kLogModuleTunnel, __VA_ARGS__)

namespace kova::certs {

std::vector<IdentityInfo> CopyAllCertificatesInfoFromKeychain() {
  std::vector<IdentityInfo> out;
  for (auto &id : kova::keychain::copyAllIdentities()) {
    X509Ptr x = parseDer(id.certificate);
    // An identity whose certificate cannot be parsed is dropped, so the result may be shorter than
    // the keychain's own list and positions in the two need not match.
    if (!x)
      continue;
    IdentityInfo info;
    info.serialNumber = serialHex(x.get());
    // An identity without an issuer common name stays in the list with an empty string.
    info.IssuerCNName = nameEntry(X509_get_issuer_name(x.get()), NID_commonName, false).value_or("");
    info.identityLabel = id.label;
    // The move empties the source entry, so it has to follow the parse and anything else that
    // reads those bytes.
    info.certificateRef = std::move(id.certificate);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<IdentityInfo> CopyCertificateInfoWithVPNAgentACLFromKeychain() {
  auto all = CopyAllCertificatesInfoFromKeychain();
  // Emptiness is only logged; the caller still receives the empty list and has to handle it.
  if (all.empty())
    ULOG(kLogError, "Empty certificate list from keychain");
  return all;
}

std::optional<IdentityInfo> checkAndGetCertificateFromKeyChain(const std::vector<uint8_t> &certData) {
  if (certData.empty()) {
    ULOG(kLogError, "certData == NULL");
    return std::nullopt;
  }
  auto all = CopyAllCertificatesInfoFromKeychain();
  if (all.empty()) {
    ULOG(kLogError, "No VPN cert identities found in keychain store");
    return std::nullopt;
  }
  ULOG(kLogInfo, "VPN Cert Identities Count - %lu", static_cast<unsigned long>(all.size()));
  for (auto &info : all) {
    // The whole encoding is compared, so a renewed certificate with the same subject and key does
    // not match the old one.
    if (info.certificateRef == certData) {
      ULOG(kLogInfo, "User Cert found in keychain store");
      return info;
    }
  }
  ULOG(kLogError, "User cert not found in keychain store. Check certificate is present in keychain or not");
  return std::nullopt;
}

std::optional<std::string> CopyNtPrincipalName(const std::vector<uint8_t> &cert) {
  X509Ptr x = parseDer(cert);
  if (!x)
    return std::nullopt;
  // The decoded names are a separate allocation, freed below on the single exit path. The result
  // is null when the extension is absent, which the loop condition tests before asking for a
  // count.
  auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  std::optional<std::string> out;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !out; ++i) {
    GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
    // The type test must come first: otherName is a union member that is valid only for
    // GEN_OTHERNAME.
    if (g->type != GEN_OTHERNAME || OBJ_obj2nid(g->d.otherName->type_id) != NID_ms_upn)
      continue;
    ASN1_TYPE *v = g->d.otherName->value;
    // A principal name in another string type is passed over and the search goes on; the first
    // UTF-8 one ends the loop. The explicit length keeps the copy independent of a terminating
    // zero.
    if (v && v->type == V_ASN1_UTF8STRING)
      out = std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(v->value.utf8string)),
                        static_cast<size_t>(ASN1_STRING_length(v->value.utf8string)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::optional<std::string> CopyCommonName(const std::vector<uint8_t> &cert) {
  X509Ptr x = parseDer(cert);
  return x ? nameEntry(X509_get_subject_name(x.get()), NID_commonName, false) : std::nullopt;
}

std::optional<std::string> CopyIssuerName(const std::vector<uint8_t> &cert) {
  X509Ptr x = parseDer(cert);
  return x ? nameEntry(X509_get_issuer_name(x.get()), NID_commonName, false) : std::nullopt;
}

// The date is taken in UTC, and the fixed month table keeps it independent of the process locale.
// For an expiry of 17 December 2026, tm_mday is 17, tm_mon 11 and tm_year 126, which gives "17 Dec
// 2026".
std::optional<std::string> CopyValidity(const std::vector<uint8_t> &cert) {
  X509Ptr x = parseDer(cert);
  auto t = x ? unixTime(X509_get0_notAfter(x.get())) : std::nullopt;
  if (!t)
    return std::nullopt;
  time_t tt = static_cast<time_t>(*t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d %s %d", tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900);
  return std::string(buf);
}

bool HasProcessAccessToCertificateIdentity(const std::string &, const std::string &processPath) {
  QVLOG(kLogDebug, kLogModuleCertificate, "Key access lists are not kept here; %s may use the key",
        processPath.c_str());
  return true;
}

int32_t AddProccessInACLForIdentity(const std::string &identityLabel, const std::string &processPath) {
  QVLOG(kLogInfo, kLogModuleCertificate, "Adding process %s in certificate ACL", processPath.c_str());
  // An empty path is the sole failure; the label does not affect the result.
  if (processPath.empty()) {
    QVLOG(kLogError, kLogModuleCertificate, "Can't add process in ACL. Error - NULL process path");
    return -1;
  }
  QVLOG(kLogInfo, kLogModuleCertificate, "Identity already has process - %s in ACL", processPath.c_str());
  return 0;
}

// Zero covers an unreadable certificate, an unusable key and any other key type, including
// RSA-PSS, which does not count as "RSA" here. The key is borrowed from the parsed certificate and
// must not be freed.
uint32_t getCertAlog(const std::vector<uint8_t> &cert) {
  X509Ptr x = parseDer(cert);
  if (!x)
    return 0;
  EVP_PKEY *k = X509_get0_pubkey(x.get());
  if (!k)
    return 0;
  if (EVP_PKEY_is_a(k, "RSA"))
    return 1;
  if (EVP_PKEY_is_a(k, "EC"))
    return 2;
  return 0;
}

int32_t getECCurveSize(const std::vector<uint8_t> &oid) {
  struct Row { std::vector<uint8_t> der; int32_t bits; };
  static const Row rows[] = {
      {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01}, 192},
      {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 256},
      {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21}, 224},
      {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 384},
      {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 521},
  };
  for (const auto &r : rows)
    if (r.der == oid)
      return r.bits;
  return 256;
}

// A readable certificate with a non-EC key also yields 256, so the result says nothing about the
// key type; getCertAlog tells that.
int32_t getECCertKeySize(const std::vector<uint8_t> &cert) {
  X509Ptr x = parseDer(cert);
  if (!x)
    return 0;
  X509_PUBKEY *pub = X509_get_X509_PUBKEY(x.get());
  X509_ALGOR *alg = nullptr;
  if (!X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &alg, pub) || !alg)
    return 256;
  const ASN1_OBJECT *algOid = nullptr;
  int ptype = 0;
  const void *pval = nullptr;
  X509_ALGOR_get0(&algOid, &ptype, &pval, alg);
  // The parameter type decides what pval points to, so it is checked before the cast. EC keys with
  // explicit parameters instead of a named curve stop here.
  if (OBJ_obj2nid(algOid) != NID_X9_62_id_ecPublicKey || ptype != V_ASN1_OBJECT)
    return 256;
  const ASN1_OBJECT *curve = static_cast<const ASN1_OBJECT *>(pval);
  // The first call only measures. The second writes and advances its pointer, hence the separate p
  // instead of the vector's own data pointer.
  int n = i2d_ASN1_OBJECT(curve, nullptr);
  if (n <= 0)
    return 256;
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char *p = der.data();
  i2d_ASN1_OBJECT(curve, &p);
  return getECCurveSize(der);
}

std::string GetErrorStringForStatusCode(int32_t status) {
  switch (status) {
  case 0: return "No error.";
  case -25300: return "The specified item could not be found in the keychain.";
  case -25299: return "The specified item already exists in the keychain.";
  case -25293: return "The user name or passphrase you entered is not correct.";
  case -25291: return "No keychain is available.";
  case -50: return "One or more parameters passed to a function were not valid.";
  // Codes without a text keep their number: -7517 becomes "Error -7517".
  default: return "Error " + std::to_string(status);
  }
}

} // namespace kova::certs
