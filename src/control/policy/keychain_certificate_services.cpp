/*
 * Finds a certificate in the store by comparing raw DER bytes and turns the match into a record of
 * display fields, and answers expiry and PIN questions about it. The two PIN answers share one
 * remembered check: needsPinEntry runs the injected reading and keeps the certificate and the
 * blocked result, which isPinBlocked then reuses for the same bytes.
 */
#include "control/policy/keychain_certificate_services.h"

#include "support/certificates/certificate_utils.h"

namespace kova::control {

namespace {
CertBytes bytesOf(const QByteArray &der) { return CertBytes(der.begin(), der.end()); }
} // namespace

std::optional<QVariantMap> KeychainCertificateServices::identityForCertificate(const QByteArray &der) {
  // Without this guard, empty input would equal any entry whose own reference is empty.
  if (der.isEmpty())
    return std::nullopt;
  const CertBytes wanted = bytesOf(der);
  for (const CertificateListEntry &entry : CertificateUtils::getAllCertificates()) {
    if (entry.certificateRef != wanted)
      continue;
    // The display record the screens show and compare: the listing's serial number and
    // issuer, the certificate's subject common name and issuer, and its subject summary.
    QVariantMap record{{QString::fromLatin1(keyCertificateRef), der},
                       {QStringLiteral("IdentityRef"), QString::fromStdString(entry.identityLabel)},
                       {QStringLiteral("serialNumber"), QString::fromStdString(entry.serialNumber)},
                       {QStringLiteral("IssuerCNName"), QString::fromStdString(entry.IssuerCNName)},
                       {QStringLiteral("CertificateInfoIssuedBy"), QString::fromStdString(entry.CertificateInfoIssuedBy)},
                       {QStringLiteral("subjectSummary"), QString::fromStdString(CertificateUtils::subjectSummary(wanted))}};
    // When the details cannot be read, the subject name and validity keys are simply absent, so
    // readers of the record must cope without them.
    if (const auto info = CertificateUtils::getCertificationInfo(&wanted)) {
      record.insert(QStringLiteral("CertificateInfoSubjectCommonName"),
                    QString::fromStdString(info->CertificateInfoSubjectCommonName));
      record.insert(QStringLiteral("CertificateInfoIsValid"), info->CertificateInfoIsValid);
      record.insert(QStringLiteral("CertificateInfoValidToDate"), qint64(info->CertificateInfoValidToDate));
      // Inserting replaces the listing's issuer with the certificate's own; an empty one leaves
      // the listing's value in place.
      if (!info->CertificateInfoIssuedBy.empty())
        record.insert(QStringLiteral("CertificateInfoIssuedBy"), QString::fromStdString(info->CertificateInfoIssuedBy));
    }
    return record;
  }
  return std::nullopt;
}

bool KeychainCertificateServices::isExpired(const QByteArray &der) {
  const CertBytes bytes = bytesOf(der);
  return CertificateUtils::isCertificateExpired(&bytes);
}

bool KeychainCertificateServices::needsPinEntry(const QByteArray &der) {
  using kova::certificates::SavedPinCheck;
  const SavedPinCheck step = savedPin_ ? savedPin_(der) : SavedPinCheck::notNeeded;
  checked_ = der;
  blocked_ = step == SavedPinCheck::cardBlocked;
  // A blocked card also answers true, because callers ask isPinBlocked only after a true here.
  return step == SavedPinCheck::askForPin || blocked_;
}

bool KeychainCertificateServices::isPinBlocked(const QByteArray &der) {
  // Another certificate's remembered result must not be used, so a mismatch runs the check first.
  if (der != checked_)
    needsPinEntry(der);
  return blocked_;
}

} // namespace kova::control
