// The one list of the application's message types and item keys: every sender and receiver
// of a Message names them from here. Items, by type:
//   ApplicationDidLaunch          none
//   VPNConnect                    KovaProfileNameParameter, AuthProfileNameParameter (QString),
//                                 ControllerParameter (QString: the gateway's external address);
//                                 each optional
//   VPNDisconnect                 UserDisconnectedConnectionParameter (bool, true)
//   VPNDisconnectAndQuitKova      UserDisconnectedConnectionParameter (bool, true)
//   VPNPrepareForConnect          KovaProfileNameParameter (QString, required),
//                                 RecreateVPNConfigurationParameter (bool, optional)
//   VPNConnectionChange           UserDisconnectedConnectionParameter (bool),
//                                 VPNConnectStatus (int, VPN state 0..4)
//   XAuthProcessing               UsernameParameter, PasswordParameter (QString)
//   CertificateSelected           CertificateSelected (QVariantMap: certificate information)
//   CertificateUpdate             CertificateUpdate (QVariantMap; absent: remove)
//   ConfigDidClear                KovaProfileNameParameter (QString, when there is a default profile)
//   NTStartDetection              ControllerParameter (the gateway, as the network service defines it)
//   MsgClearFailoverControllerList, ConfigDidRefreshWithXML, ConfigDidRefreshFromServer,
//   WorkspaceSleep, WorkspaceWake, UITerminate, NTNetwrokStatus, NTStopDetection,
//   NTStartCaptivePortalDetection, StartAutoUpgrade: none
#pragma once

namespace kova::app::msg {

// Types.
inline constexpr const char *kApplicationDidLaunch = "ApplicationDidLaunch";
inline constexpr const char *kVPNConnect = "VPNConnect";
inline constexpr const char *kVPNDisconnect = "VPNDisconnect";
inline constexpr const char *kVPNDisconnectAndQuitKova = "VPNDisconnectAndQuitKova";
inline constexpr const char *kVPNPrepareForConnect = "VPNPrepareForConnect";
inline constexpr const char *kVPNConnectionChange = "VPNConnectionChange";
inline constexpr const char *kXAuthProcessing = "XAuthProcessing";
inline constexpr const char *kCertificateSelected = "CertificateSelected";
inline constexpr const char *kCertificateUpdate = "CertificateUpdate";
inline constexpr const char *kConfigDidClear = "ConfigDidClear";
inline constexpr const char *kMsgClearFailoverControllerList = "MsgClearFailoverControllerList";
inline constexpr const char *kConfigDidRefreshWithXML = "ConfigDidRefreshWithXML";
inline constexpr const char *kConfigDidRefreshFromServer = "ConfigDidRefreshFromServer";
inline constexpr const char *kWorkspaceSleep = "WorkspaceSleep";
inline constexpr const char *kWorkspaceWake = "WorkspaceWake";
inline constexpr const char *kUITerminate = "UITerminate";
inline constexpr const char *kNTNetwrokStatus = "NTNetwrokStatus";
inline constexpr const char *kNTStartDetection = "NTStartDetection";
inline constexpr const char *kNTStopDetection = "NTStopDetection";
inline constexpr const char *kNTStartCaptivePortalDetection = "NTStartCaptivePortalDetection";
inline constexpr const char *kStartAutoUpgrade = "StartAutoUpgrade";

// Item keys.
inline constexpr const char *kMessageType = "MessageType";
inline constexpr const char *kKovaProfileNameParameter = "KovaProfileNameParameter";
inline constexpr const char *kAuthProfileNameParameter = "AuthProfileNameParameter";
inline constexpr const char *kControllerParameter = "ControllerParameter";
inline constexpr const char *kUserDisconnectedConnectionParameter = "UserDisconnectedConnectionParameter";
inline constexpr const char *kRecreateVPNConfigurationParameter = "RecreateVPNConfigurationParameter";
inline constexpr const char *kVPNConnectStatus = "VPNConnectStatus";
inline constexpr const char *kUsernameParameter = "UsernameParameter";
inline constexpr const char *kPasswordParameter = "PasswordParameter";
inline constexpr const char *kCertificateSelectedItem = "CertificateSelected";
inline constexpr const char *kCertificateUpdateItem = "CertificateUpdate";

// Service names, in the order the registry creates them and a broadcast reaches them.
inline constexpr const char *kAutoUpdateService = "AutoUpdateService";
inline constexpr const char *kVPNService = "VPNService";
inline constexpr const char *kConnectionManager = "ConnectionManager";

} // namespace kova::app::msg
