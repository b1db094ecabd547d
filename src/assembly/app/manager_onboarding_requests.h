// The application manager as the gateway onboarding's OnboardingRequests: storing the profile
// (a failed save comes back with its cause for the page), profile hand-over,
// clearing, connect and disconnect go to the manager; server-certificate acceptance goes to the
// shared HTTPS session, bound to the host the certificate was met on; the client identity is
// read from the keychain; the web sign-on cookie is read by the manager's rule.
// Threads: the main thread. The manager is borrowed and outlives the adapter; the adapter
// outlives the pages that borrow it.
#pragma once

#include "app/manager/application_manager.h"
#include "ui/onboarding/gateway_onboarding_controller.h"

namespace kova::app {

class ManagerOnboardingRequests final : public ui::OnboardingRequests {
public:
  explicit ManagerOnboardingRequests(ApplicationManager &manager) : m_(manager) {}

  // The manager's store road: the profile becomes the stored default, or false with the cause.
  bool storeKovaProfile(const profile::KovaProfilePtr &profile, QString *cause) override;
  void handleKovaProfileDownload(const profile::KovaProfilePtr &profile) override;
  bool clearProfilesFromMultiProfileScreen(QString *cause) override;
  void stopVPNConnection() override;
  void startVPNConnection(const profile::KovaProfilePtr &profile) override;
  void clearAcceptedCertifcates() override;
  void refreshKeychainForSmartCardItems() override;
  void acceptLocalCertificate(const QVariantMap &shownFor) override;
  std::optional<profile::ClientIdentity> clientIdentityForCertificate(const QVariantMap &certificateInfo) override;
  std::optional<ui::SignInCredentials> ssoCredentialsFromCookies(const QVariantList &cookies,
                                                                 const QString &gatewayHost) override;

private:
  ApplicationManager &m_;
};

} // namespace kova::app
