/*
 * Passes connection-screen and tray requests to the manager, adding work only where the two sides
 * differ. A refresh goes out first and its manual mark is then set to the caller's value; log
 * sending has its callbacks reshaped. Certificate questions start from the DER bytes stored in the
 * page's certificate map. Accepting a server certificate writes to two records, the application
 * state's list and the shared HTTPS session's, and needs the application state to exist.
 */
#include "assembly/app/manager_connection_requests.h"

#include "app/manager/page_names.h"
#include "profile/gateway/url_session_manager.h"
#include "ui/auth/pin_verification_view_controller.h"

#include "support/log/logger.h"

namespace kova::app {

namespace {
// The name goes through a %s format, so it must be a terminated, non-null string; it is logged at
// info level, not as an error.
void notAvailable(const char *request) {
  QVLOG(kLogInfo, kLogModuleProduct, "Connection request %s is not available", request);
}
} // namespace

void ManagerConnectionRequests::startVPNConnection(const profile::KovaProfilePtr &profile) {
  m_.startVPNConnection(profile);
}

void ManagerConnectionRequests::startVPNConnectionWithDefaultProfile() { m_.startVPNConnectionWithDefaultProfile(); }

void ManagerConnectionRequests::stopVPNConnection() { m_.stopVPNConnection(); }

// The manager marks every refresh it starts as manual; a refresh that is not the user's shows
// no result banner and is not marked.
void ManagerConnectionRequests::handleRefreshKovaProfileFromServer(bool manual) {
  m_.handleRefreshKovaProfileFromServer(manual);
  // Must follow the call above. With manual false the manager has just set the flag to true, and
  // this line puts it back to false; in the other order the flag would stay true.
  m_.isManualRefreshInitiated = manual;
}

// Reads the same manager flag that the VPN delegate and the settings actions write, so the answer
// reflects whichever of them wrote last.
bool ManagerConnectionRequests::isManualRefreshInitiated() const { return m_.isManualRefreshInitiated; }

profile::KovaProfilePtr ManagerConnectionRequests::defaultProfile() const { return profiles_.defaultProfile(); }

bool ManagerConnectionRequests::isSmartCardCertificate(const QVariantMap &certificateInfo) const {
  const QByteArray der = certificateInfo.value(QString::fromLatin1(pages::keyCertificateRef)).toByteArray();
  const CertBytes bytes(der.begin(), der.end());
  // A map without the certificate entry gives an empty array, and the answer is then false without
  // asking the checker. The pointer refers to a local and is good only during the call.
  return !bytes.empty() && CertificateUtils::checkIfSmartCardCert(&bytes);
}

bool ManagerConnectionRequests::isPIVCardPresent() const { return CertificateUtils::isPIVCard(); }

QString ManagerConnectionRequests::certificateSubjectSummary(const QVariantMap &certificateInfo) const {
  return ui::smartCardSubjectSummary(certificateInfo);
}

// Both checks come before the first write, so a missing state or an unreadable certificate map
// leaves both records as they were.
void ManagerConnectionRequests::acceptLocalCertificate(const QVariantMap &shownFor) {
  ApplicationStateInfo *state = m_.mutableAppState();
  if (!state) {
    notAvailable("acceptLocalCertificate");
    return;
  }
  const std::optional<profile::ShownCertificate> shown = profile::shownCertificateOf(shownFor);
  if (!shown) {
    QVLOG(kLogError, kLogModuleProduct, "No server certificate to accept");
    return;
  }
  // This list holds bare fingerprints, each added once. The same certificate shown for two hosts
  // gives one entry here but two accept calls below, one for each host.
  if (!state->userAcceptedCerts.contains(shown->fingerprint)) state->userAcceptedCerts << shown->fingerprint;
  // The HTTPS session's own record is what the next download is checked against, bound to the
  // host the certificate was shown for.
  profile::URLSessionManager::sharedInstance().acceptedCertificates().accept(shown->host, shown->fingerprint);
}

void ManagerConnectionRequests::downloadAndSaveLogo() { m_.downloadAndSaveLogo(); }

void ManagerConnectionRequests::clearAcceptedCertifcates() { m_.clearAcceptedCertifcates(); }

void ManagerConnectionRequests::handleClearAllKovaProfiles(bool force) { m_.handleClearAllKovaProfiles(force); }

// Resets the flag that the VPN delegate's setShouldDisplayLastLogon sets. Without an application
// state there is nothing to reset.
void ManagerConnectionRequests::lastLogonShown() {
  if (ApplicationStateInfo *state = m_.mutableAppState()) state->bshouldDisplaylastlogon = false;
}

bool ManagerConnectionRequests::isApplicationForeground() const { return m_.isApplicationForeground(); }

void ManagerConnectionRequests::showApplicationWindow() { m_.showApplicationWindow(); }

void ManagerConnectionRequests::hideApplicationWindow() { m_.hideApplicationWindow(); }

void ManagerConnectionRequests::terminateApplication(bool force) { m_.terminateApplication(force); }

void ManagerConnectionRequests::sendLogs(std::function<void()> start, std::function<void()> failed,
                                         std::function<void()> succeeded) {
  // The manager reports an error or a text, while these callbacks take no arguments, so the
  // wrappers drop both. They also test for an unset callback, because calling an empty
  // std::function throws; start is handed on unwrapped.
  m_.sendLogs(std::move(start), [failed = std::move(failed)](const kova::Error &) {
    if (failed) failed();
  }, [succeeded = std::move(succeeded)](const QString &) {
    if (succeeded) succeeded();
  });
}

} // namespace kova::app
