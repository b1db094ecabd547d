// The one list of vendor-data keys: the dictionary the application's VPN service writes as the
// provider configuration and the tunnel provider's configuration reader reads at start. Both
// sides name keys only through this header; the table says each key's value form, whether
// it is a member of an indexed family (prefix + decimal index from 1), whether it holds a
// secret (never saved in the configuration file, never logged) and who reads it.
// Plain C++, header only, no Qt: the engine includes it.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace kova::vendordata {

// How the value is carried. Texts and decimal texts are strings in the dictionary; the engine
// reads a decimal text (or a number) as a whole number.
enum class ValueType {
  Text,        // a text copied as it stands
  DecimalText, // a whole number written as decimal text
  Flag,        // a boolean number (not text)
  Bytes,       // a byte string (certificate data)
};

// Who reads a key on the other side of the boundary.
enum class Reader {
  Engine,      // the provider's configuration reader or the engine's entry
  Application, // carried in the configuration for the application's own use
  Nobody,      // carried because the dictionary's definition has it; neither side reads it
};

// Who puts a key into the dictionary.
enum class Writer {
  Service,  // the VPN service's builder
  Manager,  // the VPN manager when it saves the configuration
  Provider, // the provider, at start, from its start options or its own state
};

struct KeyInfo {
  std::string_view name;
  ValueType type;
  bool family; // the name is a prefix; members are name + 1, name + 2, ...
  bool secret; // handed over only in the start options, never saved, masked in every dump
  Reader reader;
  Writer writer;
};

// ---- Key names ----
inline constexpr std::string_view kInternalAddr = "internaladdr";
inline constexpr std::string_view kServerAddress = "serverAddress";
inline constexpr std::string_view kVPNPluginVersion = "VPNPluginVersion";
inline constexpr std::string_view kMaxSessionTime = "maxsessiontime";
inline constexpr std::string_view kLogLevel = "LogLevel";
inline constexpr std::string_view kDPDCheckTimerInterval = "DPDCheckTimerInterval";
inline constexpr std::string_view kDPDPingRetryCount = "DPDPingRetryCount";
inline constexpr std::string_view kDnsSuffix = "dnssuffix";
inline constexpr std::string_view kOnDemandEnabled = "OnDemandEnabled";
inline constexpr std::string_view kEnableFips = "enablefips";
inline constexpr std::string_view kEnableKovaCCLog = "enablekovacclog";
inline constexpr std::string_view kKovaMtu = "kova_mtu";
inline constexpr std::string_view kTosDscp = "tos_dscp";
inline constexpr std::string_view kClientNetmask = "client_netmask";
inline constexpr std::string_view kIkeVersion = "ikeversion";
inline constexpr std::string_view kKovaEncryptionAlgorithm = "KovaEncryptionAlgorithm";
inline constexpr std::string_view kIKEAuthentication = "IKEAuthentication";
inline constexpr std::string_view kKovaHashAlgorithm = "KovaHashAlgorithm";
inline constexpr std::string_view kKovaDHGroupType = "KovaDHGroupType";
inline constexpr std::string_view kIkeLifeTime = "IkeLifeTime";
inline constexpr std::string_view kIsHexPsk = "ishex_psk";
inline constexpr std::string_view kEnableSuiteB = "enablesuiteb";
inline constexpr std::string_view kPskEncrypted = "psk_encrypted";
inline constexpr std::string_view kAkPskEncrypted = "ak_psk_encrypted";
inline constexpr std::string_view kAuthentication = "authentication";
inline constexpr std::string_view kAuthenticationMethod = "AuthenticationMethod";
inline constexpr std::string_view kIsSavePasswordEnabled = "isSavePasswordEnabled";
inline constexpr std::string_view kTransforms = "transforms";
inline constexpr std::string_view kMapName = "mapname";
inline constexpr std::string_view kMapNumber = "map_number";
inline constexpr std::string_view kEnablePfs = "enablepfs";
inline constexpr std::string_view kIPSecLifeTime = "IPSecLifeTime";
inline constexpr std::string_view kNumTransforms = "numTransforms";
inline constexpr std::string_view kTransformName = "transformName";             // family
inline constexpr std::string_view kTransformEncryption = "transformEncryption"; // family
inline constexpr std::string_view kTransformHash = "transformHash";             // family
inline constexpr std::string_view kEnableOcsp = "enableocsp";
inline constexpr std::string_view kOcspFallback = "ocsp_fallback";
inline constexpr std::string_view kSplitEnabled = "SplitEnabled";
inline constexpr std::string_view kTunnelAddr = "tunneladdr"; // family
inline constexpr std::string_view kTunnelMask = "tunnelmask"; // family
inline constexpr std::string_view kProtectedTunnels = "protectedtunnels";
inline constexpr std::string_view kXAuthUserName = "xauthusername";
inline constexpr std::string_view kXAuthPassword = "xauthpassword";
inline constexpr std::string_view kBlockSelectorAddress = "blockSelectorAddress"; // family
inline constexpr std::string_view kBlockSelectorMask = "blockSelectorMask";       // family
inline constexpr std::string_view kNumberOfBlockSelectors = "NumberOfBlockSelectors";
inline constexpr std::string_view kRdnCn = "rdn_cn"; // family
inline constexpr std::string_view kRdnO = "rdn_o";   // family
inline constexpr std::string_view kRdnOu = "rdn_ou"; // family
inline constexpr std::string_view kRdnC = "rdn_c";   // family
inline constexpr std::string_view kNumberOfRDNS = "NumberOfRDNS";
inline constexpr std::string_view kPpkId = "PPK_ID";
inline constexpr std::string_view kPpkVal = "PPK_VAL";
inline constexpr std::string_view kAuthProfile = "authprofile";
// Added by the VPN manager: the preshared key again, under the name the platform gives it.
inline constexpr std::string_view kPassword = "Password";
// Added by the provider at start.
inline constexpr std::string_view kTunnelInterfaceFD = "TUNInterfaceFD";
inline constexpr std::string_view kCertificateRef = "certificateRef";

using enum ValueType;

// In the order the service builds them.
inline constexpr KeyInfo kKeys[] = {
    {kInternalAddr, Text, false, false, Reader::Engine, Writer::Service},
    {kServerAddress, Text, false, false, Reader::Engine, Writer::Service},
    {kVPNPluginVersion, Text, false, false, Reader::Nobody, Writer::Service},
    {kMaxSessionTime, DecimalText, false, false, Reader::Nobody, Writer::Service},
    {kLogLevel, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kDPDCheckTimerInterval, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kDPDPingRetryCount, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kDnsSuffix, Text, false, false, Reader::Engine, Writer::Service},
    {kOnDemandEnabled, Flag, false, false, Reader::Nobody, Writer::Service},
    {kEnableFips, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kEnableKovaCCLog, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kKovaMtu, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kTosDscp, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kClientNetmask, Text, false, false, Reader::Engine, Writer::Service},
    {kIkeVersion, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kKovaEncryptionAlgorithm, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kIKEAuthentication, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kKovaHashAlgorithm, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kKovaDHGroupType, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kIkeLifeTime, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kIsHexPsk, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kEnableSuiteB, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kPskEncrypted, Text, false, true, Reader::Engine, Writer::Service},
    {kAkPskEncrypted, Text, false, true, Reader::Engine, Writer::Service},
    {kAuthentication, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kAuthenticationMethod, Text, false, false, Reader::Engine, Writer::Service},
    {kIsSavePasswordEnabled, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kTransforms, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kMapName, Text, false, false, Reader::Nobody, Writer::Service},
    {kMapNumber, Text, false, false, Reader::Nobody, Writer::Service},
    {kEnablePfs, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kIPSecLifeTime, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kNumTransforms, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kTransformName, Text, true, false, Reader::Nobody, Writer::Service},
    {kTransformEncryption, DecimalText, true, false, Reader::Engine, Writer::Service},
    {kTransformHash, DecimalText, true, false, Reader::Engine, Writer::Service},
    {kEnableOcsp, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kOcspFallback, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kSplitEnabled, DecimalText, false, false, Reader::Nobody, Writer::Service},
    {kTunnelAddr, Text, true, false, Reader::Engine, Writer::Service},
    {kTunnelMask, Text, true, false, Reader::Engine, Writer::Service},
    {kProtectedTunnels, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kXAuthUserName, Text, false, false, Reader::Engine, Writer::Service},
    {kXAuthPassword, Text, false, true, Reader::Engine, Writer::Service},
    {kBlockSelectorAddress, Text, true, false, Reader::Engine, Writer::Service},
    {kBlockSelectorMask, Text, true, false, Reader::Engine, Writer::Service},
    {kNumberOfBlockSelectors, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kRdnCn, Text, true, false, Reader::Engine, Writer::Service},
    {kRdnO, Text, true, false, Reader::Engine, Writer::Service},
    {kRdnOu, Text, true, false, Reader::Engine, Writer::Service},
    {kRdnC, Text, true, false, Reader::Engine, Writer::Service},
    {kNumberOfRDNS, DecimalText, false, false, Reader::Engine, Writer::Service},
    {kPpkId, Text, false, false, Reader::Engine, Writer::Service},
    {kPpkVal, Text, false, true, Reader::Engine, Writer::Service},
    {kAuthProfile, Text, false, false, Reader::Engine, Writer::Service},
    {kPassword, Text, false, true, Reader::Nobody, Writer::Manager},
    {kTunnelInterfaceFD, DecimalText, false, false, Reader::Engine, Writer::Provider},
    {kCertificateRef, Bytes, false, false, Reader::Engine, Writer::Provider},
};

namespace detail {
constexpr bool isDigits(std::string_view s) {
  if (s.empty() || s.front() == '0')
    return false;
  for (char c : s)
    if (c < '0' || c > '9')
      return false;
  return true;
}
} // namespace detail

// The position in kKeys of a key's entry, -1 for none: an exact name, or a family prefix
// followed by an index 1, 2, ... When a family prefix is itself the start of another name
// ("rdn_o" and "rdn_ou"), the remainder must be digits, so the longer name is never taken for a
// member.
constexpr int findKeyIndex(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    const KeyInfo &k = kKeys[i];
    if (!k.family) {
      if (k.name == key)
        return int(i);
    } else if (key.size() > k.name.size() && key.substr(0, k.name.size()) == k.name &&
               detail::isDigits(key.substr(k.name.size()))) {
      return int(i);
    }
  }
  return -1;
}

// The entry of a key; null for none.
inline const KeyInfo *findKey(std::string_view key) {
  const int i = findKeyIndex(key);
  return i < 0 ? nullptr : &kKeys[i];
}

constexpr bool isKnownKey(std::string_view key) { return findKeyIndex(key) >= 0; }

// True for keys that hold a secret: they travel only in the start options.
constexpr bool isSecretKey(std::string_view key) {
  const int i = findKeyIndex(key);
  return i >= 0 && kKeys[i].secret;
}

static_assert(kKeys[findKeyIndex("rdn_ou2")].name == kRdnOu);
static_assert(kKeys[findKeyIndex("rdn_o2")].name == kRdnO);
static_assert(findKeyIndex("tunneladdr0") < 0 && findKeyIndex("tunneladdr") < 0);
static_assert(isSecretKey(kPpkVal) && !isSecretKey(kPpkId));

} // namespace kova::vendordata
