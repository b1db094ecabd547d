// What network detection, the route monitor and the interface information read of the
// application's state. The application state implements it; the reader is borrowed by each user
// and must outlive it. Every call may come from any thread.
#pragma once

#include <QString>

#include "support/common/vpn_state.h"

namespace kova::control {

class AppStateReader {
public:
  virtual ~AppStateReader() = default;
  virtual VpnState vpnStatus() const = 0;
  virtual bool isVPNDisconnectedByUser() const = 0;
  // The tunnel's inner IPv4 address as dotted text; empty when there is none.
  virtual QString vpnAssignedIPAddress() const = 0;
  // The outside address of the current profile's default gateway; empty without a profile.
  virtual QString currentGatewayAddress() const = 0;
};

} // namespace kova::control
