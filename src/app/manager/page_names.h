// The pages the application manager opens, by class name, and the input keys it fills.
// The user interface layer's page factory makes a page from its name.
#pragma once

namespace kova::app::pages {

inline constexpr const char *kSplashViewController = "SplashViewController";
inline constexpr const char *kVPNConnectionViewController = "VPNConnectionViewController";
inline constexpr const char *kLoginViewController = "LoginViewController";
inline constexpr const char *kSettingViewController = "SettingViewController";
inline constexpr const char *kIKEAuthenticationListViewController = "IKEAuthenticationListViewController";
inline constexpr const char *kPrivacyPolicyViewController = "PrivacyPolicyViewController";

// Input keys.
inline constexpr const char *keyInputAttributeKovaProfile = "keyInputAttributeKovaProfile"; // KovaProfilePtr
inline constexpr const char *keyInputAttributeDialogButton1String = "keyInputAttributeDialogButton1String";
inline constexpr const char *keyInputAttributeDialogButton2String = "keyInputAttributeDialogButton2String";
inline constexpr const char *keyInputAttributeDialogType = "keyInputAttributeDialogType";

// Dialog types.
inline constexpr int kDialogTypeWarning = 2;
// Banner types.
inline constexpr unsigned kMessageTypeError = 1;

// Input-action bits that open a page.
inline constexpr unsigned long long kInputActionLogin = 2;
inline constexpr unsigned long long kInputActionConnection = 4;
inline constexpr unsigned long long kInputActionSettings = 8;

} // namespace kova::app::pages
