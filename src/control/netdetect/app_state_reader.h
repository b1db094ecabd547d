// What network detection, the route monitor and the interface information read of the
// application's state. The application state implements it; the reader is borrowed by each user
// and must outlive it. Every call may come from any thread.
#pragma once

#include <QString>

namespace kova::control {

class AppStateReader {
public:
  virtual ~AppStateReader() = default;
  // VPNConfigurationStatus: 0 invalid, 1 disconnected, 2 connecting, 3 connected, 4 disconnecting.
  virtual int vpnStatus() const = 0;
  virtual bool isVPNDisconnectedByUser() const = 0;
  // The tunnel's inner IPv4 address as dotted text; empty when there is none.
  virtual QString vpnAssignedIPAddress() const = 0;
  // The outside address of the current profile's default gateway; empty without a profile.
  virtual QString currentGatewayAddress() const = 0;
};

// The status values these readers compare with (the VPN manager owns the type itself).
namespace vpnstate {
inline constexpr int kInvalid = 0;
inline constexpr int kDisconnected = 1;
inline constexpr int kConnecting = 2;
inline constexpr int kConnected = 3;
inline constexpr int kDisconnecting = 4;
} // namespace vpnstate

} // namespace kova::control
