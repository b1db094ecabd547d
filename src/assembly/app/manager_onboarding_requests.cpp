/*
 * Serves gateway onboarding by splitting its requests between the manager, the shared HTTPS
 * session and the keychain. Profile and connection requests go straight to the manager. Accepted
 * server certificates are written to the session's record, and clearing them empties the manager's
 * record as well. A client identity or web sign-on credentials come back as an empty optional when
 * they cannot be obtained, so the page must test before use.
 */
#include "assembly/app/manager_onboarding_requests.h"

#include "profile/gateway/url_session_manager.h"
#include "support/certificates/certificate_utils.h"
#include "support/keychain/keychain_identities.h"
#include "support/log/logger.h"
#include "support/common/page_input_keys.h"

#include <openssl/evp.h>

namespace kova::app {

bool ManagerOnboardingRequests::storeKovaProfile(const profile::KovaProfilePtr &profile, QString *cause) {
  return m_.storeKovaProfile(profile, cause);
}

void ManagerOnboardingRequests::handleKovaProfileDownload(const profile::KovaProfilePtr &profile) {
  m_.handleKovaProfileDownload(profile);
}

bool ManagerOnboardingRequests::clearProfilesFromMultiProfileScreen(QString *cause) {
  return m_.clearProfilesFromMultiProfileScreen(cause);
}

void ManagerOnboardingRequests::stopVPNConnection() { m_.stopVPNConnection(); }

void ManagerOnboardingRequests::startVPNConnection(const profile::KovaProfilePtr &profile) {
  m_.startVPNConnection(profile);
}

// Both records are cleared: the session's is the one downloads are checked against, so clearing
// the manager's alone would leave earlier acceptances in force.
void ManagerOnboardingRequests::clearAcceptedCertifcates() {
  m_.clearAcceptedCertifcates();
  profile::URLSessionManager::sharedInstance().acceptedCertificates().clear();
}

void ManagerOnboardingRequests::refreshKeychainForSmartCardItems() {
  CertificateUtils::refreshKeychainForSmartCardItems();
}

// Reading the map and recording the certificate are one step here; a false return is logged and
// not reported to the page.
void ManagerOnboardingRequests::acceptLocalCertificate(const QVariantMap &shownFor) {
  if (!profile::URLSessionManager::sharedInstance().acceptedCertificates().acceptShownCertificate(shownFor))
    QVLOG(kLogError, kLogModuleProduct, "No server certificate to accept");
}

// An identity needs both halves: certificate bytes in the map and a private key for them in the
// keychain. If either is missing the result is nullopt, never a certificate without its key.
std::optional<profile::ClientIdentity>
ManagerOnboardingRequests::clientIdentityForCertificate(const QVariantMap &certificateInfo) {
  const QByteArray der = certificateInfo.value(QLatin1String(kova::pageinput::keyCertificateRef)).toByteArray();
  if (der.isEmpty())
    return std::nullopt;
  const std::vector<uint8_t> bytes(der.begin(), der.end());
  EVP_PKEY *key = keychain::copyPrivateKeyForCertificate(bytes);
  if (!key)
    return std::nullopt;
  // The shared pointer takes over the key and calls EVP_PKEY_free when the last copy goes, so no
  // holder may free it by hand.
  return profile::ClientIdentity{der, std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
}

// The app:: prefix in the call below is needed: the bare name would find this member, not the free
// function that reads the cookies.
std::optional<ui::SignInCredentials> ManagerOnboardingRequests::ssoCredentialsFromCookies(const QVariantList &cookies,
                                                                                         const QString &gatewayHost) {
  const std::optional<SsoCredentials> credentials = app::ssoCredentialsFromCookies(cookies, gatewayHost);
  if (!credentials)
    return std::nullopt;
  return ui::SignInCredentials{credentials->userName, credentials->password};
}

} // namespace kova::app
