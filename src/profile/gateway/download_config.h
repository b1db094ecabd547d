// One download from a gateway: sign-in and profile, the profile over the inner
// address, the authentication-profile page and the logo. Every operation blocks
// its calling thread (never the main thread) and runs through the shared
// URLSessionManager, which decides server trust. One operation at a time per
// object; use one object per thread.
//
// Time limits: `timeout` is in seconds for the whole operation (a sign-in and its
// profile request share it; the inner download's pause counts too); 0 or less takes
// kDefaultGatewayTimeoutSeconds. Past it the operation fails with -1001. Answers are
// bounded by kind: the profile by kMaxGatewayProfileBytes, sign-in replies and the
// page by kMaxGatewayPageBytes, the logo by kMaxGatewayLogoBytes (-1103 past them).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include "profile/gateway/gateway_error.h"
#include "profile/gateway/url_session_manager.h"
#include "profile/model/gateway_records.h"

namespace kova::profile {

// The name logo downloads run under (URLSessionManager::cancelDataTask).
inline constexpr const char *kGatewayLogoTaskID = "GatewayLogo";

class QVDownloadConfig {
 public:
  QVDownloadConfig(const std::optional<Controller> &controller, const std::optional<AuthProfile> &authProfile,
                   const QString &userName, const QString &password);
  ~QVDownloadConfig();
  QVDownloadConfig(const QVDownloadConfig &) = delete;
  QVDownloadConfig &operator=(const QVDownloadConfig &) = delete;

  std::optional<Controller> controller;
  std::optional<AuthProfile> authProfile;
  QString userName;
  QString password;  // or the next token code when isPinBasedAuth
  bool isPinBasedAuth = false;
  // The gateway's leaf certificate, after a certificate failure or a page fetch.
  std::optional<ServerCertificate> certRef;
  // Pause before the inner download, so the tunnel can settle.
  int internalDownloadDelayMs = 2000;

  // Signs in on the outside address and fetches the profile XML.
  std::optional<QByteArray> downloadConfigFromExternalIP(double timeout, GatewayError *errorOut,
                                                         bool validateServer);
  // Fetches the profile through the tunnel (no sign-in, no cookies).
  std::optional<QByteArray> downloadConfigFromInternalIP(double timeout, GatewayError *errorOut,
                                                         const QString &taskID);
  // The profile request itself; always validates the server.
  std::optional<QByteArray> doGETConfigOperation(const QString &address, bool cookieEnable,
                                                 GatewayError *errorOut, const QString &taskID,
                                                 double timeout = 0);
  // The sign-in form POST; `completion` has run when this returns.
  void authenticateUserforControllerAddress(
      const QString &address,
      const std::function<void(const std::optional<QByteArray> &, const std::optional<GatewayError> &)>
          &completion,
      bool validateServer = true, double timeout = 0);

  // The gateway's authentication profiles, cut from its sign-in page.
  std::optional<QList<AuthProfile>> getAuthProfiles(bool validateServer, GatewayError *errorOut,
                                                    double timeout = 0);
  static std::optional<QList<AuthProfile>> parseResponseAndGetAuthProfiles(const QByteArray &page);
  // The logo; over the tunnel (inner address, no validation) when `tunnelUp`. `taskID` names
  // the request for URLSessionManager::cancelDataTask; a logo download first cancels the earlier
  // one under the same name and leaves every other request of the session running.
  std::optional<QByteArray> downloadLogo(bool tunnelUp, GatewayError *errorOut, double timeout = 0,
                                         const QString &taskID = QString::fromLatin1(kGatewayLogoTaskID));

  GatewayReply fetchData(const GatewayRequest &request, const QString &taskID);
  // Turns a certificate failure into error 10000 (and reports a changed
  // certificate to the connection log).
  void customiseServerUntrustedError(std::optional<GatewayError> &error);

  // Cancels every outstanding request of the shared session.
  void cancelAllHTTPOperations();
  int getTasksCount() const;
  QString description() const;

  // The sign-in form body, UTF-8 text with every value percent-encoded.
  static QByteArray signInFormBody(bool pinMode, const QString &userName, const QString &password,
                                   const QString &authProfileName);

 private:
  std::optional<ServerCertificate> lastExamined_;
  bool lastCertificateChanged_ = false;
};

}  // namespace kova::profile
