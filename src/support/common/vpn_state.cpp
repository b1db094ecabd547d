/*
 * Maps raw numbers to tunnel states, refusing those outside the enum, and states to log names.
 */
#include "support/common/vpn_state.h"

namespace kova {

std::optional<VpnState> vpnStateFromRaw(qint64 raw) {
  // These bounds follow the first and last enumerators; a state added to the enum needs the upper
  // one raised.
  if (raw < 0 || raw > 4)
    return std::nullopt;
  return VpnState(raw);
}

QString vpnStateName(VpnState s) {
  switch (s) {
  case VpnState::Invalid: return QStringLiteral("VPNStatusInvalidState");
  case VpnState::Disconnected: return QStringLiteral("VPNStatusDisconnected");
  case VpnState::Connecting: return QStringLiteral("VPNStatusConnecting");
  case VpnState::Connected: return QStringLiteral("VPNStatusConnected");
  case VpnState::Disconnecting: return QStringLiteral("VPNStatusDisconnecting");
  }
  return {};
}

} // namespace kova
