// The application manager as the sign-in pages' AuthenticationActions: each request reaches the
// manager's call of the same name; the default profile is the profile store's; the smart-card
// questions go to the card; the saved PIN is the connection handler's reading. Threads: the main
// thread. The manager, the store and the handler are borrowed and outlive the adapter; the
// adapter outlives the pages.
#pragma once

#include "app/connection/connection_handler.h"
#include "app/manager/application_manager.h"
#include "profile/model/kova_profile_manager.h"
#include "ui/auth/authentication_actions.h"
#include "ui/auth/pin_verification_view_controller.h"

namespace kova::app {

class ManagerAuthenticationActions final : public ui::AuthenticationActions {
public:
  ManagerAuthenticationActions(ApplicationManager &manager, profile::KovaProfileManager &profiles,
                               const ConnectionHandler &handler)
      : m_(manager), profiles_(profiles), handler_(handler) {}

  void stopVPNConnection() override { m_.stopVPNConnection(); }
  void handleNewXAuthUserCredentials(const QString &userName, const QString &password) override {
    m_.handleNewXAuthUserCredentials(userName, password);
  }
  void handleNewXAuthCertificate(const QVariantMap &certificate) override { m_.handleNewXAuthCertificate(certificate); }
  void clearAcceptedCertifcates() override { m_.clearAcceptedCertifcates(); }
  profile::KovaProfilePtr defaultProfile() const override { return profiles_.defaultProfile(); }
  void handleDefaultAuthProfileChange(const profile::AuthProfile &authProfile) override {
    m_.handleDefaultAuthProfileChange(authProfile);
  }
  void handleKovaProfileDeleted(const profile::KovaProfilePtr &profile) override { m_.handleKovaProfileDeleted(profile); }
  void handleDefaultKovaProfileChange(const profile::KovaProfilePtr &profile) override {
    m_.handleDefaultKovaProfileChange(profile);
  }
  void updateVPNConfigurationCertificate(const QVariantMap &certificate) override {
    m_.updateVPNConfigurationCertificate(certificate);
  }
  ui::PinStep pinStepForCertificate(const QVariantMap &certificate) override {
    return handler_.savedPin(certificate.value(QLatin1String(kova::pageinput::keyCertificateRef)).toByteArray());
  }
  QString certificateSubjectSummary(const QVariantMap &certificate) const override {
    return ui::smartCardSubjectSummary(certificate);
  }

private:
  ApplicationManager &m_;
  profile::KovaProfileManager &profiles_;
  const ConnectionHandler &handler_;
};

} // namespace kova::app
