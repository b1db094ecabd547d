// The kinds of network (`NetworkTrustType`) and the text of each. The result record itself is the
// application's `ReachabilityDetails` (app/state), which this service keeps and reports.
#pragma once

#include <QMetaType>
#include <QString>

#include <cstdint>

#include "app/state/reachability_details.h"
#include "profile/model/gateway_records.h"

namespace kova::control {

using kova::app::ReachabilityDetails;

enum NetworkTrustType : int32_t {
  NetworkTypeUnknown = kova::app::kNetworkTypeUnknown,
  NetworkTypeTrusted = kova::app::kNetworkTypeTrusted,
  NetworkTypeUntrusted = kova::app::kNetworkTypeUntrusted,
  NetworkTypeCaptivePortal = kova::app::kNetworkTypeCaptivePortal,
  NetworkTypeDetectionInProgress = kova::app::kNetworkDetectionInProgress,
};

// "Unknown Network Type", "Trusted Network Type", "Untrusted Network Type", "Captive Portal
// Network Type"; any other value logs and reads as unknown.
QString GetNetworkTypeString(int32_t type);

} // namespace kova::control

Q_DECLARE_METATYPE(kova::app::ReachabilityDetails)
Q_DECLARE_METATYPE(kova::profile::Controller)
