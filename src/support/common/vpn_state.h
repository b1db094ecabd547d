// The tunnel's state, the one type every layer of the application reads. The numbers are the
// values the provider's status and the stored values carry: convert with vpnStateFromRaw and
// vpnStateRaw at that edge only.
#pragma once

#include <QMetaType>
#include <QString>

#include <optional>

namespace kova {

enum class VpnState : int {
  Invalid = 0,
  Disconnected = 1,
  Connecting = 2,
  Connected = 3,
  Disconnecting = 4,
};

inline constexpr VpnState kAllVpnStates[] = {VpnState::Invalid, VpnState::Disconnected, VpnState::Connecting,
                                             VpnState::Connected, VpnState::Disconnecting};

// None outside 0..4.
std::optional<VpnState> vpnStateFromRaw(qint64 raw);
constexpr int vpnStateRaw(VpnState s) { return int(s); }
// Connecting or connected: a tunnel is wanted and on its way or up.
constexpr bool vpnStateActive(VpnState s) { return s == VpnState::Connecting || s == VpnState::Connected; }
// The log name: "VPNStatusInvalidState", "VPNStatusDisconnected", "VPNStatusConnecting",
// "VPNStatusConnected", "VPNStatusDisconnecting".
QString vpnStateName(VpnState s);

} // namespace kova

Q_DECLARE_METATYPE(kova::VpnState)
