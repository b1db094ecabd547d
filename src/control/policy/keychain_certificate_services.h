// The certificate services of the connection policy over the keychain: a chosen certificate is
// found among the store's identities by its DER bytes, and its expiry read from the certificate.
// Stateless; every call reads the store afresh. Main thread (the store's calls are bounded).
#pragma once

#include "control/policy/connection_policy.h"

namespace kova::control {

class KeychainCertificateServices final : public CertificateServices {
public:
  std::optional<QVariantMap> identityForCertificate(const QByteArray &der) override;
  // Expired, not yet valid or unreadable.
  bool isExpired(const QByteArray &der) override;
};

} // namespace kova::control
