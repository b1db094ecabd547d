// The network-detection result: the gateway probed, the trust category and whether the
// gateway's outside and inside addresses are reachable. A value; kept and updated by the
// network-detection service.
#pragma once

#include <QString>

#include <optional>

#include "profile/model/gateway_records.h"

namespace kova::app {

// Network trust category.
enum : int {
  kNetworkTypeUnknown = 0,
  kNetworkTypeTrusted = 1,
  kNetworkTypeUntrusted = 2,
  kNetworkTypeCaptivePortal = 3,
  kNetworkDetectionInProgress = 4,
};

// "Unknown Network Type", "Trusted Network Type", "Untrusted Network Type",
// "Captive Portal Network Type"; empty for 4 and unknown values.
QString networkTypeText(int networkType);

struct ReachabilityDetails {
  std::optional<profile::Controller> controller; // none before any detection
  int networkType = kNetworkTypeUnknown;
  bool externalNetworkReachable = false;
  bool internalNetworkReachable = false;

  // "Controller - ...\nExternal Reachable - %d\nInternal Reachable - %d\nNetwork Type - %d"
  QString description() const;
};

} // namespace kova::app
