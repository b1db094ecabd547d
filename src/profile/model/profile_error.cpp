/*
 * Builds the fixed errors for an unreadable profile and for a FIPS refusal, and converts a
 * ProfileError into the general kova::Error. Texts move into the user info under their own keys,
 * and empty ones are left out.
 */
#include "profile/model/profile_error.h"

namespace kova::profile {

ProfileError profileParseError() {
  if (const auto e = QVError::errorWithCode(-20)) {
    // The values fill ProfileError by position, so they must follow the order of its fields. The
    // failure reason stays empty here.
    return {e->domain, e->code, e->localizedDescription(), e->localizedRecoverySuggestion(),
            e->userInfo.value(QString::fromLatin1(kova::kConnectionLogStringKey)).toString(), QString()};
  }
  // Used only when the lookup of -20 finds nothing, so the caller gets a filled error either way.
  return {kKovaErrorDomainConfig, -20, QStringLiteral("Failed to parse VPN profile."),
          QStringLiteral("Download again or contact your network administrator."),
          QStringLiteral("Failed to parse VPN profile"), QString()};
}

kova::Error ProfileError::toError() const {
  kova::Error e{domain, code, {}};
  if (!localizedDescription.isEmpty())
    e.userInfo.insert(QString::fromLatin1(kova::kLocalizedDescriptionKey), localizedDescription);
  if (!recoverySuggestion.isEmpty())
    e.userInfo.insert(QString::fromLatin1(kova::kLocalizedRecoverySuggestionErrorKey), recoverySuggestion);
  if (!connectionLogText.isEmpty())
    e.userInfo.insert(QString::fromLatin1(kova::kConnectionLogStringKey), connectionLogText);
  if (!failureReason.isEmpty())
    e.userInfo.insert(QString::fromLatin1(kLocalizedFailureReasonKey), failureReason);
  // Unlike the texts, the code goes in unconditionally, even when it is 0.
  e.userInfo.insert(QString::fromLatin1(kova::kStatusCodeKey), code);
  return e;
}

ProfileError profileFipsRefusal() {
  return {kKovaErrorDomainConfig, -32, QStringLiteral("Profile Download failed"),
          QStringLiteral("invalid configuration. CC compliance not met."), QString(), QString()};
}

} // namespace kova::profile
