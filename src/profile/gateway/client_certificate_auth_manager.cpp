/*
 * Posts a gateway's login form with a client certificate and hands the result to a callback before
 * returning. The two static helpers build the URL and body, and a short-lived QVDownloadConfig
 * runs the request and rewrites certificate failures. The request is registered with the shared
 * URLSessionManager under a key made at construction, which cancelNetworkOperation uses to reach
 * it from another thread.
 */
#include "profile/gateway/client_certificate_auth_manager.h"

#include <QUuid>

#include "profile/gateway/download_config.h"
#include "profile/gateway/gateway_address.h"
#include "support/log/logger.h"

namespace kova::profile {

namespace {
constexpr int32_t kModule = kLogModuleProduct;
}  // namespace

// The random part keeps the keys of two objects apart, so cancelling one sign-in leaves the other
// running.
ClientCerificateAuthManager::ClientCerificateAuthManager()
    : taskKey_(QStringLiteral("clientCertificateSignIn-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

QString ClientCerificateAuthManager::signInUrl(const QString &hostAddress, const AuthProfile &profile) {
  const QString address = gatewayAddressWithPort(hostAddress, profile.portNumber);
  // The trailing number sign is part of the gateway's form address; curl leaves it out of the request.
  return address.isEmpty() ? QString() : gatewayUrl(address, QStringLiteral("/kova/login#"));
}

QByteArray ClientCerificateAuthManager::signInBody(const AuthProfile &profile) {
  // The profile name comes from the gateway's page: encoded, so it cannot add form fields.
  return QByteArray("opcode=login&uid=&vap=") + escapeFormValue(profile.name) + QByteArray("&needxml=1");
}

void ClientCerificateAuthManager::authenticateServerForHostAddress(const QString &hostAddress,
                                                                   const AuthProfile &profile,
                                                                   const ClientIdentity &identity,
                                                                   const ResponseBlock &response, double timeout) {
  QVLOG(kLogDebug, kModule, "Performing Authentication External IP - %s", qPrintable(hostAddress));
  const QString url = signInUrl(hostAddress, profile);
  if (url.isEmpty()) {
    QVLOG(kLogError, kModule, "Invalid gateway address - %s", qPrintable(hostAddress));
    if (response) response(std::nullopt, gatewayProductError(-13));
    return;
  }
  // Logged but not refused: the request still goes out, without an identity, and the gateway
  // decides.
  if (!identity.key || identity.certificateDer.isEmpty()) {
    QVLOG(kLogDebug, kModule, "No Cretificate provided for authentication");
  }
  GatewayRequest request;
  request.url = url;
  request.method = "POST";
  request.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
  request.headers.append(qMakePair(QByteArray("content-type"), QByteArray("text/html")));
  request.body = signInBody(profile);
  request.handleCookies = true;
  request.validateServerCertificate = true;
  request.timeoutSeconds = gatewayTimeoutSeconds(timeout);
  request.maxBodyBytes = kMaxGatewayPageBytes;
  // A key without its certificate, or the reverse, is never attached.
  if (identity.key && !identity.certificateDer.isEmpty()) request.clientIdentity = identity;

  // The downloader's certificate bookkeeping turns a refused server into error 10000.
  QVDownloadConfig downloader(std::nullopt, profile, QString(), QString());
  // Fetch and error rewriting must use the same downloader, because fetchData stores the examined
  // certificate that customiseServerUntrustedError reads.
  GatewayReply reply = downloader.fetchData(request, taskKey_);
  std::optional<GatewayError> error = reply.error;
  if (error) {
    downloader.customiseServerUntrustedError(error);
    // A cancellation becomes a certificate error only if the trust decision caused it; one from
    // cancelNetworkOperation keeps its own code.
    if (error->code == kURLErrorCancelled && error->domain == QLatin1String(kDomainConfig) && reply.trustCancelled)
      error = gatewayServerUntrustedError(false);
  }
  // With an error set, the body is withheld even if the reply had one.
  if (response) response(error ? std::nullopt : reply.data, error);
}

void ClientCerificateAuthManager::cancelNetworkOperation() { URLSessionManager::sharedInstance().cancelDataTask(taskKey_); }

}  // namespace kova::profile
