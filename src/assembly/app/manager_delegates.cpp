/*
 * Links the manager with the VPN service, the gateway's logo and network detection. Requests for
 * consent or a PIN become pages, and the service's continuation runs from the page's callback. The
 * logo fetch and its cancel meet only through a task name in the shared HTTPS session. Detection
 * reads application state through an adapter that has an answer for a missing state, and its
 * signals are wired to the manager in one call.
 */
#include "assembly/app/manager_delegates.h"

#include "support/certificates/certificate_utils.h"

#include "app/manager/page_names.h"
#include "profile/gateway/download_config.h"
#include "profile/gateway/url_session_manager.h"
#include "ui/pages/base_view_controller.h"
#include "ui/pages/input_keys.h"

namespace kova::app {

// With no continuation to run, the page is not shown at all. Otherwise the continuation goes into
// the page's input and the dismiss callback stays null.
void ManagerVPNDelegate::presentPrivacyPage(std::function<void()> accept) {
  if (!accept) return;
  // The page calls the block handed in its input when the user accepts; closing it calls nothing.
  const ui::AcceptBlock onAccept = [accept](bool accepted) {
    // An answer of false is dropped here, so the waiting service hears nothing about a refusal.
    if (accepted) accept();
  };
  // fromValue stores the block under the exact type ui::AcceptBlock, and the page has to take it
  // out as that type. Passing the bare lambda would store a different type.
  m_.presentViewController(QString::fromLatin1(pages::kPrivacyPolicyViewController),
                           {{QString::fromLatin1(ui::kAcceptBlockKey), QVariant::fromValue(onAccept)}},
                           QString::fromLatin1(kCATransitionFromTop), nullptr);
}

// Of the certificate, only its subject summary reaches the page. The continuation is kept by copy
// in the dismiss callback, since it runs after this method has returned.
void ManagerVPNDelegate::vpnNeedPinEntry(const QVariantMap &certificate, std::function<void()> proceed) {
  const QByteArray der = certificate.value(QString::fromLatin1(pages::keyCertificateRef)).toByteArray();
  const CertBytes bytes(der.begin(), der.end());
  // The window comes up before the page is presented, so that a PIN request arriving while the
  // application is in the background is seen.
  if (!m_.isApplicationForeground()) m_.showApplicationWindow();
  m_.presentViewController(QString::fromLatin1(pages::kPINVerificationViewController),
                           {{QString::fromLatin1(pages::keyCertCommonName),
                             QString::fromStdString(CertificateUtils::subjectSummary(bytes))}},
                           QString::fromLatin1(kCATransitionFromTop), [proceed](const QVariant &) {
                             // The callback's value is ignored: being called is itself the signal
                             // to go on.
                             if (proceed) proceed();
                           });
}

// Works on a copy of the gateway, so the caller's address is unchanged. Over the tunnel only the
// address is swapped for internal_ip; the other fields stay as given.
LogoAnswer fetchGatewayLogo(const profile::Controller &gateway, bool overTunnel) {
  profile::Controller target = gateway;
  // Always the validating path: over the tunnel the inner address is the one asked.
  if (overTunnel) target.address = gateway.internal_ip;
  profile::QVDownloadConfig download(target, std::nullopt, QString(), QString());
  profile::GatewayError error;
  LogoAnswer answer;
  answer.body = download.downloadLogo(false, &error); // under its own task name
  // The error is copied only when there is no body, so a caller can test the body first and read
  // the error only if it is missing.
  if (!answer.body) answer.error = error;
  return answer;
}

// Finds the request by its task name. The fetch blocks its own thread, so a cancel meant to
// interrupt it has to come from another one.
void cancelGatewayLogoFetch() {
  profile::URLSessionManager::sharedInstance().cancelDataTask(QString::fromLatin1(profile::kGatewayLogoTaskID));
}

} // namespace kova::app

#include "control/netdetect/connection_manager.h"

namespace kova::app {

// Without an application state the answer is Invalid, which keeps "not known yet" apart from a
// real VPN state.
VpnState AppStateReaderAdapter::vpnStatus() const { return m_.appState() ? m_.appState()->vpnStatus() : VpnState::Invalid; }
bool AppStateReaderAdapter::isVPNDisconnectedByUser() const {
  return m_.appState() && m_.appState()->isVPNDisconnectedByUser();
}
QString AppStateReaderAdapter::vpnAssignedIPAddress() const {
  return m_.appState() ? m_.appState()->vpnAssignedIPAddress() : QString();
}
// Follows state, current connection profile, then its default controller; a gap at any step gives
// an empty string. This is the profile of the current connection, not the stored default that the
// settings page reads.
QString AppStateReaderAdapter::currentGatewayAddress() const {
  const auto profile = m_.appState() ? m_.appState()->currentConnectionProfile() : nullptr;
  const auto gateway = profile ? profile->defaultController() : std::nullopt;
  return gateway ? gateway->external_ip() : QString();
}

// Call once for each pair: lambda connections cannot be made unique, so a second call would
// deliver each signal twice. The manager is the context object, so Qt drops the connections when
// it or the detection object is destroyed.
void connectNetworkDetection(ApplicationManager &manager, control::ConnectionManager &detection) {
  using control::ConnectionManager;
  using control::ReachabilityDetails;
  using profile::Controller;
  ApplicationManager *m = &manager;
  QObject::connect(&detection, &ConnectionManager::didChangeReachability, m,
                   [m](const QString &service, const ReachabilityDetails &details) {
                     // The details object is reduced to its network type and description before it
                     // reaches the manager.
                     m->didChangeReachability(service, details.networkType, details.description());
                   });
  QObject::connect(&detection, &ConnectionManager::willStartNetworkReachabilityTestForController, m,
                   [m](const QString &service, const Controller &c) {
                     m->networkEvent("Will start reachability test", service, c.description());
                   });
  // The measured details are left out; the manager gets only the event text, the service and the
  // controller's description.
  QObject::connect(&detection, &ConnectionManager::didFinishNetworkReachabilityTestForController, m,
                   [m](const QString &service, const Controller &c, const ReachabilityDetails &) {
                     m->networkEvent("Finished reachability test", service, c.description());
                   });
  QObject::connect(&detection, &ConnectionManager::didStopNetworkReachabilityForController, m,
                   [m](const QString &service, const Controller &c) {
                     m->networkEvent("Stopped reachability test", service, c.description());
                   });
  // The start of trust detection has its own manager call and passes the whole controller, while
  // its finish below is reported as a plain network event.
  QObject::connect(&detection, &ConnectionManager::willStartTrustDetectionForController, m,
                   [m](const QString &service, const Controller &c) { m->willStartTrustDetectionForController(service, c); });
  QObject::connect(&detection, &ConnectionManager::didFinishTrustDetectionForController, m,
                   [m](const QString &service, const Controller &c, const ReachabilityDetails &) {
                     m->networkEvent("Finished trust detection", service, c.description());
                   });
  QObject::connect(&detection, &ConnectionManager::detectedCaptivePortal, m,
                   [m](const QString &service, const QString &address) { m->detectedCaptivePortal(service, address); });
}

} // namespace kova::app
