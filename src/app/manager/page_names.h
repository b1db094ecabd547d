// The pages of the application, by class name, and the input keys the application manager and
// the pages fill. The user interface layer's page factory makes a page from its name; every page
// has its name here, and the manager and the pages name pages only through these constants.
#pragma once

#include "support/common/page_input_keys.h"

namespace kova::app::pages {

// The page-input keys (keyInputAttribute..., "certificateRef", ...): the one list.
using namespace kova::pageinput;

inline constexpr const char *kSplashViewController = "SplashViewController";
inline constexpr const char *kVPNConnectionViewController = "VPNConnectionViewController";
inline constexpr const char *kLoginViewController = "LoginViewController";
inline constexpr const char *kSettingViewController = "SettingViewController";
inline constexpr const char *kIKEAuthenticationListViewController = "IKEAuthenticationListViewController";
inline constexpr const char *kPrivacyPolicyViewController = "PrivacyPolicyViewController";
inline constexpr const char *kXAuthViewController = "XAuthViewController";
inline constexpr const char *kPINVerificationViewController = "PINVerificationViewController";
inline constexpr const char *kSAMLAuthenticationViewController = "SAMLAuthenticationViewController";
inline constexpr const char *kLogonBannerViewController = "LogonBannerViewController";
inline constexpr const char *kDialogViewController = "DialogViewController";
// Gateways and sign-in.
inline constexpr const char *kServerAuthenticationViewController = "ServerAuthenticationViewController";
inline constexpr const char *kMultiProfileViewController = "MultiProfileViewController";
inline constexpr const char *kAddProfileViewController = "AddProfileViewController";
inline constexpr const char *kWebAuthenticationListViewController = "WebAuthenticationListViewController";
inline constexpr const char *kBasicAuthenticationListViewController = "BasicAuthenticationListViewController";
inline constexpr const char *kControllersViewController = "ControllersViewController";
inline constexpr const char *kCertificateListViewController = "CertificateListViewController";
inline constexpr const char *kSendLogsViewController = "SendLogsViewController";

// Input keys.
// Certificate-information keys.
// A web sign-on cookie, as the sign-on page hands it over: one map per cookie.

// Extended-authentication types.
inline constexpr int kXauthTypeUserPassword = 1;
inline constexpr int kXauthTypeCertificate = 2;
inline constexpr int kXauthTypeSecureToken = 3;
inline constexpr int kXauthTypeWebSignOn = 4;

// Logon-banner agreement results.
inline constexpr unsigned kLogonBannerNoText = 2;
inline constexpr unsigned kLogonBannerAgreed = 28;
inline constexpr unsigned kLogonBannerDeclined = 44;
inline constexpr unsigned kLogonBannerNotDue = 64;

// Dialog types.
inline constexpr int kDialogTypeWarning = 2;
inline constexpr int kDialogTypeConfirmation = 3;
// Banner types.
inline constexpr unsigned kMessageTypeError = 1;
inline constexpr unsigned kMessageTypeSuccess = 4;

// Input-action bits that open a page.
inline constexpr unsigned long long kInputActionLogin = 2;
inline constexpr unsigned long long kInputActionConnection = 4;
inline constexpr unsigned long long kInputActionSettings = 8;

} // namespace kova::app::pages
