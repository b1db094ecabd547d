// The input-attribute keys pages, cells and the dialog exchange. Each key's text equals its
// name. Values: see the comment beside each key.
#pragma once

#include "support/errors/qv_error.h"

namespace kova::ui {

inline constexpr const char *keyInputAttributeViewConfigurationInfo = "keyInputAttributeViewConfigurationInfo"; // ViewConfigurationInfo
inline constexpr const char *keyInputAttributeDialogType = "keyInputAttributeDialogType";                   // uint: 1 error .. 4 success
inline constexpr const char *keyInputAttributeDialogButton1String = "keyInputAttributeDialogButton1String"; // QString
inline constexpr const char *keyInputAttributeDialogButton2String = "keyInputAttributeDialogButton2String"; // QString, absent: one button
inline constexpr const char *keyInputAttributeDialogButton1Enabled = "keyInputAttributeDialogButton1Enabled"; // bool, absent: true
inline constexpr const char *keyInputAttributeDialogDefaultButton = "keyInputAttributeDialogDefaultButton"; // 1 or 2, absent: 1
inline constexpr const char *keyInputAttributeKovaProfile = "keyInputAttributeKovaProfile";                 // the connection profile
inline constexpr const char *keyInputAttributeXauthType = "keyInputAttributeXauthType";                     // int 1..4
inline constexpr const char *keyInputAttributeXAuthMessage = "keyInputAttributeXAuthMessage";               // QString
inline constexpr const char *keyInputAttributeUsername = "keyInputAttributeUsername";                       // QString
inline constexpr const char *keyInputAttributePassword = "keyInputAttributePassword";                       // QString (never logged)
inline constexpr const char *keyInputAttributeToken = "keyInputAttributeToken";                             // QString
inline constexpr const char *keyInputAttributeShowPinUIIfRequired = "keyInputAttributeShowPinUIIfRequired"; // bool
inline constexpr const char *keyInputAttributeCertificates = "keyInputAttributeCertificates";               // QVariantMap
inline constexpr const char *keyInputAttributeTitle = "keyInputAttributeTitle";                             // QString
inline constexpr const char *keyInputAttributeDescription = "keyInputAttributeDescription";                 // QString
inline constexpr const char *keyInputAttributeEmailSubject = "keyInputAttributeEmailSubject";               // QString
inline constexpr const char *keyInputAttributeEmailBody = "keyInputAttributeEmailBody";                     // QString (rich text)
inline constexpr const char *keyInputAttributeEmailAttachment = "keyInputAttributeEmailAttachment";         // QString path
inline constexpr const char *keyInputAttributeSupportEmailAddresses = "keyInputAttributeSupportEmailAddresses"; // QStringList

// The standard error keys a banner or dialog message carries (an error's user information).
inline constexpr const char *NSLocalizedDescriptionKey = kova::kLocalizedDescriptionKey;
inline constexpr const char *NSLocalizedRecoverySuggestionErrorKey = kova::kLocalizedRecoverySuggestionErrorKey;
inline constexpr const char *NSLocalizedFailureReasonKey = kova::kLocalizedFailureReasonKey;

// Page-specific keys.
inline constexpr const char *kAcceptBlockKey = "acceptBlock"; // AcceptBlock (privacy page)

} // namespace kova::ui
