// What the sign-in and choice pages ask of the application beyond the page host: the VPN
// service's answers (credentials, a certificate, a stop), the profile store's changes, the
// certificate configuration and the smart-card questions. The application manager's wiring
// implements it; tests use a recording one. Borrowed by the pages; main thread.
#pragma once

#include "profile/model/gateway_records.h"
#include "profile/model/kova_profile_manager.h"
#include "support/certificates/smart_card_pin.h"

#include <QString>
#include <QVariantMap>

namespace kova::ui {

// The PIN step a smart-card certificate needs: the saved-PIN answer itself.
using PinStep = certificates::SavedPinCheck;

class AuthenticationActions {
public:
  virtual ~AuthenticationActions() = default;

  // --- the connection being made
  virtual void stopVPNConnection() = 0;
  virtual void handleNewXAuthUserCredentials(const QString &userName, const QString &password) = 0;
  virtual void handleNewXAuthCertificate(const QVariantMap &certificate) = 0;
  // Forgets the server certificates the user accepted.
  virtual void clearAcceptedCertifcates() = 0;

  // --- the profile store
  virtual profile::KovaProfilePtr defaultProfile() const = 0;
  // Makes it the default profile's default authentication profile, prepares the VPN for it and
  // shows the connection screen.
  virtual void handleDefaultAuthProfileChange(const profile::AuthProfile &authProfile) = 0;
  // Removes the profile from the store (a downloaded profile the user did not take).
  virtual void handleKovaProfileDeleted(const profile::KovaProfilePtr &profile) = 0;
  // Makes it the default profile, saves the store and prepares the VPN for it.
  virtual void handleDefaultKovaProfileChange(const profile::KovaProfilePtr &profile) = 0;
  // Makes the entry's certificate the identity of the VPN configuration.
  virtual void updateVPNConfigurationCertificate(const QVariantMap &certificate) = 0;

  // --- certificates and smart cards (entries as CertificatesManager builds them)
  virtual PinStep pinStepForCertificate(const QVariantMap &certificate) = 0;
  // The one-line subject summary of the entry's certificate.
  virtual QString certificateSubjectSummary(const QVariantMap &certificate) const = 0;
};

} // namespace kova::ui
