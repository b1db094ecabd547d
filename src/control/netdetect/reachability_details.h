// The network-detection result the screens read (`ReachabilityDetails`) and the kinds of
// network (`NetworkTrustType`). A plain value: copying copies all four fields.
#pragma once

#include <QMetaType>
#include <QString>

#include <cstdint>

#include "profile/model/gateway_records.h"

namespace kova::control {

enum NetworkTrustType : int32_t {
  NetworkTypeUnknown = 0,
  NetworkTypeTrusted = 1,
  NetworkTypeUntrusted = 2,
  NetworkTypeCaptivePortal = 3,
  NetworkTypeDetectionInProgress = 4,
};

// "Unknown Network Type", "Trusted Network Type", "Untrusted Network Type", "Captive Portal
// Network Type"; any other value logs and reads as unknown.
QString GetNetworkTypeString(int32_t type);

struct ReachabilityDetails {
  kova::profile::Controller controller;
  bool internalNetworkReachable = false;
  bool externalNetworkReachable = false;
  int32_t networkType = NetworkTypeUnknown;

  // "Controller - %@\nExternal Reachable - %d\nInternal Reachable - %d\nNetwork Type - %d"
  QString description() const;
};

} // namespace kova::control

Q_DECLARE_METATYPE(kova::control::ReachabilityDetails)
Q_DECLARE_METATYPE(kova::profile::Controller)
