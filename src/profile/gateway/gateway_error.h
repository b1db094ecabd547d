// Errors of the gateway conversation: a domain, a code and the user information
// the screens read (description, recovery suggestion, connection-log text).
#pragma once

#include <QString>
#include <QVariantMap>

namespace kova::profile {

inline constexpr char kDomainConfig[] = "KovaErrorDomainConfig";
inline constexpr char kDomainUI[] = "KovaErrorDomainUI";
inline constexpr char kDomainProfileError[] = "KovaProfileError";

inline constexpr char kNSLocalizedDescriptionKey[] = "NSLocalizedDescription";
inline constexpr char kNSLocalizedRecoverySuggestionKey[] = "NSLocalizedRecoverySuggestion";
inline constexpr char kConnectionLogStringKey[] = "KovaMessageLocalizedConnectionLogString";
inline constexpr char kStatusCodeKey[] = "KovaMessageStatusCode";

// Transport codes the callers test for.
enum GatewayTransportCode : int {
  kURLErrorCancelled = -999,
  kURLErrorBadURL = -1000,
  kURLErrorTimedOut = -1001,
  kURLErrorCannotFindHost = -1003,
  kURLErrorCannotConnectToHost = -1004,
  kURLErrorNetworkConnectionLost = -1005,
  kURLErrorBadServerResponse = -1011,
  kURLErrorUserCancelledAuthentication = -1012,
  kURLErrorDataLengthExceedsMaximum = -1103,
  kURLErrorSecureConnectionFailed = -1200,
  kURLErrorServerCertificateUntrusted = -1202,
  kURLErrorUnknown = -1,
};

// The gateway asks for the next token code.
inline constexpr int kNextPinErrorCode = 1729;
// The server certificate is not trusted; the user may accept it.
inline constexpr int kServerUntrustedErrorCode = 10000;

struct GatewayError {
  QString domain;
  int code = 0;
  QVariantMap userInfo;

  QString localizedDescription() const;
  QString localizedRecoverySuggestion() const;

  // A transport failure of domain "KovaErrorDomainConfig".
  static GatewayError transport(int code, const QString &description);
  // A row of the product error table used by the downloads (-5, -13, -14, -16).
  static GatewayError product(int code);
  // Error 10000 of "KovaProfileError" for an untrusted server certificate.
  static GatewayError serverUntrusted(bool nameMismatch);
  // Error 1729: the gateway wants the next token code; `cookie` is the
  // next-PIN cookie's properties, with "keyMessage" when the page held one.
  static GatewayError nextPin(const QVariantMap &cookie);
};

}  // namespace kova::profile
