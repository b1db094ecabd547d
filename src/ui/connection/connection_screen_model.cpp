/*
 * Turns the application state into what the connection screen and the tray menu display.
 * ConnectionSnapshot::of copies the state into plain values once, and connectionScreenView and
 * trayMenuView work out texts, badges and enabled flags from that copy. connectPressOf and
 * heldPressAt cut the same copy down to what the connect decision needs. Initialization state 3
 * together with an available profile is the shared gate: the screen's VPN mode, the tray's profile
 * icons and a held press all require it.
 */
#include "ui/connection/connection_screen_model.h"

#include "app/state/application_state_info.h"
#include "support/foundation/foundation_extensions.h"
#include "ui/look/decoration.h"
#include "support/errors/connection_texts.h"
#include "support/common/page_input_keys.h"

#include <cmath>

namespace kova::ui {

namespace {

// A profile attribute may arrive as text or as another type, and a missing one counts as false.
// QVariant::toBool would take any text except empty, "0" and "false" as true, so "no" would pass;
// here " Yes " becomes "yes" and is true, while "no" or "on" is false.
bool readsTrue(const QVariant &value) {
  if (!value.isValid() || value.isNull()) {
    return false;
  }
  if (value.typeId() == QMetaType::QString) {
    const QString text = value.toString().trimmed().toLower();
    return text == QLatin1String("true") || text == QLatin1String("yes") || text == QLatin1String("1");
  }
  return value.toBool();
}

} // namespace

ConnectionSnapshot ConnectionSnapshot::of(const app::ApplicationStateInfo &state,
                                          const profile::KovaProfilePtr &defaultProfile) {
  ConnectionSnapshot s;
  s.initializationState = state.applicationInitializationState();
  s.profileAvailable = state.isKovaProfileAvailable();
  s.defaultProfileInitialized = defaultProfile && defaultProfile->isInititalized();
  s.kovaMinimized = defaultProfile && defaultProfile->isKovaMinimized();
  s.vpnStatus = state.vpnStatus();
  s.networkType = state.networkReachabilityResult().networkType;
  s.tunnelMode = static_cast<int>(state.vpnSessionInfo().m_mode);
  s.splitTunnel = state.isSplitTunnelConnection();
  s.detectingNetwork = state.isNetworksDetectionInProgress();
  s.currentProfile = state.currentConnectionProfile();
  s.certificateInfo = state.currentVPNConnectionCertificateInfo();
  // Without a current profile the defaults stand: the user may not disconnect, nothing is locked
  // down and the gateway address is empty.
  if (const profile::KovaProfilePtr &current = s.currentProfile) {
    s.allowUserDisconnect = readsTrue(current->getAttributeForKey(QStringLiteral("allow_user_disconnect")));
    s.lockdownAllSettings = current->lockdownAllSettings();
    if (const auto controller = current->defaultController()) {
      s.gatewayAddress = controller->external_ip();
    }
  }
  s.connectionTime = state.connectionTime();
  s.lastLogon = state.lastlogon();
  s.showLastLogon = state.bshouldDisplaylastlogon;
  s.profileRefreshStatus = state.profileRefreshWithServerStatus();
  return s;
}

app::ConnectPress connectPressOf(const ConnectionSnapshot &s) {
  app::ConnectPress p;
  p.profileUsable = s.defaultProfileInitialized;
  p.state = s.vpnStatus;
  p.detectingNetwork = s.detectingNetwork;
  if (s.certificateInfo)
    p.certificate = s.certificateInfo->value(QLatin1String(kova::pageinput::keyCertificateRef)).toByteArray();
  return p;
}

app::ConnectPress heldPressAt(const ConnectionSnapshot &s) {
  app::ConnectPress p = connectPressOf(s);
  // With the default profile initialised but initialization state 2, this gives false where
  // connectPressOf gives true, so a held press does not count as usable too early.
  p.profileUsable = p.profileUsable && s.initializationState == 3 && s.profileAvailable;
  return p;
}

// Type 0 and a value outside 0 to 4 give the same badge; only unknownType tells them apart. The
// flag is cleared first so that a caller's old true does not survive a known type.
Badge networkTrustBadge(int networkType, bool *unknownType) {
  if (unknownType) {
    *unknownType = false;
  }
  switch (networkType) {
  case 0:
    return {true, QStringLiteral("C"), false, localized("UNKNOWN NETWORK")};
  case 1:
    return {true, QStringLiteral("A"), false, localized("TRUSTED NETWORK")};
  case 2:
    return {true, QStringLiteral("B"), false, localized("UNTRUSTED NETWORK")};
  case 3:
    return {true, QStringLiteral("C"), false, localized("CAPTIVE NETWORK")};
  case 4:
    return {true, QString(), true, localized("DETECTING NETWORK")};
  default:
    if (unknownType) {
      *unknownType = true;
    }
    return {true, QStringLiteral("C"), false, localized("UNKNOWN NETWORK")};
  }
}

Badge tunnelTypeBadge(bool split) {
  return split ? Badge{true, QStringLiteral("G"), false, localized("SPLIT TUNNEL")}
               : Badge{true, QStringLiteral("H"), false, localized("FULL TUNNEL")};
}

Badge securityTypeBadge(int tunnelMode) {
  switch (tunnelMode) {
  case 0:
    return {true, QStringLiteral("E"), false, localized("IPSEC SECURITY")};
  case 1:
    return {true, QStringLiteral("F"), false, localized("SSL SECURITY")};
  // An unlisted mode only gets this badge; unlike an unknown network type it raises no programming
  // error.
  default:
    return {true, QStringLiteral("D"), false, localized("UNKNOWN SECURITY")};
  }
}

ConnectionScreenView connectionScreenView(const ConnectionSnapshot &s) {
  ConnectionScreenView v;
  if (s.initializationState == 3 && s.profileAvailable) {
    v.vpnStateMode = true;
    const ConnectionTexts texts = connectionTexts(s.vpnStatus, 0, {}, s.networkType == 3);
    v.statusText = localized(texts.status);
    v.hintText = localized(texts.hint);
    v.buttonImage = s.vpnStatus == VpnState::Connected ? QStringLiteral("vpn_button_connected_background")
                                                       : QStringLiteral("vpn_button_disconnected_background");
    v.buttonHelp = QString::fromLatin1(texts.buttonHelp);
    // Detection blocks the button in the states without a tunnel up. When connected, the value is
    // replaced below by allowUserDisconnect, so a running detection does not stop the user from
    // disconnecting.
    v.buttonEnabled = !s.detectingNetwork;
    const bool connected = s.vpnStatus == VpnState::Connected;
    if (connected) {
      v.timeVisible = true;
      // NaN stands for no usable time; timeSpoken then stays empty and the screen speaks timeText
      // instead.
      if (std::isnan(s.connectionTime)) {
        v.timeText = QStringLiteral("0s");
      } else {
        v.timeText = foundation::stringByFormattingVPNConnectionTime(s.connectionTime);
        v.timeSpoken = foundation::accessiblityFormatedTime().value_or(v.timeText);
      }
      v.lastLogonVisible = s.showLastLogon && !s.lastLogon.isEmpty();
      if (v.lastLogonVisible) {
        v.lastLogonText = QStringLiteral("Last Successful Logon: %1").arg(s.lastLogon);
      }
      bool unknown = false;
      v.badges = {networkTrustBadge(s.networkType, &unknown), tunnelTypeBadge(s.splitTunnel),
                  securityTypeBadge(s.tunnelMode)};
      v.programmingError |= unknown;
      // The profile decides whether the user may end a tunnel that is up.
      v.buttonEnabled = s.allowUserDisconnect;
    } else {
      v.timeText = QStringLiteral(" ");
      bool unknown = false;
      // Only the middle row is filled while no tunnel is up; rows 0 and 2 keep the default badge,
      // which is not visible.
      v.badges[1] = networkTrustBadge(s.networkType, &unknown);
      v.programmingError |= unknown;
    }
  } else {
    // Initialization mode starts with the button off and the spinner on; state 3 turns the button
    // on and an unlisted state turns the spinner off.
    v.buttonEnabled = false;
    v.initSpinner = true;
    switch (s.initializationState) {
    case 0:
      v.initStatusText = localized("Initializing...");
      break;
    case 1:
    case 2:
      v.initStatusText = localized("Detecting VPN profiles...");
      v.buttonHelp = QStringLiteral("Detecting VPN profiles...");
      v.announceInitStatus = s.initializationState == 2;
      break;
    case 3:
      v.offersProfileDownload = true;
      // State 3 gets here only when no profile is available, yet the default profile may be
      // initialised, which decides between the two texts.
      v.initStatusText = s.defaultProfileInitialized ? localized("VPN profile found!") : localized("No VPN profile found!");
      v.buttonHelp = QStringLiteral("Click to download VPN profile");
      v.buttonEnabled = true;
      break;
    default:
      v.initSpinner = false;
      break;
    }
  }
  // A connected profile that forbids disconnecting has its button off, so it loses the hint and
  // the emphasis too.
  v.hintVisible = v.vpnStateMode && v.buttonEnabled;
  v.statusEmphasised = v.buttonEnabled;
  return v;
}

TrayMenuView trayMenuView(const ConnectionSnapshot &s, bool windowInFront, bool manualRefresh) {
  TrayMenuView t;
  const bool ready = s.profileAvailable && s.initializationState == 3;
  if (!ready) {
    t.icon = QStringLiteral("no_profile_status");
  } else {
    t.icon = s.vpnStatus == VpnState::Connected ? QStringLiteral("vpn_connected_status") : QStringLiteral("profile_present_status");
  }
  t.showHideTitle = windowInFront ? localized("Hide") : localized("Open");
  switch (s.vpnStatus) {
  case VpnState::Connecting:
    t.connectTitle = localized("Cancel Connecting...");
    break;
  case VpnState::Connected:
    t.connectTitle = localized("Disconnect");
    break;
  case VpnState::Disconnecting:
    t.connectTitle = localized("Disconnecting...");
    break;
  case VpnState::Invalid:
  case VpnState::Disconnected:
    t.connectTitle = localized("Connect");
    break;
  }
  // Detection comes before everything else here, so the tray entry is off even when connected,
  // where the screen's button may stay on.
  if (s.detectingNetwork) {
    t.connectTitle = localized("Detecting Network...");
    t.connectEnabled = false;
  } else if (s.profileAvailable) {
    // A profile that does not let the user disconnect gets no Disconnect in the menu either.
    t.connectEnabled = !(s.vpnStatus == VpnState::Connected && !s.allowUserDisconnect);
  } else {
    t.connectTitle = localized("No VPN profile to connect");
    t.connectEnabled = false;
  }
  t.showHideEnabled = t.aboutEnabled = !s.kovaMinimized;

  const int p = s.profileRefreshStatus;
  t.refreshTitle = localized("Refresh Profile");
  if (p == 0) {
    if (manualRefresh) {
      t.refreshTitle = localized("Refreshing Profile...");
    }
    t.refreshEnabled = false;
  } else {
    t.refreshEnabled = true;
  }
  // Refreshing is possible only while connected, and this last step overrules the one above:
  // status 0 with a manual refresh while Connecting ends as a disabled "Refresh Profile".
  if (s.vpnStatus == VpnState::Connected) {
    t.refreshEnabled = p != 0;
  } else {
    t.refreshTitle = localized("Refresh Profile");
    t.refreshEnabled = false;
  }
  return t;
}

} // namespace kova::ui
