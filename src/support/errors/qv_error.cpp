/*
 * Turns a numeric code into an error object whose texts are ready to show. A catalogue code picks
 * its row by position in one constant table, and the row's texts are translated into the object's
 * user info, which the two kova::Error accessors read later. A tunnel-engine code is first mapped
 * to a catalogue code and then takes the same path; system codes skip the table. The tables are
 * never modified, so calls need no order, but a translator installed later does not alter objects
 * already built.
 */
#include "support/errors/qv_error.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstring>

namespace {

// Lookups go by position, not by the code column, so order matters: error -n sits at index n-1 and
// status n at index 36+n. The code column is what the finished object reports, so it has to agree
// with the position. The texts double as translation keys, so rewording one detaches it from its
// existing translations.
const ZarvoCodeDescription kRows[] = {
    {"KovaErrorDomainGeneral", -1, "Unknown error occured.", "Contact your network administrator.", "Unknown error occured"},
    {"KovaErrorDomainConfig", -2, "User authentication failed.", "Verify username/password.", "User authentication failed"},
    {"KovaErrorDomainConfig", -3, "Invalid VPN configuration.", "Contact your network administrator.", "Invalid VPN configuration"},
    {"KovaErrorDomainConfig", -4, "Failed to save VPN configuration.", "Contact your network administrator.", "Failed to save VPN configuration"},
    {"KovaErrorDomainConfig", -5, "VPN configuration download failed.", "Send Logs to network administrator.", "VPN configuration download failed"},
    {"KovaErrorDomainGeneral", -6, "Unknown Error.", "Send Log to network administrator.", "Unknown error"},
    {"KovaErrorDomainConfig", -7, "VPN configuration update failed.", "Try to reconnect or Send Logs to network administrator.", "VPN configuration update failed"},
    {"KovaErrorDomainVPN", -8, "Extended user authentication failed.", "Verify user credentials.", "Extended user authentication failed"},
    {"KovaErrorDomainVPN", -9, "Incorrect certificate.", "Provide correct certificate.", "Incorrect certificate selected"},
    {"KovaErrorDomainVPN", -10, "There is no certificate in keychain.", "Contact your network administrator.", "No certificate found in key chain"},
    {"KovaErrorDomainVPN", -11, "There is no certificate in keychain.", "Contact your network administrator.", "No certificate found in key chain"},
    {"KovaErrorDomainConfig", -12, "Failed to establish VPN connection- Invalid VPN profile.", "Contact your network administrator.", "Invalid VPN profile"},
    {"KovaErrorDomainUI", -13, "Invalid server address.", "Contact to network administrator.", "Server address is invalid"},
    {"KovaErrorDomainConfig", -14, "Failed to download VPN profile- No response from server.", "Download again or contact network administrator.", "No response from server"},
    {"KovaErrorDomainConfig", -15, "Failed to download VPN profile- Invalid response from server.", "Download again or contact network administrator.", "Invalid response from server"},
    {"KovaErrorDomainConfig", -16, "Failed to parse authentication profiles.", "Download again or contact network administrator.", "Failed to parse authentication profiles"},
    {"KovaErrorDomainNetwork", -17, "Captive portal network detected.", "Login to captive portal and connect to VPN.", "Captive Portal Network detected"},
    {"KovaErrorDomainNetwork", -18, "Remote server not reachable.", "Check your internet connection or contact your network administrator.", "Remote server not reachable"},
    {"KovaErrorDomainUI", -19, "User declined login agreement.", nullptr, "User declined login agreement"},
    {"KovaErrorDomainConfig", -20, "Failed to parse VPN profile.", "Download again or contact your network administrator.", "Failed to parse VPN profile"},
    {"KovaErrorDomainVPN", -21, "Failed to initiate VPN connection.", "Click Settings > VPN Profiles > Clear Profile. Download new VPN profile.", "Failed to start VPN connection"},
    {"KovaErrorDomainGeneral", -22, "System memory low.", nullptr, "Failed to allocate memory"},
    {"KovaErrorDomainVPN", -23, "IKE negotiation failed.", "Reconnect or contact your network administrator.", "IKE negotiation failed"},
    {"KovaErrorDomainVPN", -24, "SSL connection failed.", "Contact your network administrator.", "SSL connection failed"},
    {"KovaErrorDomainVPN", -25, "VPN certificate missing from Keychain Access.", "Install the missing VPN certificate in Keychain Access.", "VPN certificate missing from Keychain Access"},
    {"KovaErrorDomainVPN", -26, "Failed to install VPN callbacks.", "Relaunch Kova and connect again.", "Failed to install VPN callbacks"},
    {"KovaErrorDomainVPN", -27, "Failed to resolve server name.", "Check internet connection or contact your network administrator.", "Failed to resolve server name"},
    {"KovaErrorDomainLogs", -28, "Log file generation failed.", "Contact your network administrator.", "Log file generation failed"},
    {"KovaErrorDomainLogs", -29, "Failed to send logs.", "Attach generated logs manually and send to network administrator.", "Failed to send generated log file"},
    {"KovaErrorDomainVPN", -30, "VPN disconnected- Connection failed", nullptr, "VPN Connection failed"},
    {"KovaErrorDomainConfig", -31, "Invalid configuration, cannot create VPN Connection, please delete the profile and download again.", "Invalid configuration, cannot create VPN Connection, please delete the profile and download again.", "Invalid configuration"},
    {"KovaErrorDomainConfig", -32, "Profile download failed", "Invalid configuration,CC Compliance not met", "Invalid configuration"},
    {"KovaErrorDomainConfig", -33, "User session restricted due to max session limit reached", nullptr, "User session restricted due to max session limit reached"},
    {"KovaMessageDomainConnectionLog", -34, "Error in clearing logs", "Could not clear the log files. Please try again.", "Error in clearing logs"},
    {"KovaMessageDomainConnectionLog", -35, "Profile refresh failed", "Profile refresh failed", "Profile refresh failed"},
    {"KovaErrorDomainVPN", -36, "Conflicting VPN route detected", "Reconnect VPN ", "Conflicting VPN route detected"},
    {"KovaErrorDomainGeneral", 0, nullptr, nullptr, nullptr},
    {"KovaMessageDomainConnectionLog", 1, "VPN configuration downloaded successfully", nullptr, "VPN configuration downloaded successfully"},
    {"KovaMessageDomainConnectionLog", 2, "VPN connection established succesfully", "VPN connection established succesfully", "VPN connection established succesfully"},
    {"KovaMessageDomainConnectionLog", 3, "VPN connection disconnected", "VPN connection disconnected", "VPN connection disconnected"},
    {"KovaMessageDomainConnectionLog", 4, "VPN connecting", "VPN connecting", "VPN state changed to connecting"},
    {"KovaMessageDomainConnectionLog", 5, "VPN disconnecting", "VPN disconnecting", "VPN state changed to disconnecting"},
    {"KovaMessageDomainConnectionLog", 6, "Detected trusted network", nullptr, "Network category detected as Trusted"},
    {"KovaMessageDomainConnectionLog", 7, "Detected untrusted network", nullptr, "Network category detected as Untrusted"},
    {"KovaMessageDomainConnectionLog", 8, "Network category is unknown", nullptr, "Network category is unknown"},
    {"KovaMessageDomainConnectionLog", 9, "VPN configuration updated successfully.", nullptr, "VPN configuration updated successfully"},
    {"KovaMessageDomainConnectionLog", 10, "VPN disconnected- Session timed out", "Connect manually.", "VPN disconnected- Session timed out."},
    {"KovaMessageDomainConnectionLog", 11, "User accepted login agreement.", nullptr, "User accepted login agreement"},
    {"KovaErrorDomainVPN", 12, "VPN configuration changed.", nullptr, "VPN configuration changed internally"},
    {"KovaMessageDomainConnectionLog", 13, "Application loaded successfully.", nullptr, "Application loaded successfully"},
    {"KovaMessageDomainConnectionLog", 14, "Log generation request by user.", nullptr, "User requested log generation"},
    {"KovaMessageDomainConnectionLog", 15, "Log file generated successfully.", nullptr, "Log file generated successfully"},
    {"KovaMessageDomainConnectionLog", 16, "Logs generated successfully.", "Check default mail client for logs.", "Logs generated successfully"},
    {"KovaMessageDomainConnectionLog", 17, "Profile refresh completed", "Profile refresh completed", "Profile refresh completed"},
    {"KovaMessageDomainConnectionLog", 18, "Profile refresh initiated", "Profile refresh initiated", "Profile refresh initiated"},
    {"KovaMessageDomainConnectionLog", 19, "Profile updated", "Profile updated", "Profile updated"},
    {"KovaMessageDomainConnectionLog", 20, "Reauth in Rekey done", "Reauth in Rekey done", "Reauth in Rekey done"},
};

const ZarvoCodeDescription *const errorDescription = kRows;
const ZarvoCodeDescription *const statusDescription = kRows + QVError::kErrorRows;
// Catches a row added or dropped without its count (36 + 21 = 57), but not a wrong order. Raising
// kStatusRows for a new error row would compile and shift the status lookups by one.
static_assert(sizeof kRows / sizeof kRows[0] == QVError::kErrorRows + QVError::kStatusRows);

// Qt returns the English key itself when no translation is installed. A null key gives an empty
// string, which errorWithCode still stores, so readers must test for empty text, not for a missing
// entry.
QString localized(const char *key) {
  if (key == nullptr) {
    return QString();
  }
  return QCoreApplication::translate("QVError", key);
}

// Both ends are inclusive. The product code may have either sign: -14970 gives 10, which is a
// status row rather than an error row. The map's ranges neither overlap nor leave gaps between
// -14999 and -14962.
struct Range {
  int32_t first, last, product;
};
// Engine failure codes and the product code each stands for.
constexpr Range kEngineMap[] = {
    {-14999, -14998, -1}, {-14997, -14997, -22}, {-14996, -14995, -23}, {-14994, -14994, -9},
    {-14993, -14984, -23}, {-14983, -14983, -18}, {-14982, -14982, -8}, {-14981, -14976, -23},
    {-14975, -14975, -24}, {-14974, -14974, -27}, {-14973, -14973, -19}, {-14972, -14972, -27},
    {-14971, -14971, -1}, {-14970, -14970, 10}, {-14969, -14969, -23}, {-14968, -14968, -30},
    {-14967, -14964, -1}, {-14963, -14963, -33}, {-14962, -14962, -30},
};

} // namespace

namespace kova {

// Empty text counts as missing. An object from errorWithOSStatus carries no user info, so status 5
// reads "The operation couldn't be completed. (NSOSStatusErrorDomain error 5.)".
QString Error::localizedDescription() const {
  QString text = userInfo.value(kLocalizedDescriptionKey).toString();
  if (!text.isEmpty()) {
    return text;
  }
  return QStringLiteral("The operation couldn't be completed. (%1 error %2.)").arg(domain).arg(code);
}

// Has no fallback, unlike the description: the result is empty for system errors and for rows
// without advice, such as -19. connectionTexts puts its own advice in that place.
QString Error::localizedRecoverySuggestion() const {
  return userInfo.value(kLocalizedRecoverySuggestionErrorKey).toString();
}

} // namespace kova

// Only the sign decides, not the row's domain: 12 has an error domain yet counts as a status.
bool QVError::isErrorStatusCode(int32_t code) { return code <= 0; }

const ZarvoCodeDescription *QVError::getErrorDescription(int32_t code) {
  // Widened before negating, because the negation of the lowest 32-bit value does not fit in 32
  // bits. -36 gives 35, the last error row; -37 gives 36 and is refused, where it would otherwise
  // read status row 0.
  int64_t row = code < 0 ? -static_cast<int64_t>(code) - 1 : code;
  if (row < 0 || row >= kErrorRows) {
    return nullptr;
  }
  return &errorDescription[row];
}

const ZarvoCodeDescription *QVError::getStatusDescription(int32_t code) {
  // Both halves share one array, so a negative index would silently return an error row.
  if (code < 0 || code >= kStatusRows) {
    return nullptr;
  }
  return &statusDescription[code];
}

const ZarvoCodeDescription *QVError::getCodeDescription(int32_t code) {
  // 0 goes to the error half and lands on index 0, the row of -1. Status row 0, which has no
  // texts, is reached only through getStatusDescription.
  return isErrorStatusCode(code) ? getErrorDescription(code) : getStatusDescription(code);
}

// A result does not by itself mean failure: positive codes build objects too, such as 2 for an
// established connection.
std::optional<kova::Error> QVError::errorWithCode(int32_t code) {
  const ZarvoCodeDescription *row = getCodeDescription(code);
  if (row == nullptr) {
    return std::nullopt;
  }
  kova::Error e;
  e.domain = QString::fromLatin1(row->domain);
  // Taken from the row, while kStatusCodeKey below keeps the code as passed in. They differ for 0:
  // the object's code is -1 and its user info says 0.
  e.code = row->code;
  e.userInfo.insert(kova::kLocalizedDescriptionKey, localized(row->description));
  e.userInfo.insert(kova::kLocalizedRecoverySuggestionErrorKey, localized(row->recoverySuggestion));
  e.userInfo.insert(kova::kConnectionLogStringKey, localized(row->connectionLog));
  e.userInfo.insert(kova::kStatusCodeKey, code);
  return e;
}

std::optional<int32_t> QVError::productCodeForEngineCode(int32_t engineCode) {
  for (const Range &r : kEngineMap) {
    // Taking min and max lets a row list its ends in either order.
    if (engineCode >= std::min(r.first, r.last) && engineCode <= std::max(r.first, r.last)) {
      return r.product;
    }
  }
  return std::nullopt;
}

// -14983 maps to -18, whose row 17 says "Remote server not reachable." The engine code is not
// kept: both the object's code and kStatusCodeKey hold -18, so a caller that needs the original
// must hold on to it.
std::optional<kova::Error> QVError::errorWithIKECode(int32_t engineCode) {
  auto product = productCodeForEngineCode(engineCode);
  if (!product) {
    return std::nullopt;
  }
  return errorWithCode(*product);
}

kova::Error QVError::errorWithOSStatus(int32_t status) {
  return kova::Error{QString::fromLatin1(kova::kOSStatusErrorDomain), status, {}};
}

kova::Error QVError::errorWithPosixCode(int errnum) {
  kova::Error e{QString::fromLatin1(kova::kPOSIXErrorDomain), errnum, {}};
  char buf[256];
  // This is the GNU form, which returns the text's address and may point to a static string,
  // leaving buf unwritten. Read the returned pointer, not buf; QString copies the text before buf
  // goes out of scope.
  const char *text = strerror_r(errnum, buf, sizeof buf);
  e.userInfo.insert(kova::kLocalizedDescriptionKey, QString::fromLocal8Bit(text));
  return e;
}

QVariantMap QVError::getMessageInfoDictionaryForStatus(int32_t code) {
  auto e = errorWithCode(code);
  return e ? e->userInfo : QVariantMap();
}

QVariantMap QVError::getMessageInfoWithSuggestion(int32_t code, const QString &suggestion) {
  QVariantMap info = getMessageInfoDictionaryForStatus(code);
  // insert replaces the row's own advice. For a code without a row the map starts empty, so the
  // result holds the suggestion alone, with no description or status code.
  if (!suggestion.isEmpty()) info.insert(QString::fromLatin1(kova::kLocalizedRecoverySuggestionErrorKey), suggestion);
  return info;
}
