// The product's catalogue of error and status messages and the error objects built from it.
#pragma once

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <optional>

namespace kova {

// An error object: domain, code and a user-info dictionary (the platform error's shape).
struct Error {
  QString domain;
  int code = 0;
  QVariantMap userInfo;

  QString localizedDescription() const;
  QString localizedRecoverySuggestion() const;
};

// User-info keys.
inline constexpr const char *kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char *kLocalizedRecoverySuggestionErrorKey = "NSLocalizedRecoverySuggestion";
// What exactly failed, when known more closely than the description (the provider's cause, the
// name that did not resolve): the banner's detail line.
inline constexpr const char *kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
inline constexpr const char *kConnectionLogStringKey = "KovaMessageLocalizedConnectionLogString";
inline constexpr const char *kStatusCodeKey = "KovaMessageStatusCode";

// Domains.
inline constexpr const char *kKovaErrorDomainGeneral = "KovaErrorDomainGeneral";
inline constexpr const char *kKovaErrorDomainConfig = "KovaErrorDomainConfig";
inline constexpr const char *kKovaErrorDomainVPN = "KovaErrorDomainVPN";
inline constexpr const char *kKovaErrorDomainUI = "KovaErrorDomainUI";
inline constexpr const char *kKovaErrorDomainNetwork = "KovaErrorDomainNetwork";
inline constexpr const char *kKovaErrorDomainLogs = "KovaErrorDomainLogs";
inline constexpr const char *kKovaMessageDomainConnectionLog = "KovaMessageDomainConnectionLog";
inline constexpr const char *kOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr const char *kPOSIXErrorDomain = "NSPOSIXErrorDomain";

} // namespace kova

// One row of a table; texts are the localisation keys, nullptr where a row has none.
struct ZarvoCodeDescription {
  const char *domain;
  int32_t code;
  const char *description;
  const char *recoverySuggestion;
  const char *connectionLog;
};

class QVError {
public:
  static constexpr int kErrorRows = 36;  // codes -1 .. -36
  static constexpr int kStatusRows = 21; // codes 0 .. 20

  // True for a code of 0 or less.
  static bool isErrorStatusCode(int32_t code);
  // Negative code c: row -c-1; a code of 0 or more is taken as the row index; else none.
  static const ZarvoCodeDescription *getErrorDescription(int32_t code);
  static const ZarvoCodeDescription *getStatusDescription(int32_t code);
  // The error row for a code of 0 or less, the status row for a positive one.
  static const ZarvoCodeDescription *getCodeDescription(int32_t code);

  // The error object of the code's row; none for a code without a row.
  static std::optional<kova::Error> errorWithCode(int32_t code);
  // Maps a tunnel-engine failure code (-14999 .. -14962) to a product code first.
  static std::optional<kova::Error> errorWithIKECode(int32_t engineCode);
  static std::optional<int32_t> productCodeForEngineCode(int32_t engineCode);
  // An error of the system-status domain with no user info.
  static kova::Error errorWithOSStatus(int32_t status);
  // An errno value as an error of the POSIX domain, with the system's description.
  static kova::Error errorWithPosixCode(int errnum);
  // The user info errorWithCode would carry; empty for a code without a row.
  static QVariantMap getMessageInfoDictionaryForStatus(int32_t code);
  // The same, with `suggestion` (when not empty) as the recovery suggestion: the cause and what
  // to do, where the user reads them.
  static QVariantMap getMessageInfoWithSuggestion(int32_t code, const QString &suggestion);
};
