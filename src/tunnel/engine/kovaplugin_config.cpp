// Reads the provider configuration into the connection record and starts the connection. The
// reader is one table of fields walked by one loop; a value the table refuses stops the start
// with a status naming its key.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <type_traits>
#include <string_view>

#include <openssl/crypto.h>

#include "platform/netext/net_config.h"
#include "support/log/logger.h"
#include "support/secrets/key_material.h"
#include "support/secrets/psk_decrypt.h"
#include "support/vendordata/vendor_data_keys.h"
#include "tunnel/address/qvip_address.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/engine/vpn_connection.h"
#include "tunnel/errors/vpn_errors.h"

using kova::tunnel::ConfigDict;
using kova::tunnel::configDecimal;
using kova::tunnel::configNumber;
using kova::tunnel::configText;
namespace vd = kova::vendordata;

#define TLOG(level, ...) QVLOG((level), kLogModuleTunnel, __VA_ARGS__)

namespace {

// The proxy settings the VPN manager adds from the system's; not vendor data.
constexpr std::string_view kProxies = "Proxies";

constexpr int32_t kOk = 0;
constexpr int32_t kRefused = kErrInvalidConfiguration;

bool equalsNoCase(const std::string &a, const char *b) {
  size_t n = std::strlen(b);
  if (a.size() != n)
    return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string numbered(std::string_view prefix, int i) { return std::string(prefix) + std::to_string(i); }

const char *orEmpty(const std::optional<std::string> &s) { return s ? s->c_str() : ""; }

bool oneOf(int64_t v, std::initializer_list<int64_t> known) {
  for (int64_t k : known)
    if (v == k)
      return true;
  return false;
}

// How a field's value is read.
enum class Form {
  Whole,    // a whole number; anything else present (a flag, a fraction, other text, a list) is refused
  Number,   // a number in any readable form; unreadable counts as absent
  Text,     // a text as it stands
  Handler,  // the field's handler reads the dictionary itself
};

// What a present number outside the field's range does.
enum class Outside { Refuse, Default, Clamp };

struct Field;
// Applies a read value to the connection; a status other than kOk stops the start.
using NumberApply = int32_t (*)(VpnConnection &c, const ConfigDict &config, const Field &f, int64_t v, bool present);
using TextApply = int32_t (*)(VpnConnection &c, const std::optional<std::string> &v);
using Handler = int32_t (*)(VpnConnection &c, const ConfigDict &config);

struct Field {
  std::string_view key;
  Form form;
  int64_t min = INT64_MIN, max = INT64_MAX;
  int64_t dflt = 0;  // absent (and, with zeroIsDefault, 0)
  Outside outside = Outside::Refuse;
  bool required = false;      // absent stops the start before any field is applied
  bool zeroIsDefault = false;
  // Whole numbers the field admits besides its range (checked against the connection read so far).
  bool (*admits)(const VpnConnection &c, int64_t v) = nullptr;
  // Tells the person, in words, why a refused value is refused (beside the log line).
  void (*refused)(int64_t v) = nullptr;
  NumberApply number = nullptr;
  TextApply text = nullptr;
  Handler handler = nullptr;
};

// A present whole-number field: false for a value that is no whole number.
bool readWhole(const ConfigDict &config, const std::string &key, int64_t &out) {
  const auto n = configNumber(config, key);
  const auto &v = config.at(key).v;
  const auto *d = std::get_if<double>(&v);
  if (!n || std::holds_alternative<bool>(v) || (d && *d != double(*n)))
    return false;
  out = *n;
  return true;
}

// ---- Handlers of the special keys ----

int32_t readLogLevel(VpnConnection &c, const ConfigDict &config) {
  c.m_log_level = int32_t(configDecimal(config, std::string(vd::kLogLevel), 5));
  TLOG(c.m_log_level, "Log Level - %d", c.m_log_level);
  set_log_level(c.m_log_level);
  set_log_component(0);
  return kOk;
}

int32_t readProxies(VpnConnection &c, const ConfigDict &config) {
  auto it = config.find(std::string(kProxies));
  if (it != config.end() && it->second.dict())
    c.m_proxies = *it->second.dict();
  return kOk;
}

// The gateway: a zero byte would name another host than the one configured; a name that does
// not resolve ends the start with its own code.
int32_t readServer(VpnConnection &c, const ConfigDict &config) {
  auto server = configText(config, std::string(vd::kServerAddress));
  if (server->find('\0') != std::string::npos) {
    TLOG(kLogError, "%s holds an embedded zero byte: refused", std::string(vd::kServerAddress).c_str());
    return kRefused;
  }
  c.m_server = server;
  TLOG(kLogDebug, "Remote server - %s", server->c_str());
  const std::optional<vsk_ipaddr> gateway = server->empty() ? std::nullopt : resolveAddress(*server);
  if (!gateway) {
    TLOG(kLogError, "Remote Server address can not be resolved, please check DNS Settings");
    return kErrURLResolutionFailed;
  }
  c.m_gateway_addr = *gateway;
  char addrBuf[64] = {0};
  TLOG(kLogDebug, "m_gateway_addr is %s",
       GetIpAddrStringFromVsk(&c.m_gateway_addr, addrBuf, sizeof addrBuf) ? addrBuf : "");
  return kOk;
}

// The preshared key arrives protected; the protected text is never a usable key.
int32_t readPresharedKey(VpnConnection &c, const ConfigDict &config) {
  auto psk3des = configText(config, std::string(vd::kPskEncrypted));
  std::optional<std::string> protectedPsk = psk3des ? psk3des : configText(config, std::string(vd::kAkPskEncrypted));
  if (!protectedPsk)
    return kOk;
  char *clear = psk3des ? zarvoDecryptBuffer(protectedPsk->c_str()) : zarvoAESDecryptBuffer(protectedPsk->c_str());
  kova::secrets::wipeString(*protectedPsk);
  if (!clear) {
    TLOG(kLogError, "%s: the preshared key cannot be decrypted: refused",
         std::string(psk3des ? vd::kPskEncrypted : vd::kAkPskEncrypted).c_str());
    return kRefused;
  }
  c.m_psk = std::string(clear);
  OPENSSL_cleanse(clear, std::strlen(clear));
  std::free(clear);
  return kOk;
}

int32_t readCertificate(VpnConnection &c, const ConfigDict &config) {
  auto it = config.find(std::string(vd::kCertificateRef));
  if (it == config.end() || !it->second.bytes() || it->second.bytes()->empty()) {
    TLOG(kLogError, "%s: no certificate reference in the profile: refused", std::string(vd::kCertificateRef).c_str());
    return kRefused;
  }
  c.m_cert_ref = *it->second.bytes();
  return kOk;
}

int32_t readMethod(VpnConnection &c, const ConfigDict &config) {
  auto method = configText(config, std::string(vd::kAuthenticationMethod));
  TLOG(kLogDebug, "Auth Method = %s", method->c_str());
  if (equalsNoCase(*method, "Password"))
    return readPresharedKey(c, config);
  if (equalsNoCase(*method, "Certificate"))
    return readCertificate(c, config);
  TLOG(kLogError, "%s \"%s\" is no known method: refused", std::string(vd::kAuthenticationMethod).c_str(),
       method->c_str());
  return kRefused;
}

int32_t readXauth(VpnConnection &c, const ConfigDict &config) {
  c.m_xauth_user.reset();
  c.m_user_text.reset();
  if (c.m_xauth_password)
    kova::secrets::wipeString(*c.m_xauth_password);
  if (c.m_password_text)
    kova::secrets::wipeString(*c.m_password_text);
  c.m_xauth_password.reset();
  c.m_password_text.reset();
  if (auto user = configText(config, std::string(vd::kXAuthUserName))) {
    c.m_xauth_user = *user;
    c.m_user_text = *user;
  }
  if (auto protectedPassword = configText(config, std::string(vd::kXAuthPassword))) {
    auto clear = PacketTunnelBridge::sharedInstance().aesDecryptedString(*protectedPassword);
    if (!clear) {
      TLOG(kLogError, "%s: the password from the store cannot be decrypted", std::string(vd::kXAuthPassword).c_str());
      return kErrIKEXAUTHFailed;
    }
    c.m_xauth_password = *clear;
    c.m_password_text = *clear;
    kova::secrets::wipeString(*clear);
  }
  if (c.m_xauth_user)
    TLOG(kLogDebug, "User Name = %s", c.m_xauth_user->c_str());
  return kOk;
}

// Split networks: an entry the tunnel cannot route would leave the network it names outside
// the tunnel while the connection looks whole.
int32_t applySplitNetworks(VpnConnection &c, const ConfigDict &config, const Field &, int64_t count, bool) {
  c.m_split_count = int32_t(count);
  c.m_split_addrs.clear();
  c.m_split_masks.clear();
  for (int i = 1; i <= c.m_split_count; ++i) {
    std::string ka = numbered(vd::kTunnelAddr, i), km = numbered(vd::kTunnelMask, i);
    auto a = configText(config, ka), m = configText(config, km);
    if (!a || !kova::netext::isIPv4Text(*a)) {
      TLOG(kLogError, "%s \"%s\" is no IPv4 address: refused", ka.c_str(), a ? a->c_str() : "");
      return kRefused;
    }
    if (!m || kova::netext::maskToPrefixLength(*m) < 0) {
      TLOG(kLogError, "%s \"%s\" is no contiguous IPv4 mask: refused", km.c_str(), m ? m->c_str() : "");
      return kRefused;
    }
    TLOG(kLogDebug, "Split tunnel %s %s", a->c_str(), m->c_str());
    c.m_split_addrs.push_back(*a);
    c.m_split_masks.push_back(*m);
  }
  return kOk;
}

int32_t applyTransformList(VpnConnection &c, const ConfigDict &config, const Field &, int64_t n, bool) {
  c.m_num_transforms = int32_t(n < 0 ? 0 : n);
  c.m_transform_hashes.clear();
  c.m_transform_encryptions.clear();
  for (int i = 1; i <= c.m_num_transforms; ++i) {
    auto h = configText(config, numbered(vd::kTransformHash, i));
    auto e = configText(config, numbered(vd::kTransformEncryption, i));
    if (h && e) {
      TLOG(kLogDebug, "Transform set %d: hash %s, encryption %s", i, h->c_str(), e->c_str());
      c.m_transform_hashes.push_back(*h);
      c.m_transform_encryptions.push_back(*e);
    }
  }
  return kOk;
}

// Block selectors: IPv4 entries only; at most 1024 are read.
int32_t readBlockSelectors(VpnConnection &, const ConfigDict &config) {
  arrayBlockTrafficSelectors.clear();
  const std::string countKey(vd::kNumberOfBlockSelectors);
  if (!config.count(countKey))
    return kOk;
  int64_t n = configDecimal(config, countKey, 0);
  TLOG(kLogDebug, "Number of Block Selectors %d", int(n));
  for (int i = 1; i <= n && i <= 1024; ++i) {
    auto a = configText(config, numbered(vd::kBlockSelectorAddress, i));
    auto m = configText(config, numbered(vd::kBlockSelectorMask, i));
    if (!a || !m)
      continue;
    if (isv4Address(a->c_str()))
      arrayBlockTrafficSelectors.push_back({{kBlockSelectorAddressKey, *a}, {kBlockSelectorMaskKey, *m}});
    else
      TLOG(kLogError, "Ignoring Block traffic selectors with IPv6 Address and Mask");
  }
  return kOk;
}

// Server-certificate name filters; at most 1024 are read.
int32_t readNameFilters(VpnConnection &, const ConfigDict &config) {
  arrayRDNSValues.clear();
  const std::string countKey(vd::kNumberOfRDNS);
  if (!config.count(countKey))
    return kOk;
  int64_t n = configDecimal(config, countKey, 0);
  TLOG(kLogDebug, "Number of RDNS Values %d", int(n));
  for (int i = 1; i <= n && i <= 1024; ++i) {
    std::map<std::string, std::string> entry;
    for (std::string_view part : {vd::kRdnCn, vd::kRdnO, vd::kRdnOu, vd::kRdnC})
      if (auto v = configText(config, numbered(part, i)))
        entry[std::string(part)] = *v;
    arrayRDNSValues.push_back(std::move(entry));
  }
  return kOk;
}

// ---- Plain applications ----

template <auto Member> int32_t setWhole(VpnConnection &c, const ConfigDict &, const Field &, int64_t v, bool) {
  using T = std::remove_reference_t<decltype(c.*Member)>;
  c.*Member = T(v);
  return kOk;
}

template <auto Member> int32_t setText(VpnConnection &c, const std::optional<std::string> &v) {
  c.*Member = v;
  return kOk;
}

int32_t setCcLog(VpnConnection &, const ConfigDict &, const Field &, int64_t v, bool) {
  m_bEnableCCLog = int32_t(v);
  return kOk;
}

int32_t setIkeLifetime(VpnConnection &c, const ConfigDict &, const Field &f, int64_t v, bool) {
  c.m_ike_lifetime = int32_t(v);
  c.m_ike_lifetime_max = int32_t(f.max);
  return kOk;
}

int32_t setIpsecLifetime(VpnConnection &c, const ConfigDict &, const Field &f, int64_t v, bool) {
  c.m_ipsec_lifetime = int32_t(v);
  c.m_ipsec_lifetime_max = int32_t(f.max);
  return kOk;
}

int32_t setTransforms(VpnConnection &c, const ConfigDict &, const Field &, int64_t v, bool present) {
  c.m_transforms = present ? int32_t(v) : 0;
  if (!present)
    TLOG(kLogError, "m_transforms key not found");
  return kOk;
}

int32_t setClientNetmask(VpnConnection &c, const std::optional<std::string> &v) {
  c.m_client_netmask = v.value_or("");
  return kOk;
}

int32_t setInternalAddress(VpnConnection &c, const std::optional<std::string> &v) {
  c.m_internal_addr = v;
  if (!v || !isv4Address(v->c_str())) {
    TLOG(kLogError, "%s \"%s\" is no IPv4 address: refused", std::string(vd::kInternalAddr).c_str(), orEmpty(v));
    return kRefused;
  }
  return kOk;
}

// Only what the IKE engines offer: 0 is their default. Anything else would fail the
// negotiation later with a generic IKE error instead of naming the key.
bool knownHash(const VpnConnection &c, int64_t v) {
  return c.m_ike_version == 1   ? oneOf(v, {0, 1, 2, 4, 5, 6})
         : c.m_ike_version == 2 ? oneOf(v, {0, 1, 2, 5, 7, 12, 13, 14})
                                : oneOf(v, {0, 1, 2, 4, 5, 6, 7, 12, 13, 14});
}
bool knownEncryption(const VpnConnection &, int64_t v) { return oneOf(v, {0, 5, 7, 16, 24, 32}); }
// 1 preshared key, 2 certificate, 13, 25 and 26 the EAP methods (TLS, GTC, MSCHAPv2).
bool knownAuthentication(const VpnConnection &, int64_t v) { return oneOf(v, {0, 1, 2, 13, 25, 26}); }
void unknownAuthentication(int64_t v) {
  PacketTunnelBridge::sharedInstance().setDisconnectDetail(
      "The VPN profile asks for authentication type " + std::to_string(v) +
      ", which this client does not support (it supports the preshared key, certificates, EAP-TLS, EAP-GTC and "
      "EAP-MSCHAPv2).");
}
// 0 only when absent: the engines' choice.
bool versionGiven(const VpnConnection &, int64_t v) { return v == 1 || v == 2; }

using VC = VpnConnection;

// In the order the reader applies them.
const Field kFields[] = {
    {.key = vd::kLogLevel, .form = Form::Handler, .handler = readLogLevel},
    {.key = vd::kEnableKovaCCLog, .form = Form::Number, .number = setCcLog},
    {.key = kProxies, .form = Form::Handler, .handler = readProxies},
    {.key = vd::kServerAddress, .form = Form::Handler, .required = true, .handler = readServer},
    {.key = vd::kEnableSuiteB, .form = Form::Number, .number = setWhole<&VC::m_suiteb>},
    {.key = vd::kIsSavePasswordEnabled, .form = Form::Number, .number = setWhole<&VC::m_save_password>},
    {.key = vd::kEnableFips, .form = Form::Number, .number = setWhole<&VC::m_fips>},
    {.key = vd::kAuthenticationMethod, .form = Form::Handler, .required = true, .handler = readMethod},
    {.key = vd::kIkeVersion, .form = Form::Whole, .admits = versionGiven, .number = setWhole<&VC::m_ike_version>},
    {.key = vd::kIKEAuthentication, .form = Form::Number, .number = setWhole<&VC::m_ike_auth>},
    {.key = vd::kIkeLifeTime, .form = Form::Number, .min = 300, .max = 86400, .dflt = 28000,
         .outside = Outside::Clamp, .zeroIsDefault = true, .number = setIkeLifetime},
    {.key = vd::kIPSecLifeTime, .form = Form::Number, .min = 300, .max = 86400, .dflt = 7200,
         .outside = Outside::Clamp, .zeroIsDefault = true, .number = setIpsecLifetime},
    // A shorter repeating timer only burns the loop.
    {.key = vd::kDPDCheckTimerInterval, .form = Form::Number, .min = 5, .max = 3600, .dflt = 60,
         .outside = Outside::Default, .number = setWhole<&VC::m_dpd_interval>},
    // 0 would end a healthy idle tunnel at the first tick; larger values (or -1 read as 65535)
    // switch liveness off.
    {.key = vd::kDPDPingRetryCount, .form = Form::Number, .min = 1, .max = 100, .dflt = 7,
         .outside = Outside::Default, .number = setWhole<&VC::m_ping_retry_limit>},
    {.key = vd::kIsHexPsk, .form = Form::Number, .number = setWhole<&VC::m_hex_psk>},
    {.key = vd::kAuthentication, .form = Form::Whole, .admits = knownAuthentication,
         .refused = unknownAuthentication, .number = setWhole<&VC::m_auth_type>},
    {.key = vd::kXAuthUserName, .form = Form::Handler, .handler = readXauth},
    {.key = vd::kEnableOcsp, .form = Form::Number, .number = setWhole<&VC::m_ocsp>},
    {.key = vd::kOcspFallback, .form = Form::Number, .number = setWhole<&VC::m_ocsp_fallback>},
    // Out of range: the inner packet's own is copied.
    {.key = vd::kTosDscp, .form = Form::Number, .min = 0, .max = 255, .dflt = 0, .outside = Outside::Default,
         .number = setWhole<&VC::m_tos>},
    // The outbound packet buffer is sized for 1500.
    {.key = vd::kKovaMtu, .form = Form::Number, .min = 576, .max = 1500, .dflt = 1200, .outside = Outside::Default,
         .number = setWhole<&VC::m_mtu>},
    {.key = vd::kClientNetmask, .form = Form::Text, .text = setClientNetmask},
    // A negative count, a list or a flag would silently give a full tunnel.
    {.key = vd::kProtectedTunnels, .form = Form::Whole, .min = 0, .max = 1024, .number = applySplitNetworks},
    {.key = vd::kKovaHashAlgorithm, .form = Form::Whole, .admits = knownHash, .number = setWhole<&VC::m_p1_hash>},
    {.key = vd::kKovaEncryptionAlgorithm, .form = Form::Whole, .admits = knownEncryption,
         .number = setWhole<&VC::m_p1_encryption>},
    {.key = vd::kKovaDHGroupType, .form = Form::Number, .number = setWhole<&VC::m_p1_dh_group>},
    {.key = vd::kEnablePfs, .form = Form::Number, .number = setWhole<&VC::m_pfs>},
    {.key = vd::kInternalAddr, .form = Form::Text, .text = setInternalAddress},
    {.key = vd::kDnsSuffix, .form = Form::Text, .text = setText<&VC::m_dns_suffix>},
    {.key = vd::kAuthProfile, .form = Form::Text, .text = setText<&VC::m_auth_profile>},
    // A bit mask: -1 would offer every transform there is.
    {.key = vd::kTransforms, .form = Form::Whole, .min = 0, .max = INT32_MAX, .number = setTransforms},
    {.key = vd::kNumTransforms, .form = Form::Number, .min = INT64_MIN, .max = 64, .number = applyTransformList},
    {.key = vd::kNumberOfBlockSelectors, .form = Form::Handler, .handler = readBlockSelectors},
    {.key = vd::kPpkId, .form = Form::Text, .text = setText<&VC::m_ppk_id>},
    {.key = vd::kPpkVal, .form = Form::Text, .text = setText<&VC::m_ppkValue>},
    {.key = vd::kNumberOfRDNS, .form = Form::Handler, .handler = readNameFilters},
};

// One number field: read, range, apply.
int32_t readNumber(VpnConnection &c, const ConfigDict &config, const Field &f) {
  const std::string key(f.key);
  const bool present = config.count(key) != 0;
  int64_t v = f.dflt;
  bool given = false;
  if (f.form == Form::Whole) {
    if (present && !readWhole(config, key, v)) {
      TLOG(kLogError, "%s holds no whole number: refused", key.c_str());
      return kRefused;
    }
    given = present;
  } else if (auto n = configNumber(config, key)) {
    v = *n;
    given = true;
  }
  if (given && f.zeroIsDefault && v == 0)
    v = f.dflt;
  if (given && (v < f.min || v > f.max || (f.admits && !f.admits(c, v)))) {
    switch (f.outside) {
    case Outside::Refuse:
      TLOG(kLogError, "%s %lld is out of range: refused", key.c_str(), static_cast<long long>(v));
      if (f.refused)
        f.refused(v);
      return kRefused;
    case Outside::Default:
      TLOG(kLogError, "%s %lld out of range %lld-%lld. Using %lld", key.c_str(), static_cast<long long>(v),
           static_cast<long long>(f.min), static_cast<long long>(f.max), static_cast<long long>(f.dflt));
      v = f.dflt;
      break;
    case Outside::Clamp:
      v = v < f.min ? f.min : f.max;
      break;
    }
  }
  TLOG(kLogDebug, "%s = %lld", key.c_str(), static_cast<long long>(v));
  return f.number(c, config, f, v, given);
}

int32_t readField(VpnConnection &c, const ConfigDict &config, const Field &f) {
  switch (f.form) {
  case Form::Handler:
    return f.handler(c, config);
  case Form::Text:
    return f.text(c, configText(config, std::string(f.key)));
  case Form::Whole:
  case Form::Number:
    return readNumber(c, config, f);
  }
  return kRefused;
}

} // namespace

int32_t readProviderConfiguration(VpnConnection &conn, const ConfigDict &config) {
  for (const Field &f : kFields)
    if (f.required && !configText(config, std::string(f.key))) {
      TLOG(kLogError, "%s is missing: please delete the profile and download it again", std::string(f.key).c_str());
      return kRefused;
    }
  for (const Field &f : kFields)
    if (int32_t status = readField(conn, config, f); status != kOk)
      return status;
  return kOk;
}

int32_t zarvoPacketTunnelConnect(const ConfigDict &config) {
  VpnConnection *conn = g_vpnconnection;
  if (!conn) {
    TLOG(kLogError, "zarvoPacketTunnelConnect without a connection record");
    return kErrInvalidConfiguration;
  }
  TLOG(kLogInfo, "== VPNTunnelConnect ==");
  TLOG(kLogInfo, "Vendor Data - %s", kova::tunnel::describeConfig(config).c_str());
  if (int32_t status = readProviderConfiguration(*conn, config); status != kOk) {
    setDisconnectStatus(status, nullptr);
    return status;
  }
  const TunnelSuite &suite = g_tunnelSuite[conn->m_transport ? 1 : 0];
  if (suite.m_connect)
    suite.m_connect(conn);
  return kOk;
}
