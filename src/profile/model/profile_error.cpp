#include "profile/model/profile_error.h"

namespace kova::profile {

ProfileError profileParseError() {
  return {kKovaErrorDomainConfig, -20, QStringLiteral("Failed to parse VPN profile."),
          QStringLiteral("Download again or contact your network administrator."),
          QStringLiteral("Failed to parse VPN profile")};
}

ProfileError profileFipsRefusal() {
  return {kKovaErrorDomainConfig, -32, QStringLiteral("Profile Download failed"),
          QStringLiteral("invalid configuration. CC compliance not met."), QString()};
}

} // namespace kova::profile
