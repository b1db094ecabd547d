// The vendor-data dictionary: one connection profile's settings for its selected gateway and
// authentication profile, as the tunnel provider reads them at start. Keys and value forms
// come from the one list in support/vendordata/vendor_data_keys.h.
//
// Pure functions over their arguments; any thread. The result belongs to the caller.
#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>
#include <string_view>

namespace kova::profile {
class KovaProfile;
class SettingsStore;
} // namespace kova::profile

namespace kova::control {

// A key of the one list, as the dictionary's key.
inline QString vendorKey(std::string_view key) { return QString::fromLatin1(key.data(), qsizetype(key.size())); }

// Values taken from outside the profile.
struct VendorDataInputs {
  // The standard user defaults ("LogLevel", "DPDCheckTimerInterval", "DPDPingRetryCount"),
  // read at each build; none: the defaults 5, 10 and 7.
  const kova::profile::SettingsStore *userDefaults = nullptr;
  QString pluginVersion; // written only when non-empty
};

struct VendorDataBuild {
  QVariantMap data;
  // Set when the profile cannot be turned into a configuration; `data` then holds the keys
  // written before the failure.
  std::optional<QString> failure;
  bool ok() const { return !failure; }
};

// Builds the dictionary. The profile's settings that the provider could not use (no IKE set,
// no paired IPsec set, an unknown Diffie-Hellman group) fail the build with a clear reason.
VendorDataBuild buildVendorData(const kova::profile::KovaProfile &profile, const VendorDataInputs &inputs);

// Readers of a built dictionary.
// 2 certificate, 1 password (also when the key is absent), 0 anything else.
int vpnAuthenticationType(const QVariantMap &vendorData);
std::optional<int> ikeVersion(const QVariantMap &vendorData);
// "1" or "2", else a null text.
QString ikeVersionString(const QVariantMap &vendorData);

// "Vendor Data - " and the dictionary, every secret shown as "****".
QString vendorDataLogText(const QVariantMap &vendorData);

} // namespace kova::control
