#include "profile/gateway/gateway_error.h"

namespace kova::profile {

namespace {

struct ProductRow {
  int code;
  const char *domain;
  const char *description;
  const char *suggestion;
};

// The rows of the product error table that the downloads report.
constexpr ProductRow kProductRows[] = {
    {-5, kDomainConfig, "VPN configuration download failed.",
     "Send Logs to network administrator."},
    {-13, kDomainUI, "Invalid server address.", "Contact to network administrator."},
    {-14, kDomainConfig, "Failed to download VPN profile- No response from server.",
     "Download again or contact network administrator."},
    {-16, kDomainConfig, "Failed to parse authentication profiles.",
     "Download again or contact network administrator."},
};

}  // namespace

QString GatewayError::localizedDescription() const {
  return userInfo.value(kNSLocalizedDescriptionKey).toString();
}

QString GatewayError::localizedRecoverySuggestion() const {
  return userInfo.value(kNSLocalizedRecoverySuggestionKey).toString();
}

GatewayError GatewayError::transport(int code, const QString &description) {
  GatewayError e;
  e.domain = kDomainConfig;
  e.code = code;
  if (description.isEmpty()) {
    // No description from below: the entry says so rather than staying empty.
    e.userInfo.insert(kNSLocalizedDescriptionKey, QVariantMap{{"response", "unknown"}});
  } else {
    e.userInfo.insert(kNSLocalizedDescriptionKey, description);
  }
  return e;
}

GatewayError GatewayError::product(int code) {
  GatewayError e;
  e.code = code;
  for (const auto &row : kProductRows) {
    if (row.code == code) {
      e.domain = row.domain;
      e.userInfo.insert(kNSLocalizedDescriptionKey, QString::fromUtf8(row.description));
      e.userInfo.insert(kNSLocalizedRecoverySuggestionKey, QString::fromUtf8(row.suggestion));
      e.userInfo.insert(kConnectionLogStringKey, QString::fromUtf8(row.description));
      break;
    }
  }
  if (e.domain.isEmpty()) e.domain = kDomainConfig;
  e.userInfo.insert(kStatusCodeKey, code);
  return e;
}

GatewayError GatewayError::serverUntrusted(bool nameMismatch) {
  GatewayError e;
  e.domain = kDomainProfileError;
  e.code = kServerUntrustedErrorCode;
  e.userInfo.insert(kNSLocalizedDescriptionKey,
                    nameMismatch ? QStringLiteral("The identity of this server has not been verified. "
                                                  "Server's certificate does not match the name.")
                                 : QStringLiteral("An SSL error has occurred and a secure connection to "
                                                  "the server cannot be made."));
  e.userInfo.insert(kNSLocalizedRecoverySuggestionKey,
                    QStringLiteral("Would you like to connect to the server anyway?"));
  return e;
}

GatewayError GatewayError::nextPin(const QVariantMap &cookie) {
  GatewayError e;
  e.domain = kDomainConfig;
  e.code = kNextPinErrorCode;
  e.userInfo.insert(kNSLocalizedDescriptionKey, cookie);
  return e;
}

}  // namespace kova::profile
