// Network detection and software update: the connection manager's and the update service's
// callbacks, and the two requests that go back to them.
#include "app/manager/application_manager.h"

#include "app/bus/message_types.h"
#include "app/manager/application_manager_internal.h"
#include "app/state/reachability_details.h"
#include "app/manager/captive_portal_opener.h"
#include "support/log/logger.h"

namespace kova::app {

using detail::describe;
using detail::latin;

// A listed network type adds a connection log entry and an announcement. A type outside the table
// adds neither, but the services are still told and the pages still refreshed.
void ApplicationManager::didChangeReachability(const QString &service, int networkType, const QString &description) {
  QVLOG(kLogInfo, kLogModuleProduct, "== Network Event: Service - %s Reachability Changed - %s", qPrintable(service),
        qPrintable(description));
  // Ties a network type to its connection log status and its spoken text: kNetworkTypeTrusted, for
  // example, logs status 6 and announces "Detected Trusted network". A new type needs a row here
  // to be logged and announced.
  static const struct {
    int type;
    int status;
    const char *announcement;
  } rows[] = {{kNetworkTypeUnknown, 8, "Detected Unknown network"},
              {kNetworkTypeTrusted, 6, "Detected Trusted network"},
              {kNetworkTypeUntrusted, 7, "Detected Untrusted network"},
              {kNetworkTypeCaptivePortal, -17, "Detected Captive portal"}};
  for (const auto &row : rows) {
    if (row.type != networkType) continue;
    addConnectionLog(QVError::getMessageInfoDictionaryForStatus(row.status));
    announce(tr(row.announcement));
  }
  // Sent after the loop, so it goes out once per change whether or not a row matched. It carries
  // no network type of its own.
  sendToAllServices(Message::messageWithType(msg::kNTNetwrokStatus));
  updateApplicationUI();
}

// The other network events: one line each, then a refresh.
void ApplicationManager::networkEvent(const char *format, const QString &service, const QString &subject) {
  // Despite its name, format is printed through %s as plain words, so a percent sign in it is not
  // interpreted.
  QVLOG(kLogInfo, kLogModuleProduct, "== Network Event: Service - %s %s - %s", qPrintable(service), format,
        qPrintable(subject));
  updateApplicationUI();
}

void ApplicationManager::willStartTrustDetectionForController(const QString &service,
                                                              const profile::Controller &controller) {
  QVLOG(kLogInfo, kLogModuleProduct, "== Network Event: Service - %s Will start trust detection - %s",
        qPrintable(service), qPrintable(controller.description()));
  // Announced as detection begins; the outcome is announced separately by didChangeReachability.
  announce(tr("DETECTING NETWORK"));
  updateApplicationUI();
}

// Only a connected tunnel holds detection back. With no appState_ no tunnel is known, and the
// answer is true.
bool ApplicationManager::shouldStartCaptiveDetection() const { return !(appState_ && appState_->isVPNConnected()); }

// The portal's page opens in the browser only as an http or https address (the opener's rule).
void ApplicationManager::detectedCaptivePortal(const QString &service, const QString &address) {
  // The event is logged and the pages refreshed before the browser is involved, so both happen
  // even when no openUrl hook is set.
  networkEvent("Detected captive portal detection", service, address);
  // The hook is handed to the opener instead of being called here, so that the opener can apply
  // its address rule first.
  if (c_.openUrl) openCaptivePortalAddress(address, c_.openUrl);
}

void ApplicationManager::startCaptivePortalDetection() {
  QVLOG(kLogDebug, kLogModuleProduct, "Sending request for captive portal detection");
  // Addressed to the connection manager alone, unlike the network status message, which goes to
  // all services.
  sendToService(msg::kConnectionManager, Message::messageWithType(msg::kNTStartCaptivePortalDetection));
}

// The update service's counterpart of networkEvent: one log line and a refresh, with format again
// printed as plain words.
void ApplicationManager::softwareUpdateEvent(const char *format, const QString &service, const QString &subject) {
  QVLOG(kLogInfo, kLogModuleProduct, "== Software Update Event: Service - %s %s - %s", qPrintable(service), format,
        qPrintable(subject));
  updateApplicationUI();
}

void ApplicationManager::softwareUpdateCheckFailedWithError(const QString &service,
                                                            const std::optional<kova::Error> &error) {
  QVLOG(kLogInfo, kLogModuleProduct,
        "== Software Update Event: Service - %s Failed to get available version on controller. Error - %s",
        qPrintable(service), error ? describe(error->userInfo).constData() : "");
  // The user sees the failure only while the VPN is connected; otherwise it goes to the log alone.
  // A missing error gives the message an empty map.
  if (appState_ && appState_->isVPNConnected())
    showMessageWithType(pages::kMessageTypeError, tr("Software upgrade check failed"),
                        error ? error->userInfo : QVariantMap());
  updateApplicationUI();
}

// Asks the user and passes the answer straight to the update service's callback; the manager does
// not look at the choice itself.
void ApplicationManager::softwareUpdateNeedUserConfirmation(const QString &service, const QString &version,
                                                            DialogCallback callback) {
  QVLOG(kLogInfo, kLogModuleProduct,
        "== Software Update Event: Service - %s Need user confirmation to proceed for installation of new version - %s",
        qPrintable(service), qPrintable(version));
  // The window is brought up before the dialog, so that the question is not put in a hidden
  // window.
  showApplicationWindow();
  QVariantMap message = detail::errorMessage(
      tr("Installing version %1").arg(version),
      tr("Installation requires admin credentials and will take a while to complete"));
  message.insert(latin(pages::keyInputAttributeDialogButton1String), tr("OK"));
  message.insert(latin(pages::keyInputAttributeDialogButton2String), QString());
  // The confirmation type and the button texts are added to the map that errorMessage builds,
  // which supplies the description and the advice.
  message.insert(latin(pages::keyInputAttributeDialogType), pages::kDialogTypeConfirmation);
  // The callback is moved into the dialog and must not be used here afterwards.
  showDialogWithTitle(tr("Software upgrade"), message, std::move(callback));
}

void ApplicationManager::willStartSoftwareUpdateWithInstaller(const QString &service, const QString &installerPath) {
  // Detection is stopped before the tunnel, and both requests are made before the event is logged
  // and the pages refreshed.
  stopNetworkDetection();
  stopVPNConnection();
  softwareUpdateEvent("Installing software update from path", service, installerPath);
}

void ApplicationManager::softwareUpdateWasSuccessful(const QString &service, const QString &version) {
  QVLOG(kLogInfo, kLogModuleProduct, "== Software Update Event: Service - %s Software upgraded successfully to version - %s",
        qPrintable(service), qPrintable(version));
  // A plain message and not a dialog: nothing waits for an answer, so there is no callback to hand
  // over.
  showMessageWithType(pages::kMessageTypeSuccess, tr("Software upgrade successful"),
                      {{latin(kova::kLocalizedDescriptionKey), tr("Upgraded to version %1").arg(version)}});
}

void ApplicationManager::startApplicationUpgrade(const QVariantMap &input) {
  QVLOG(kLogInfo, kLogModuleProduct, "== User Event: Start application upgrade. Input Attributes - %s",
        describe(input).constData());
  // The input is only logged. The message carries none of it, so the update service starts from
  // what it knows itself.
  sendToService(msg::kAutoUpdateService, Message::messageWithType(msg::kStartAutoUpgrade));
}

} // namespace kova::app
