/*
 * Signs a user in to a gateway and downloads the profile with blocking requests, which pass
 * through fetchData to the shared URLSessionManager. From the external address a login comes first
 * and the config request then runs with cookies on; from the internal address a pause for the
 * tunnel replaces the login and cookies stay off. One deadline covers the steps of a download.
 * fetchData remembers the certificate of the last reply and customiseServerUntrustedError reads
 * it, so the two must run in that order on one object.
 */
#include "profile/gateway/download_config.h"

#include <QThread>

#include <algorithm>

#include "profile/gateway/gateway_address.h"
#include "support/log/logger.h"

namespace kova::profile {

namespace {

constexpr int32_t kModule = kLogModuleProduct;
// A cookie of this name in the login reply is the one sign by which a request for the next PIN is
// recognised.
constexpr char kNextPinCookie[] = "CPnextpin";

// The message is filled in last, so a percent sign followed by a digit in it can't be taken for a
// placeholder.
QString describe(const std::optional<GatewayError> &error) {
  if (!error) return QStringLiteral("none");
  QString text = error->localizedDescription();
  return QStringLiteral("%1 %2 %3").arg(error->domain).arg(error->code).arg(text);
}

void setError(GatewayError *out, const GatewayError &error) {
  if (out) *out = error;
}

bool isHttpSuccess(const GatewayReply &reply) {
  return reply.response && reply.response->statusCode >= 200 && reply.response->statusCode < 300;
}

// For a time budget that ran out between steps, before the next request was sent; it carries the
// code of a transport timeout.
GatewayError timedOut() { return gatewayTransportError(kURLErrorTimedOut, QStringLiteral("The request timed out.")); }


}  // namespace

// Copies its arguments, so the caller's records needn't outlive the object. The log line leaves
// the password out and has to stay that way.
QVDownloadConfig::QVDownloadConfig(const std::optional<Controller> &controller_,
                                   const std::optional<AuthProfile> &authProfile_, const QString &userName_,
                                   const QString &password_)
    : controller(controller_), authProfile(authProfile_), userName(userName_), password(password_) {
  QVLOG(kLogDebug, kModule, "Download config - controller: %s auth profile: %s user: %s",
        controller ? qPrintable(controller->description()) : "",
        authProfile ? qPrintable(authProfile->name) : "", qPrintable(userName));
}

QVDownloadConfig::~QVDownloadConfig() {
  // Operations block their caller, so none of ours is running here; other
  // objects' requests are theirs to cancel.
  password.fill(QChar(0));
  // The fill has to come before this: clear only lets go of the buffer and would leave the
  // characters in released memory.
  password.clear();
  userName.clear();
  controller.reset();
  authProfile.reset();
}

// In PIN mode the password argument carries the next PIN and the user name isn't sent. Values are
// escaped one by one, so an & inside a password stays in its field and can't start a new one.
QByteArray QVDownloadConfig::signInFormBody(bool pinMode, const QString &user, const QString &pass,
                                            const QString &authProfileName) {
  if (pinMode) {
    return "cmd=nextpin&pin=" + escapeFormValue(pass) + "&vap=" + escapeFormValue(authProfileName);
  }
  return "opcode=login&url=" + escapeFormValue(QStringLiteral("/kova/login")) + "&needxml=1&uid=" +
         escapeFormValue(user) + "&passwd=" + escapeFormValue(pass) + "&vap=" + escapeFormValue(authProfileName);
}

// The one way to the session manager for requests of this class. Both remembered values are
// overwritten on each call, also with an empty certificate, so they describe the latest reply
// only.
GatewayReply QVDownloadConfig::fetchData(const GatewayRequest &request, const QString &taskID) {
  GatewayReply reply = URLSessionManager::sharedInstance().fetchResponse(request, taskID);
  lastExamined_ = reply.serverCertificate;
  lastCertificateChanged_ = reply.serverCertificateChanged;
  return reply;
}

// Runs the completion once, on the calling thread and before returning, with either a body or an
// error. The reply is judged in a fixed order: transport error, empty body, PIN cookie, then HTTP
// status.
void QVDownloadConfig::authenticateUserforControllerAddress(
    const QString &address,
    const std::function<void(const std::optional<QByteArray> &, const std::optional<GatewayError> &)> &completion,
    bool validateServer, double timeout) {
  const QString url = gatewayUrl(address, QStringLiteral("/kova/login"));
  QVLOG(kLogInfo, kModule, "Performing login operation with address - %s", qPrintable(address));
  if (url.isEmpty()) {
    QVLOG(kLogError, kModule, "Invalid gateway address - %s", qPrintable(address));
    if (completion) completion(std::nullopt, gatewayProductError(-13));
    return;
  }
  GatewayRequest request;
  request.url = url;
  request.method = "POST";
  request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
  request.handleCookies = true;
  request.validateServerCertificate = validateServer;
  request.timeoutSeconds = gatewayTimeoutSeconds(timeout);
  request.maxBodyBytes = kMaxGatewayPageBytes;
  request.body = signInFormBody(isPinBasedAuth, userName, password, authProfile ? authProfile->name : QString());

  GatewayReply reply = fetchData(request, QString());
  std::optional<QByteArray> body = reply.data;
  std::optional<GatewayError> error = reply.error;
  if (error) {
    QVLOG(kLogError, kModule, "Error While Authenticating - %s", qPrintable(describe(error)));
  } else if (!body || body->isEmpty()) {
    QVLOG(kLogError, kModule, "No Data  from  Authenticatin Response");
    error = gatewayProductError(-14);
  } else {
    const QVariantMap *pinCookie = nullptr;
    for (const QVariantMap &cookie : reply.cookies) {
      if (cookie.value(QStringLiteral("Name")).toString() == QLatin1String(kNextPinCookie)) {
        pinCookie = &cookie;
        break;
      }
    }
    // Checked ahead of the status, so a PIN request is recognised whatever status its page arrives
    // with.
    if (pinCookie) {
      // A copy, because the message is added to it while the reply's cookie list stays as
      // received.
      QVariantMap properties = *pinCookie;
      const QString page = QString::fromUtf8(*body);
      const int open = page.indexOf(QStringLiteral("<strong>"));
      // 8 is the length of the opening tag. In "<strong>Enter PIN</strong>" open is 0 and close is
      // 17, so the cut below starts at 8 and takes 9 characters, "Enter PIN". If a tag is missing
      // the PIN error is still raised, just without keyMessage.
      const int close = open < 0 ? -1 : page.indexOf(QStringLiteral("</strong>"), open + 8);
      if (open < 0 || close < 0) {
        QVLOG(kLogError, kModule, "Exception  while parsing html string");
      } else {
        properties.insert(QStringLiteral("keyMessage"), page.mid(open + 8, close - open - 8));
      }
      error = gatewayNextPinError(properties);
    } else if (!isHttpSuccess(reply)) {
      // An error page is not a sign-in, nor is a redirect (its body is whatever page the
      // gateway sends along with it).
      const long status = reply.response ? reply.response->statusCode : 0L;
      QVLOG(kLogError, kModule, "Sign-in answered with HTTP status %ld", status);
      error = gatewayHttpStatusError(status);
    }
  }
  // Does nothing when there is no error, so it needs no check here.
  customiseServerUntrustedError(error);
  // Only a challenge our trust decision cancelled is a certificate problem; a
  // caller's cancellation stays a cancellation.
  if (error && error->code == kURLErrorCancelled && error->domain == QLatin1String(kDomainConfig) &&
      reply.trustCancelled) {
    error = gatewayServerUntrustedError(false);
  }
  if (completion) completion(error ? std::nullopt : body, error);
}

// Login and config request share one time budget: with 30 seconds and a login that takes 12, the
// config request gets about 18. validateServer applies to the login alone.
std::optional<QByteArray> QVDownloadConfig::downloadConfigFromExternalIP(double timeout, GatewayError *errorOut,
                                                                         bool validateServer) {
  if (errorOut) *errorOut = GatewayError();
  const GatewayDeadline deadline(timeout);
  const QString address = controller ? controller->external_ip() : QString();
  if (address.isEmpty()) {
    QVLOG(kLogError, kModule, "Failed to download config from external ip. Error - Empty external ip");
    setError(errorOut, gatewayProductError(-13));
    return std::nullopt;
  }
  QVLOG(kLogInfo, kModule, "Performing login. External IP - %s", qPrintable(address));
  std::optional<GatewayError> signInError;
  bool signedIn = false;
  // The lambda may capture locals by reference because the completion runs before this call
  // returns.
  authenticateUserforControllerAddress(
      address,
      [&](const std::optional<QByteArray> &body, const std::optional<GatewayError> &error) {
        signedIn = !error && body && !body->isEmpty();
        signInError = error;
      },
      validateServer, deadline.remainingSeconds());
  if (!signedIn) {
    QVLOG(kLogError, kModule, "Login operation failed. Error - %s", qPrintable(describe(signInError)));
    // The fallback applies when the login ended with neither an error nor a usable body.
    setError(errorOut, signInError.value_or(gatewayProductError(-14)));
    return std::nullopt;
  }
  QVLOG(kLogInfo, kModule, "Login is successful");
  QVLOG(kLogInfo, kModule, "Performing get config operation");
  // Without this check a used-up budget would be handed to the config request as its timeout.
  if (deadline.passed()) {
    QVLOG(kLogError, kModule, "No time left for the config request after the login");
    setError(errorOut, timedOut());
    return std::nullopt;
  }
  // Cookies are on so that the session can send back those set by the login.
  return doGETConfigOperation(address, true, errorOut, QString(), deadline.remainingSeconds());
}

// No login is made on this path. The taskID goes to the session manager with the request, so the
// download can be cancelled by that name.
std::optional<QByteArray> QVDownloadConfig::downloadConfigFromInternalIP(double timeout, GatewayError *errorOut,
                                                                         const QString &taskID) {
  if (errorOut) *errorOut = GatewayError();
  const GatewayDeadline deadline(timeout);
  const QString address = controller ? controller->internal_ip : QString();
  QVLOG(kLogInfo, kModule, "Downloading config from internal ip - %s", qPrintable(address));
  if (address.isEmpty()) {
    QVLOG(kLogError, kModule, "Failed to download config from internal ip. Error - Empty internal ip.");
    setError(errorOut, gatewayProductError(-13));
    return std::nullopt;
  }
  QVLOG(kLogInfo, kModule, "Waiting for 2 sec before downloading config as vpn tunnel need some time.");
  if (internalDownloadDelayMs > 0) {
    // The pause never outlasts the budget: with a delay of 2000 ms and 1.5 seconds left it sleeps
    // 1500 ms, and the deadline check below then ends the call as timed out. The lower bound of 0
    // matters because a negative value must not reach the unsigned cast.
    const double pause = std::min<double>(internalDownloadDelayMs, deadline.remainingSeconds() * 1000.0);
    QThread::msleep(static_cast<unsigned long>(std::max(0.0, pause)));
  }
  QVLOG(kLogInfo, kModule, "Wait over. Downloading config from internal ip");
  if (deadline.passed()) {
    setError(errorOut, timedOut());
    return std::nullopt;
  }
  return doGETConfigOperation(address, false, errorOut, taskID, deadline.remainingSeconds());
}

// Shared last step of both downloads. It resets errorOut itself, then fills it on each failing
// return.
std::optional<QByteArray> QVDownloadConfig::doGETConfigOperation(const QString &address, bool cookieEnable,
                                                                 GatewayError *errorOut, const QString &taskID,
                                                                 double timeout) {
  if (errorOut) *errorOut = GatewayError();
  const QString url = gatewayUrl(address, QStringLiteral("/kova/config?ikever=3&ak=1"));
  QVLOG(kLogInfo, kModule, "Get config url - %s AuthProfile - %s", qPrintable(url),
        authProfile ? qPrintable(authProfile->name) : "");
  if (url.isEmpty()) {
    QVLOG(kLogError, kModule, "Invalid gateway address - %s", qPrintable(address));
    setError(errorOut, gatewayProductError(-13));
    return std::nullopt;
  }
  GatewayRequest request;
  request.url = url;
  request.handleCookies = cookieEnable;
  // Fixed to on, even when the preceding login ran with validateServer false.
  request.validateServerCertificate = true;
  request.timeoutSeconds = gatewayTimeoutSeconds(timeout);
  request.maxBodyBytes = kMaxGatewayProfileBytes;
  GatewayReply reply = fetchData(request, taskID);
  QVLOG(kLogDebug, kModule, "Get Config Server Response - %s status %ld", qPrintable(url),
        reply.response ? reply.response->statusCode : 0L);
  std::optional<GatewayError> error = reply.error;
  if (!error && !isHttpSuccess(reply)) {
    // An error page is never a profile.
    error = gatewayHttpStatusError(reply.response ? reply.response->statusCode : 0);
  }
  if (error) {
    // Has to precede setError, as it may replace the error being reported.
    customiseServerUntrustedError(error);
    setError(errorOut, *error);
    return std::nullopt;
  }
  // A success without a body gives an empty array, so a non-null result doesn't prove that a
  // profile arrived.
  return reply.data.value_or(QByteArray());
}

// Rewrites the error in place when the server's certificate was refused, and otherwise leaves it
// as it is. Only two codes of the kDomainConfig domain qualify; a timeout or an HTTP status error
// passes through unchanged.
void QVDownloadConfig::customiseServerUntrustedError(std::optional<GatewayError> &error) {
  if (!error) return;
  QVLOG(kLogError, kModule, "Operation failed with error - %s", qPrintable(describe(error)));
  if (error->domain != QLatin1String(kDomainConfig) ||
      (error->code != kURLErrorServerCertificateUntrusted && error->code != kURLErrorUserCancelledAuthentication)) {
    return;
  }
  QVLOG(kLogError, kModule, "Server has invalid certificate");
  // The certificate of the latest fetch wins; an earlier certRef is used only if that fetch
  // examined none. With neither, the original error stands, since there would be nothing to
  // attach.
  if (lastExamined_) certRef = lastExamined_;
  if (!certRef) return;
  // The name check covers subjectAltNames and wildcards, not only the CN text.
  const bool nameMismatch = !certRef->commonName.isEmpty() && !certRef->matchesHost;
  // A certificate with an empty common name isn't reported as a name mismatch. The new error must
  // exist before the next line, which attaches the certificate details to it.
  error = gatewayServerUntrustedError(nameMismatch);
  attachShownCertificate(*error, *certRef);
  // A change of certificate adds a connection log entry and doesn't alter the error built above.
  if (lastCertificateChanged_) {
    QVariantMap entry;
    entry.insert(kova::kConnectionLogStringKey, QStringLiteral("MITM Detected"));
    emit URLSessionManager::sharedInstance().connectionLogRequested(entry);
    QVLOG(kLogInfo, kModule, "MITM Attack detected. Redoing the SSL Verification dialog");
  }
}

// Reaches beyond this object: the shared manager is told to cancel without a task name, so
// requests started by other objects end too.
void QVDownloadConfig::cancelAllHTTPOperations() {
  QVLOG(kLogDebug, kModule, "Cancelling all http operations");
  QVLOG(kLogDebug, kModule, "Running operation count - %lu",
        static_cast<unsigned long>(URLSessionManager::sharedInstance().getTasksCount()));
  URLSessionManager::sharedInstance().cancelAllDataTask();
}

int QVDownloadConfig::getTasksCount() const { return URLSessionManager::sharedInstance().getTasksCount(); }

// The first three texts go in with one call, so a %2 inside the controller's text isn't replaced
// by the profile's. The count comes from the shared manager and may include other objects'
// requests.
QString QVDownloadConfig::description() const {
  return QStringLiteral("{%1 %2 Username - %3 Download Operations - %4")
      .arg(controller ? controller->description() : QString(),
           authProfile ? authProfile->description() : QString(), userName)
      .arg(getTasksCount());
}

}  // namespace kova::profile
