/*
 * Turns a network-detection result into text for display and logs, covering the trust category and
 * the whole record.
 */
#include "app/state/reachability_details.h"

namespace kova::app {

QString networkTypeText(int networkType) {
  switch (networkType) {
  case kNetworkTypeUnknown: return QStringLiteral("Unknown Network Type");
  case kNetworkTypeTrusted: return QStringLiteral("Trusted Network Type");
  case kNetworkTypeUntrusted: return QStringLiteral("Untrusted Network Type");
  case kNetworkTypeCaptivePortal: return QStringLiteral("Captive Portal Network Type");
  default: return {};
  }
}

QString ReachabilityDetails::description() const {
  // The flags print as 1 or 0 and the type as its number: without a controller, a trusted network
  // ends in "Network Type - 1".
  return QStringLiteral("Controller - %1\nExternal Reachable - %2\nInternal Reachable - %3\nNetwork Type - %4")
      .arg(controller ? controller->description() : QStringLiteral("(null)"))
      .arg(externalNetworkReachable ? 1 : 0)
      .arg(internalNetworkReachable ? 1 : 0)
      .arg(networkType);
}

} // namespace kova::app
