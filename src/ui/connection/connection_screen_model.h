// What the connection screen and the tray menu show, computed from one snapshot of the
// application state. The snapshot is read from ApplicationStateInfo on every refresh; the
// display is a pure function of it, so both can be checked without a window. Main thread.
#pragma once

#include "app/connection/connection_handler.h"
#include "profile/model/kova_profile_manager.h"
#include "support/common/vpn_state.h"

#include <QString>
#include <QVariantMap>

#include <optional>

#include <array>

namespace kova::app {
class ApplicationStateInfo;
}

namespace kova::ui {

// The application state as the connection screen and the tray read it.
struct ConnectionSnapshot {
  int initializationState = 0;
  bool profileAvailable = false;
  bool defaultProfileInitialized = false; // the profile store's default profile is usable
  VpnState vpnStatus = VpnState::Invalid;
  int networkType = 0;
  int tunnelMode = 0; // 0 IPsec over UDP, 1 the TCP 443 transport
  bool splitTunnel = false;
  bool detectingNetwork = false;
  bool allowUserDisconnect = false; // the profile's "allow_user_disconnect"
  bool lockdownAllSettings = false;
  bool kovaMinimized = false; // the default profile's
  double connectionTime = 0;
  QString lastLogon;
  bool showLastLogon = false;
  QString gatewayAddress;
  int profileRefreshStatus = 3;
  profile::KovaProfilePtr currentProfile;
  std::optional<QVariantMap> certificateInfo; // the current VPN configuration's certificate

  // Reads the state; defaultProfile is the profile store's (may be null).
  static ConnectionSnapshot of(const app::ApplicationStateInfo &state, const profile::KovaProfilePtr &defaultProfile);
};

// What a press of the connect button or the tray's Connect finds in the snapshot.
app::ConnectPress connectPressOf(const ConnectionSnapshot &s);
// What a press held during network detection finds at a later state: the profile counts as
// usable only once the connection screen can show it (initialised, with a profile).
app::ConnectPress heldPressAt(const ConnectionSnapshot &s);

// One badge row: an icon-font glyph (or a spinner in its place) and its text.
struct Badge {
  bool visible = false;
  QString glyph;
  bool spinner = false;
  QString text;
};

struct ConnectionScreenView {
  bool vpnStateMode = false; // false: the initialisation mode
  // VPN-state mode
  QString statusText;
  QString hintText;
  bool hintVisible = false;
  bool statusEmphasised = false; // the status line in black (button enabled)
  QString buttonImage;
  QString buttonHelp; // the button's accessible description
  bool buttonEnabled = false;
  std::array<Badge, 3> badges;
  bool timeVisible = false;
  QString timeText;
  QString timeSpoken;
  bool lastLogonVisible = false;
  QString lastLogonText;
  // initialisation mode
  QString initStatusText;
  bool initSpinner = false;
  bool announceInitStatus = false;
  bool offersProfileDownload = false; // state 3 without a profile
  bool programmingError = false;      // a state outside the known values
};

ConnectionScreenView connectionScreenView(const ConnectionSnapshot &s);
Badge networkTrustBadge(int networkType, bool *unknownType = nullptr);
Badge tunnelTypeBadge(bool split);
Badge securityTypeBadge(int tunnelMode);

// The tray menu's state.
struct TrayMenuView {
  QString icon; // "no_profile_status", "profile_present_status" or "vpn_connected_status"
  QString showHideTitle;
  bool showHideEnabled = true;
  QString connectTitle;
  bool connectEnabled = false;
  bool aboutEnabled = true;
  QString refreshTitle;
  bool refreshEnabled = false;
};

TrayMenuView trayMenuView(const ConnectionSnapshot &s, bool windowInFront, bool manualRefresh);

} // namespace kova::ui
