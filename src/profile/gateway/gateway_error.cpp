/*
 * Builds the error objects of the gateway conversation, each from a domain, a code and user-info
 * entries that callers read back. The HTTP status error is a transport error with one more entry.
 */
#include "profile/gateway/gateway_error.h"

namespace kova::profile {

GatewayError gatewayTransportError(int code, const QString &description) {
  GatewayError e;
  e.domain = kDomainConfig;
  e.code = code;
  if (description.isEmpty()) {
    // No description from below: the entry says so rather than staying empty.
    e.userInfo.insert(kova::kLocalizedDescriptionKey, QVariantMap{{"response", "unknown"}});
  } else {
    // The value is text here but a map in the branch above, so a reader must check the type.
    e.userInfo.insert(kova::kLocalizedDescriptionKey, description);
  }
  return e;
}

GatewayError gatewayHttpStatusError(long status) {
  GatewayError e =
      gatewayTransportError(kURLErrorBadServerResponse, QStringLiteral("The gateway answered with HTTP status %1.").arg(status));
  // The number is kept apart from the text so that callers can test it without parsing the
  // message.
  e.userInfo.insert(kHTTPStatusCodeKey, static_cast<qlonglong>(status));
  return e;
}

GatewayError gatewayProductError(int code) {
  // A code without a row in the table still gives an error that carries the code.
  if (auto e = QVError::errorWithCode(code)) return *e;
  GatewayError e;
  e.domain = kDomainConfig;
  e.code = code;
  e.userInfo.insert(kova::kStatusCodeKey, code);
  return e;
}

GatewayError gatewayServerUntrustedError(bool nameMismatch) {
  GatewayError e;
  e.domain = kDomainProfileError;
  e.code = kServerUntrustedErrorCode;
  e.userInfo.insert(kova::kLocalizedDescriptionKey,
                    nameMismatch ? QStringLiteral("The identity of this server has not been verified. "
                                                  "Server's certificate does not match the name.")
                                 : QStringLiteral("An SSL error has occurred and a secure connection to "
                                                  "the server cannot be made."));
  e.userInfo.insert(kova::kLocalizedRecoverySuggestionErrorKey,
                    QStringLiteral("Would you like to connect to the server anyway?"));
  return e;
}

GatewayError gatewayNextPinError(const QVariantMap &cookie) {
  GatewayError e;
  e.domain = kDomainConfig;
  e.code = kNextPinErrorCode;
  // The description entry holds the cookie's whole property map, not a sentence to display.
  e.userInfo.insert(kova::kLocalizedDescriptionKey, cookie);
  return e;
}

}  // namespace kova::profile
