// The input keys pages, the page factory, the application manager and the connection policy
// exchange: the one list (each text is the key the pages read). Values: see the comment beside each.
#pragma once

#include "support/vendordata/vendor_data_keys.h"

namespace kova::pageinput {

inline constexpr const char *keyInputAttributeViewConfigurationInfo = "keyInputAttributeViewConfigurationInfo"; // ViewConfigurationInfo
inline constexpr const char *keyInputAttributeDialogType = "keyInputAttributeDialogType"; // uint: 1 error .. 4 success
inline constexpr const char *keyInputAttributeDialogButton1String = "keyInputAttributeDialogButton1String"; // QString
inline constexpr const char *keyInputAttributeDialogButton2String = "keyInputAttributeDialogButton2String"; // QString, absent: one button
inline constexpr const char *keyInputAttributeDialogButton1Enabled = "keyInputAttributeDialogButton1Enabled"; // bool, absent: true
inline constexpr const char *keyInputAttributeDialogDefaultButton = "keyInputAttributeDialogDefaultButton"; // 1 or 2, absent: 1
inline constexpr const char *keyInputAttributeDialogDetails = "keyInputAttributeDialogDetails";         // QString lines, absent: none
inline constexpr const char *keyInputAttributeKovaProfile = "keyInputAttributeKovaProfile"; // the connection profile
inline constexpr const char *keyInputAttributeXauthType = "keyInputAttributeXauthType"; // int 1..4
inline constexpr const char *keyInputAttributeXAuthMessage = "keyInputAttributeXAuthMessage"; // QString
inline constexpr const char *keyInputAttributeUsername = "keyInputAttributeUsername"; // QString
inline constexpr const char *keyInputAttributePassword = "keyInputAttributePassword"; // QString (never logged)
inline constexpr const char *keyInputAttributeToken = "keyInputAttributeToken"; // QString
inline constexpr const char *keyInputAttributeShowPinUIIfRequired = "keyInputAttributeShowPinUIIfRequired"; // bool
inline constexpr const char *keyInputAttributeCertificates = "keyInputAttributeCertificates"; // QVariantMap
inline constexpr const char *keyInputAttributeTitle = "keyInputAttributeTitle"; // QString
inline constexpr const char *keyInputAttributeDescription = "keyInputAttributeDescription"; // QString
inline constexpr const char *keyInputAttributeEmailSubject = "keyInputAttributeEmailSubject"; // QString
inline constexpr const char *keyInputAttributeEmailBody = "keyInputAttributeEmailBody"; // QString (rich text)
inline constexpr const char *keyInputAttributeEmailAttachment = "keyInputAttributeEmailAttachment"; // QString path
inline constexpr const char *keyInputAttributeSupportEmailAddresses = "keyInputAttributeSupportEmailAddresses"; // QStringList
inline constexpr const char *keyCertCommonName = "keyCertCommonName";
inline constexpr const char *keySAMLCookie = "keySAMLCookie";
inline constexpr const char *keySAMLAuthProfileName = "SAMLAuthPrfileName";
inline constexpr const char *keyAddressName = "addressName";
// The certificate entry's DER: the same text the vendor data carries it under.
inline constexpr const char *keyCertificateRef = kova::vendordata::kCertificateRef.data();
inline constexpr const char *keyCertificateSubjectCommonName = "CertificateInfoSubjectCommonName";
inline constexpr const char *keyCookieName = "Name";
inline constexpr const char *keyCookieValue = "Value";
inline constexpr const char *keyCookieDomain = "Domain";
inline constexpr const char *keyCookiePath = "Path";
inline constexpr const char *keyIsCreatingConnection = "isCreatingConnection"; // present: the connecting titles (web sign-on)

} // namespace kova::pageinput
