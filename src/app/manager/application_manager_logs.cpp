// Logs and certificates: the log bundle mailed to support, the clearing of the log files, and
// the import of a client certificate file.
#include "app/manager/application_manager.h"

#include "app/manager/application_manager_internal.h"

#include <QPointer>
#include "support/log/logger.h"

namespace kova::app {

using detail::latin;

namespace {
// Returned for an empty path, before the import hook is tried. It differs from the -1 that stands
// for an unset import hook, so callers can tell the two cases apart.
constexpr int kStatusWrongPassphraseOrFile = -25293;
}

// Passes the request to logRequests and wraps both result blocks: the caller's own block runs
// first, then the manager's handler, which mails the bundle or shows the failure.
void ApplicationManager::sendLogs(std::function<void()> started, std::function<void(const kova::Error &)> failed,
                                  std::function<void(const QString &)> success) {
  KOVA_MAIN_THREAD_OR_RETURN();
  // Without logRequests the caller still gets started and then failed, both before this method
  // returns. A control that started made busy is therefore released by failed.
  if (!c_.logRequests) {
    QVLOG(kLogError, kLogModuleProduct, "Log sending is not available");
    if (started) started();
    kova::Error error{latin("KovaErrorDomainLogs"), 1002, detail::errorMessage(tr("Logs cannot be sent."), {})};
    if (failed) failed(error);
    handleLogGenerationFailure(error);
    return;
  }
  // A request dropped while another collection runs changes nothing for its caller: no block
  // is called, so its control is not left busy. The results always come later (queued).
  const bool accepted = c_.logRequests->generateLogs(
      [this, success](const QString &path) {
        // The blocks are copied into the wrappers because they run after this method has returned.
        // Each may be empty, hence the test before the call.
        if (success) success(path);
        handleLogGenerationSuccess(path);
      },
      [this, failed](const kova::Error &error) {
        if (failed) failed(error);
        handleLogGenerationFailure(error);
      });
  // Running started after generateLogs is in order because the results are queued: started still
  // comes before success or failed.
  if (accepted && started) started();
}

// Unlike sendLogs, this shows no message of its own; the outcome reaches only the caller's blocks.
void ApplicationManager::clearLogs(std::function<void()> started, std::function<void(const kova::Error &)> failed,
                                   std::function<void()> success) {
  KOVA_MAIN_THREAD_OR_RETURN();
  if (!c_.logRequests) {
    QVLOG(kLogError, kLogModuleProduct, "Log clearing is not available");
    if (started) started();
    if (failed) failed(kova::Error{latin("KovaErrorDomainLogs"), 1002, {}});
    return;
  }
  // Both result blocks are moved into the call and must not be used after it. A refused request
  // returns false, and then started is not called either.
  if (c_.logRequests->clearLogs(std::move(success), std::move(failed)) && started) started();
}

void ApplicationManager::handleLogGenerationSuccess(const QString &path) {
  const profile::KovaProfilePtr profile = c_.profiles->defaultProfile();
  // A missing default profile or attribute gives an empty text here, and the bundle still goes on
  // to sendLogsTo.
  const QString addresses =
      profile ? profile->profile().value(QStringLiteral("support_email_address")).toString() : QString();
  sendLogsTo(LogRequests::supportRecipients(addresses), path);
}

void ApplicationManager::sendLogsTo(const QStringList &recipients, const QString &path) {
  KOVA_MAIN_THREAD_OR_RETURN();
  if (!c_.logRequests) return;
  // The mail command may take a while: it runs off the main thread, the window stays live.
  QPointer<ApplicationManager> self(this);
  c_.scheduler->post([self, recipients, path] {
    // The manager or its logRequests may be gone by the time the posted task runs, so both are
    // tested again.
    if (!self || !self->c_.logRequests) return;
    // The result may come later still, so self is tested once more before the manager is used.
    self->c_.logRequests->mailLogBundle(recipients, path, [self, path](const MailResult &mailed) {
      if (self) self->mailLogBundleFinished(mailed, path);
    });
  });
}

void ApplicationManager::mailLogBundleFinished(const MailResult &mailed, const QString &path) {
  // Both flags are needed: a mail window that opened without the attachment still leads to the
  // dialog that names the file's location.
  if (mailed.opened && mailed.attached) return;
  showApplicationWindow();
  QVariantMap message{
      {latin(pages::keyInputAttributeDialogButton1String), tr("OK")},
      {latin(pages::keyInputAttributeDialogType), pages::kDialogTypeConfirmation},
      {latin(kova::kLocalizedDescriptionKey), tr("The log file is generated and copied to the location %1").arg(path)},
      {latin(kova::kLocalizedRecoverySuggestionErrorKey),
       tr("Attach this file manually.\nClick OK to show the log file in the file manager.")}};
  showDialogWithTitle(tr("Failed to attach the log file in mail application"), message, [this, path](int) {
    // An unset revealFile hook is logged just like a failed one.
    if (!c_.revealFile || !c_.revealFile(path))
      QVLOG(kLogError, kLogModuleProduct, "Failed to show the log file in the file manager");
  });
}

void ApplicationManager::handleLogGenerationFailure(const kova::Error &error) {
  showApplicationWindow();
  showMessageWithType(pages::kMessageTypeError, tr("Log generation failed"), error.userInfo);
}

int ApplicationManager::installCertificateFromPath(const QString &path, const QString &passphrase) {
  QVLOG(kLogInfo, kLogModuleProduct, "== User Event: Install Certificate - %s", qPrintable(path));
  if (path.isEmpty()) return kStatusWrongPassphraseOrFile;
  if (!c_.importCertificate) {
    QVLOG(kLogError, kLogModuleProduct, "Certificate import is not available");
    return -1;
  }
  // The hook's status is returned unchanged, so its values share one range with the two codes
  // returned above.
  const int status = c_.importCertificate(path, passphrase);
  QVLOG(kLogDebug, kLogModuleProduct, "Certificate install status - %d", status);
  return status;
}

} // namespace kova::app
