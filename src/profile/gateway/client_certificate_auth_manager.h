// Sign-in to a gateway with a client certificate while a gateway is being set up: one POST
// of the gateway's login form on the authentication profile's certificate port, the chosen
// identity presented when the server asks for a client certificate, the server checked by
// the shared URLSessionManager (an untrusted one ends in error 10000). The cookies the
// gateway sets land in the session's jar, where the profile request that follows finds them.
//
// Threads: authenticateServerForHostAddress blocks its calling (worker) thread;
// cancelNetworkOperation may be called from any thread. One sign-in at a time per object.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

#include "profile/gateway/gateway_error.h"
#include "profile/gateway/url_session_manager.h"
#include "profile/model/gateway_records.h"

namespace kova::profile {

class ClientCerificateAuthManager {
 public:
  using ResponseBlock = std::function<void(const std::optional<QByteArray> &, const std::optional<GatewayError> &)>;

  ClientCerificateAuthManager();
  ClientCerificateAuthManager(const ClientCerificateAuthManager &) = delete;
  ClientCerificateAuthManager &operator=(const ClientCerificateAuthManager &) = delete;

  // Signs in at "https://<host>:<port>/kova/login#" (the profile's portNumber, else the
  // address's own port) and calls `response` exactly once, before returning, with the reply
  // body or the error (a refused server certificate already turned into 10000).
  void authenticateServerForHostAddress(const QString &hostAddress, const AuthProfile &profile,
                                        const ClientIdentity &identity, const ResponseBlock &response,
                                        double timeout = 0);
  // Cancels the running sign-in; its response then carries the cancellation (-999).
  void cancelNetworkOperation();

  // The sign-in URL and form body (the profile name percent-encoded); empty URL for a bad
  // address or port.
  static QString signInUrl(const QString &hostAddress, const AuthProfile &profile);
  static QByteArray signInBody(const AuthProfile &profile);

 private:
  QString taskKey_;
};

}  // namespace kova::profile
