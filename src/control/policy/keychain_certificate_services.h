// The certificate services of the connection policy over the keychain: a chosen certificate is
// found among the store's identities by its DER bytes, and its expiry read from the certificate.
// The PIN step is the connection handler's saved-PIN reading, given at construction.
// Every call reads the store and the card afresh, except that isPinBlocked answers from the
// check needsPinEntry just made for the same certificate. Main thread (the calls are bounded).
#pragma once

#include "control/policy/connection_policy.h"
#include "support/certificates/smart_card_pin.h"

#include <functional>

namespace kova::control {

class KeychainCertificateServices final : public CertificateServices {
public:
  using SavedPinReading = std::function<certificates::SavedPinCheck(const QByteArray &der)>;
  // savedPin: the connection handler's reading; none: no certificate asks for a PIN.
  explicit KeychainCertificateServices(SavedPinReading savedPin = {}) : savedPin_(std::move(savedPin)) {}

  // The identity's display record: "certificateRef", "IdentityRef", "serialNumber",
  // "IssuerCNName", "CertificateInfoIssuedBy", "CertificateInfoSubjectCommonName",
  // "CertificateInfoIsValid", "CertificateInfoValidToDate" and "subjectSummary".
  std::optional<QVariantMap> identityForCertificate(const QByteArray &der) override;
  // Expired, not yet valid or unreadable.
  bool isExpired(const QByteArray &der) override;
  bool needsPinEntry(const QByteArray &der) override;
  bool isPinBlocked(const QByteArray &der) override;

private:
  SavedPinReading savedPin_;
  QByteArray checked_;
  bool blocked_ = false;
};

} // namespace kova::control
