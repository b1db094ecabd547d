#include "control/policy/keychain_certificate_services.h"

#include "support/certificates/certificate_utils.h"

namespace kova::control {

namespace {
CertBytes bytesOf(const QByteArray &der) { return CertBytes(der.begin(), der.end()); }
} // namespace

std::optional<QVariantMap> KeychainCertificateServices::identityForCertificate(const QByteArray &der) {
  if (der.isEmpty())
    return std::nullopt;
  const CertBytes wanted = bytesOf(der);
  for (const CertificateListEntry &entry : CertificateUtils::getAllCertificates()) {
    if (entry.certificateRef != wanted)
      continue;
    return QVariantMap{{QString::fromLatin1(kCertificateRefKey), der},
                       {QStringLiteral("IdentityRef"), QString::fromStdString(entry.identityLabel)}};
  }
  return std::nullopt;
}

bool KeychainCertificateServices::isExpired(const QByteArray &der) {
  const CertBytes bytes = bytesOf(der);
  return CertificateUtils::isCertificateExpired(&bytes);
}

} // namespace kova::control
