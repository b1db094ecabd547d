// Errors of the gateway conversation: the product's error objects, with the
// transport codes, 1729 (next token code) and 10000 (untrusted server).
#pragma once

#include <QString>
#include <QVariantMap>

#include "support/errors/qv_error.h"

namespace kova::profile {

using GatewayError = kova::Error;

inline constexpr char kDomainConfig[] = "KovaErrorDomainConfig";
inline constexpr char kDomainUI[] = "KovaErrorDomainUI";
inline constexpr char kDomainProfileError[] = "KovaProfileError";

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
// User-info entries of error 10000: the certificate the error was raised for.
inline constexpr char kServerCertificateHostKey[] = "KovaServerCertificateHost";
inline constexpr char kServerCertificateFingerprintKey[] = "KovaServerCertificateSHA256";
inline constexpr char kServerCertificateSubjectKey[] = "KovaServerCertificateSubject";
inline constexpr char kServerCertificateIssuerKey[] = "KovaServerCertificateIssuer";
inline constexpr char kServerCertificateNotBeforeKey[] = "KovaServerCertificateNotBefore";
inline constexpr char kServerCertificateNotAfterKey[] = "KovaServerCertificateNotAfter";
// User-info entry of an HTTP error status.
inline constexpr char kHTTPStatusCodeKey[] = "KovaHTTPStatusCode";

// A transport failure of domain "KovaErrorDomainConfig".
GatewayError gatewayTransportError(int code, const QString &description);
// An HTTP error status (-1011, the status in kHTTPStatusCodeKey).
GatewayError gatewayHttpStatusError(long status);
// A row of the product error table (-5, -13, -14, -16, ...).
GatewayError gatewayProductError(int code);
// Error 10000 of "KovaProfileError" for an untrusted server certificate.
GatewayError gatewayServerUntrustedError(bool nameMismatch);
// Error 1729: the gateway wants the next token code; `cookie` is the
// next-PIN cookie's properties, with "keyMessage" when the page held one.
GatewayError gatewayNextPinError(const QVariantMap &cookie);

}  // namespace kova::profile
