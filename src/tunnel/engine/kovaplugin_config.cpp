// Reads the provider configuration into the connection record and starts the connection.
#include <cctype>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <cstdlib>

#include <openssl/crypto.h>
#include <cstring>

#include "platform/netext/net_config.h"
#include "support/log/logger.h"
#include "support/secrets/key_material.h"
#include "support/secrets/psk_decrypt.h"
#include "tunnel/address/qvip_address.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/engine/vpn_connection.h"
#include "tunnel/errors/vpn_errors.h"

using kova::tunnel::ConfigDict;
using kova::tunnel::configDecimal;
using kova::tunnel::configNumber;
using kova::tunnel::configText;

#define TLOG(level, ...) QVLOG((level), kLogModuleTunnel, __VA_ARGS__)

namespace {

constexpr int32_t kLifetimeMax = 86400;
constexpr int32_t kLifetimeMin = 300;
constexpr int32_t kDpdDefault = 60;
constexpr int32_t kDpdMin = 5;       // a shorter repeating timer only burns the loop
constexpr int32_t kDpdMax = 3600;
constexpr int32_t kDpdRetryDefault = 7;
constexpr int32_t kDpdRetryMin = 1;   // 0 would end a healthy idle tunnel at the first tick
constexpr int32_t kDpdRetryMax = 100; // larger values (or -1 read as 65535) switch liveness off
constexpr int32_t kMtuDefault = 1200;
constexpr int32_t kMtuMin = 576;
constexpr int32_t kMtuMax = 1500;    // the outbound packet buffer is sized for this

bool equalsNoCase(const std::string &a, const char *b) {
  size_t n = std::strlen(b);
  if (a.size() != n)
    return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

int32_t clampLifetime(int64_t v, int32_t dflt) {
  if (v == 0)
    return dflt;
  if (v < kLifetimeMin)
    return kLifetimeMin;
  if (v > kLifetimeMax)
    return kLifetimeMax;
  return int32_t(v);
}

std::string numbered(const char *prefix, int i) { return std::string(prefix) + std::to_string(i); }

const char *orEmpty(const std::optional<std::string> &s) { return s ? s->c_str() : ""; }

// A number key that is present must hold a whole number: an integer, an integral number or a
// text holding one. A flag, a fraction, other text or a list (it arrives as an empty text)
// would silently become a default; false then, with a line naming the key. `out` keeps
// `dflt` when the key is absent.
bool readWhole(const ConfigDict &config, const char *key, int64_t dflt, int64_t &out, bool *present = nullptr) {
  out = dflt;
  const auto n = kova::tunnel::configNumber(config, key);
  const auto it = config.find(key);
  if (present)
    *present = it != config.end();
  if (it == config.end())
    return true;
  const auto &v = it->second.v;
  const auto *d = std::get_if<double>(&v);
  if (!n || std::holds_alternative<bool>(v) || (d && *d != double(*n))) {
    TLOG(kLogError, "%s holds no whole number: refused", key);
    return false;
  }
  out = *n;
  return true;
}

bool oneOf(int64_t v, std::initializer_list<int64_t> known) {
  for (int64_t k : known)
    if (v == k)
      return true;
  return false;
}

} // namespace

void set_ike_life_time(VpnConnection *conn, const ConfigDict *config) {
  conn->m_ike_lifetime = 28000;
  conn->m_ike_lifetime_max = kLifetimeMax;
  auto v = config ? configNumber(*config, "IkeLifeTime") : std::nullopt;
  if (v)
    conn->m_ike_lifetime = clampLifetime(*v, 28000);
  else
    TLOG(kLogError, "ike life time is not set. Using default values");
  TLOG(kLogDebug, "IKE life time in sec = %d", conn->m_ike_lifetime);
}

void set_ipsec_life_time(VpnConnection *conn, const ConfigDict *config) {
  conn->m_ipsec_lifetime = 7200;
  conn->m_ipsec_lifetime_max = kLifetimeMax;
  auto v = config ? configNumber(*config, "IPSecLifeTime") : std::nullopt;
  if (v)
    conn->m_ipsec_lifetime = clampLifetime(*v, 7200);
  else
    TLOG(kLogError, "ipsec life time is not set. Using default values");
  TLOG(kLogDebug, "IPSec life time in sec= %d", conn->m_ipsec_lifetime);
}

void setup_dpd_values(VpnConnection *conn, const ConfigDict *config) {
  TLOG(kLogInfo, "Setting up DPD values");
  conn->m_ping_retry_limit = kDpdRetryDefault;
  conn->m_dpd_interval = kDpdDefault;
  TLOG(kLogInfo, "DPD Check interval default value = %d", conn->m_dpd_interval);
  TLOG(kLogInfo, "DPD ping retry count defaul value = %d", conn->m_ping_retry_limit);
  if (!config) {
    TLOG(kLogError, "NULL vendor data provided. Taking default DPD values");
    return;
  }
  if (auto v = configNumber(*config, "DPDCheckTimerInterval")) {
    if (*v < kDpdMin || *v > kDpdMax) {
      TLOG(kLogError, "DPD Check interval %lld out of range %d-%d. Using default", static_cast<long long>(*v),
           kDpdMin, kDpdMax);
    } else {
      conn->m_dpd_interval = int32_t(*v);
    }
    TLOG(3, "DPD Check interval = %d", conn->m_dpd_interval);
  }
  if (auto v = configNumber(*config, "DPDPingRetryCount")) {
    if (*v < kDpdRetryMin || *v > kDpdRetryMax) {
      TLOG(kLogError, "DPDPingRetryCount %lld out of range %d-%d. Using default %d", static_cast<long long>(*v),
           kDpdRetryMin, kDpdRetryMax, kDpdRetryDefault);
      conn->m_ping_retry_limit = kDpdRetryDefault;
    } else {
      conn->m_ping_retry_limit = uint16_t(*v);
    }
    TLOG(3, "DPD ping retry count = %d", conn->m_ping_retry_limit);
  }
}

bool zarvoPacketTunnelConnect(const ConfigDict &config) {
  VpnConnection *conn = g_vpnconnection;
  if (!conn) {
    TLOG(kLogError, "zarvoPacketTunnelConnect without a connection record");
    return true;
  }
  long pending = kErrInvalidConfiguration;
  auto fail = [&pending]() {
    setDisconnectStatus(pending, nullptr);
    return true;
  };

  TLOG(kLogInfo, "== VPNTunnelConnect ==");
  TLOG(kLogInfo, "Vendor Data - %s", kova::tunnel::describeConfig(config).c_str());

  conn->m_log_level = 5;
  if (auto v = configNumber(config, "LogLevel"))
    conn->m_log_level = int32_t(*v);
  TLOG(conn->m_log_level, "Log Level - %d", conn->m_log_level);
  set_log_level(conn->m_log_level);
  set_log_component(0);

  if (auto v = configNumber(config, "enablekovacclog")) {
    m_bEnableCCLog = int32_t(*v);
    TLOG(kLogDebug, "Set Kova CC Logging Status- %d", m_bEnableCCLog);
  } else {
    TLOG(kLogDebug, "Set Kova CC Logging Status- %d", m_bEnableCCLog);
    m_bEnableCCLog = 0;
  }

  // Step 4: server and method.
  auto server = configText(config, "serverAddress");
  auto method = configText(config, "AuthenticationMethod");
  auto proxies = config.find("Proxies");
  if (proxies != config.end() && proxies->second.dict())
    conn->m_proxies = *proxies->second.dict();
  if (!server || !method) {
    TLOG(kLogError, "Invalid Parameters cannot create VPN Connection, please delete the profile and download again");
    return fail();
  }
  if (server->find('\0') != std::string::npos) {
    // Cut at the zero it would name another host than the one configured.
    TLOG(kLogError, "serverAddress holds an embedded zero byte: refused");
    return fail();
  }
  conn->m_server = server;
  TLOG(kLogDebug, "Remote server - %s", server->c_str());

  // Step 5: gateway address.
  char addrBuf[64] = {0};
  if (PacketTunnelBridge::sharedInstance().validateIpAddress(*server)) {
    TLOG(kLogDebug, "Numeric Ip");
    GetVskAddrFromStringWithOutDNSRes(&conn->m_gateway_addr, server->c_str());
  } else {
    TLOG(kLogDebug, "resloving for domain address");
    bool failed = false;
    if (server->empty()) {
      TLOG(kLogError, "Invalid destinationAddress");
      failed = true;
    } else {
      GetVskAddrFromString(&conn->m_gateway_addr, server->c_str());
      if (conn->m_gateway_addr.family == 0) {
        TLOG(kLogError, "ikeGetHostAddr is Invalid");
        failed = true;
      }
    }
    if (failed) {
      TLOG(kLogError, "Remote Server address can not be resolved, please check DNS Settings");
      pending = kErrURLResolutionFailed;
      return fail();
    }
  }
  TLOG(kLogDebug, "m_gateway_addr is %s", GetIpAddrStringFromVsk(&conn->m_gateway_addr, addrBuf, sizeof addrBuf) ? addrBuf : "");

  // Step 6.
  conn->m_suiteb = uint8_t(configDecimal(config, "enablesuiteb", 0));
  conn->m_save_password = int32_t(configDecimal(config, "isSavePasswordEnabled", 0));
  if (auto v = configNumber(config, "enablefips"))
    conn->m_fips = uint8_t(*v);
  else
    TLOG(kLogDebug, "FIPS flag not enabled");

  // Step 7: authentication method.
  TLOG(kLogDebug, "Auth Method = %s", method->c_str());
  if (equalsNoCase(*method, "Password")) {
    auto psk3des = configText(config, "psk_encrypted");
    std::optional<std::string> protectedPsk;
    if (psk3des) {
      TLOG(kLogDebug, "psk_encrypted");
      protectedPsk = psk3des;
    } else if (auto pskAes = configText(config, "ak_psk_encrypted")) {
      TLOG(kLogDebug, "ak_psk_encrypted");
      protectedPsk = pskAes;
    }
    TLOG(kLogDebug, "PSK = %s", "****");
    if (protectedPsk) {
      char *clear = psk3des ? zarvoDecryptBuffer(protectedPsk->c_str()) : zarvoAESDecryptBuffer(protectedPsk->c_str());
      kova::secrets::wipeString(*protectedPsk);
      if (!clear) {
        // The protected text is never a usable key: the start fails instead.
        TLOG(kLogError, "Descrypted PSK is NULL");
        return fail();
      }
      conn->m_psk = std::string(clear);
      OPENSSL_cleanse(clear, std::strlen(clear));
      std::free(clear);
    }
  } else if (equalsNoCase(*method, "Certificate")) {
    TLOG(kLogDebug, "Reading CertificateRef from connection data");
    auto it = config.find("certificateRef");
    if (it == config.end() || !it->second.bytes() || it->second.bytes()->empty()) {
      TLOG(kLogDebug, "Invalid Certificate Reference in the profile");
      return fail();
    }
    conn->m_cert_ref = *it->second.bytes();
  } else {
    TLOG(kLogError, "Invalid Auth Method");
    return fail();
  }

  // Step 8-10.
  int64_t ikeVersion = 0;
  bool hasVersion = false;
  if (!readWhole(config, "ikeversion", 0, ikeVersion, &hasVersion))
    return fail();
  if (ikeVersion < 0 || ikeVersion > 2 || (hasVersion && ikeVersion == 0)) {
    TLOG(kLogError, "ikeversion %lld out of range 1-2: refused", static_cast<long long>(ikeVersion));
    return fail();
  }
  conn->m_ike_version = int32_t(ikeVersion);
  TLOG(kLogDebug, "IKEVersion = %d", conn->m_ike_version);
  conn->m_ike_auth = int32_t(configDecimal(config, "IKEAuthentication", 0));
  TLOG(kLogDebug, "IKE Authentication = %d", conn->m_ike_auth);
  set_ike_life_time(conn, &config);
  set_ipsec_life_time(conn, &config);
  setup_dpd_values(conn, &config);
  if (auto v = configNumber(config, "ishex_psk")) {
    conn->m_hex_psk = int32_t(*v);
    TLOG(kLogDebug, "Hex based psk is enabled. Value = %d", conn->m_hex_psk);
  } else {
    TLOG(kLogDebug, "Hex based psk is disabled");
    conn->m_hex_psk = 0;
  }
  // 1 preshared key, 2 certificate, 13, 25 and 26 the EAP methods (TLS, GTC, MSCHAPv2).
  int64_t authType = 0;
  if (!readWhole(config, "authentication", 0, authType))
    return fail();
  if (!oneOf(authType, {0, 1, 2, 13, 25, 26})) {
    TLOG(kLogError, "authentication %lld is no known authentication type: refused", static_cast<long long>(authType));
    PacketTunnelBridge::sharedInstance().setDisconnectDetail(
        "The VPN profile asks for authentication type " + std::to_string(authType) +
        ", which this client does not support (it supports the preshared key, certificates, EAP-TLS, EAP-GTC and "
        "EAP-MSCHAPv2).");
    return fail();
  }
  conn->m_auth_type = int32_t(authType);

  // Step 11: XAuth credentials.
  conn->m_xauth_user.reset();
  conn->m_user_text.reset();
  if (conn->m_xauth_password)
    kova::secrets::wipeString(*conn->m_xauth_password);
  if (conn->m_password_text)
    kova::secrets::wipeString(*conn->m_password_text);
  conn->m_xauth_password.reset();
  conn->m_password_text.reset();
  if (auto user = configText(config, "xauthusername")) {
    conn->m_xauth_user = *user;
    conn->m_user_text = *user;
  }
  if (auto protectedPassword = configText(config, "xauthpassword")) {
    auto clear = PacketTunnelBridge::sharedInstance().aesDecryptedString(*protectedPassword);
    TLOG(kLogInfo, "Got Password from store ****");
    if (!clear) {
      pending = kErrIKEXAUTHFailed;
      TLOG(kLogError, "Password is null from store");
      return fail();
    }
    conn->m_xauth_password = *clear;
    conn->m_password_text = *clear;
    kova::secrets::wipeString(*clear);
  }
  if (conn->m_xauth_user) {
    TLOG(kLogDebug, "User Name = ");
    TLOG(kLogDebug, "%s", conn->m_xauth_user->c_str());
  }

  // Step 13.
  conn->m_ocsp = int32_t(configDecimal(config, "enableocsp", 0));
  conn->m_ocsp_fallback = int32_t(configDecimal(config, "ocsp_fallback", 0));
  int64_t tos = configDecimal(config, "tos_dscp", 0);
  if (tos < 0 || tos > 255) {
    TLOG(kLogError, "tos_dscp %lld out of range 0-255. Copying the inner packet's", static_cast<long long>(tos));
    tos = 0;
  }
  conn->m_tos = int32_t(tos);
  int64_t mtu = configDecimal(config, "kova_mtu", kMtuDefault);
  if (mtu < kMtuMin || mtu > kMtuMax) {
    TLOG(kLogError, "kova_mtu %lld out of range %d-%d. Using %d", static_cast<long long>(mtu), kMtuMin, kMtuMax,
         kMtuDefault);
    mtu = kMtuDefault;
  }
  conn->m_mtu = int32_t(mtu);
  conn->m_client_netmask = configText(config, "client_netmask").value_or("");

  // Step 14: split networks.
  conn->m_split_count = 0;
  conn->m_split_addrs.clear();
  conn->m_split_masks.clear();
  int64_t splitCount = 0;
  if (!readWhole(config, "protectedtunnels", 0, splitCount))
    return fail();  // a list or a flag would silently give a full tunnel
  if (splitCount > 1024 || splitCount < 0) {
    // A negative count would silently give a full tunnel.
    TLOG(kLogError, "protectedtunnels %lld out of range 0-1024: refused", static_cast<long long>(splitCount));
    return fail();
  }
  conn->m_split_count = int32_t(splitCount);
  for (int i = 1; i <= conn->m_split_count; ++i) {
    std::string ka = numbered("tunneladdr", i), km = numbered("tunnelmask", i);
    TLOG(kLogDebug, " Split tunnel with Keys:");
    TLOG(kLogDebug, "%s", ka.c_str());
    TLOG(kLogDebug, "%s", km.c_str());
    auto a = configText(config, ka), m = configText(config, km);
    // An entry the tunnel cannot route would leave the network it names outside the tunnel
    // while the connection looks whole.
    if (!a || !kova::netext::isIPv4Text(*a)) {
      TLOG(kLogError, "%s \"%s\" is no IPv4 address: refused", ka.c_str(), a ? a->c_str() : "");
      return fail();
    }
    if (!m || kova::netext::maskToPrefixLength(*m) < 0) {
      TLOG(kLogError, "%s \"%s\" is no contiguous IPv4 mask: refused", km.c_str(), m ? m->c_str() : "");
      return fail();
    }
    TLOG(kLogDebug, " Split tunnel with address:");
    TLOG(kLogDebug, "%s", a->c_str());
    TLOG(kLogDebug, "%s", m->c_str());
    conn->m_split_addrs.push_back(*a);
    conn->m_split_masks.push_back(*m);
  }

  // Step 15.
  // Only what the IKE engines offer: 0 is their default. Anything else would fail the
  // negotiation later with a generic IKE error instead of naming the key.
  int64_t p1Hash = 0, p1Encryption = 0;
  if (!readWhole(config, "KovaHashAlgorithm", 0, p1Hash) || !readWhole(config, "KovaEncryptionAlgorithm", 0, p1Encryption))
    return fail();
  const bool hashKnown = conn->m_ike_version == 1   ? oneOf(p1Hash, {0, 1, 2, 4, 5, 6})
                         : conn->m_ike_version == 2 ? oneOf(p1Hash, {0, 1, 2, 5, 7, 12, 13, 14})
                                                    : oneOf(p1Hash, {0, 1, 2, 4, 5, 6, 7, 12, 13, 14});
  if (!hashKnown) {
    TLOG(kLogError, "KovaHashAlgorithm %lld is no known hash for IKEv%d: refused", static_cast<long long>(p1Hash),
         conn->m_ike_version);
    return fail();
  }
  if (!oneOf(p1Encryption, {0, 5, 7, 16, 24, 32})) {
    TLOG(kLogError, "KovaEncryptionAlgorithm %lld is no known encryption: refused", static_cast<long long>(p1Encryption));
    return fail();
  }
  conn->m_p1_hash = int32_t(p1Hash);
  conn->m_p1_encryption = int32_t(p1Encryption);
  conn->m_p1_dh_group = int32_t(configDecimal(config, "KovaDHGroupType", 0));
  conn->m_pfs = 0;
  conn->m_pfs = int32_t(configDecimal(config, "enablepfs", 0));

  // Step 16: inner address of the gateway.
  conn->m_internal_addr = configText(config, "internaladdr");
  TLOG(kLogDebug, "Internal Address = %s", orEmpty(conn->m_internal_addr));
  if (!conn->m_internal_addr || !isv4Address(conn->m_internal_addr->c_str())) {
    TLOG(kLogError, "Internal Address is not V4 address- %s", orEmpty(conn->m_internal_addr));
    return fail();
  }

  // Step 17.
  conn->m_dns_suffix = configText(config, "dnssuffix");
  TLOG(kLogDebug, "DNS Suffix Address = %s", orEmpty(conn->m_dns_suffix));
  conn->m_auth_profile = configText(config, "authprofile");
  if (conn->m_auth_profile)
    TLOG(kLogDebug, "Current Auth Profile = %s", conn->m_auth_profile->c_str());
  else
    TLOG(kLogError, "Auth Profile not found in vendor dictionary");

  // Step 18: phase-2 transforms.
  conn->m_transforms = 0;
  int64_t transforms = 0;
  bool hasTransforms = false;
  if (!readWhole(config, "transforms", 0, transforms, &hasTransforms))
    return fail();
  if (transforms < 0 || transforms > INT32_MAX) {
    // A bit mask: -1 would offer every transform there is.
    TLOG(kLogError, "transforms %lld is no transform mask: refused", static_cast<long long>(transforms));
    return fail();
  }
  if (hasTransforms) {
    conn->m_transforms = int32_t(transforms);
    TLOG(kLogDebug, "m_transforms %d", conn->m_transforms);
  } else {
    TLOG(kLogError, "m_transforms key not found");
  }
  int64_t numTransforms = configDecimal(config, "numTransforms", 0);
  if (numTransforms > 64) {
    TLOG(kLogError, "numTransforms %lld is too large", static_cast<long long>(numTransforms));
    return fail();
  }
  conn->m_num_transforms = int32_t(numTransforms < 0 ? 0 : numTransforms);
  conn->m_transform_hashes.clear();
  conn->m_transform_encryptions.clear();
  for (int i = 1; i <= conn->m_num_transforms; ++i) {
    std::string kh = numbered("transformHash", i), ke = numbered("transformEncryption", i);
    TLOG(kLogDebug, " Transform set With Keys:");
    TLOG(kLogDebug, " Transform set With Keys hash: %s", kh.c_str());
    TLOG(kLogDebug, " Transform set With Keys encryption: %s", ke.c_str());
    auto h = configText(config, kh), e = configText(config, ke);
    if (h && e) {
      TLOG(kLogDebug, " Transform set with Values:");
      TLOG(kLogDebug, " Transform set with Values hash: %s", h->c_str());
      TLOG(kLogDebug, " Transform set with Values encryption: %s", e->c_str());
      conn->m_transform_hashes.push_back(*h);
      conn->m_transform_encryptions.push_back(*e);
    }
  }

  // Step 19: block traffic selectors.
  arrayBlockTrafficSelectors.clear();
  if (config.count("NumberOfBlockSelectors")) {
    int64_t n = configDecimal(config, "NumberOfBlockSelectors", 0);
    TLOG(kLogDebug, "Number of Block Selectors %d", int(n));
    if (n < 1) {
      TLOG(kLogDebug, "No Block Traffic Selectors");
    } else {
      if (n > 1024)
        n = 1024;
      for (int i = 1; i <= n; ++i) {
        std::string ka = numbered("blockSelectorAddress", i), km = numbered("blockSelectorMask", i);
        TLOG(kLogDebug, "Block Traffic Selectors with Keys - %s %s", ka.c_str(), km.c_str());
        auto a = configText(config, ka), m = configText(config, km);
        if (a && m) {
          TLOG(kLogDebug, "Block traffic selectors with Address and Mask: %s, %s", a->c_str(), m->c_str());
          if (isv4Address(a->c_str()))
            arrayBlockTrafficSelectors.push_back({{kBlockSelectorAddressKey, *a}, {kBlockSelectorMaskKey, *m}});
          else
            TLOG(kLogError, "Ignoring Block traffic selectors with IPv6 Address and Mask");
        }
      }
    }
  } else {
    TLOG(kLogDebug, "Zero number of block selectors");
  }

  // Step 20: post-quantum preshared key; the value is never logged.
  conn->m_ppk_id = configText(config, "PPK_ID");
  if (conn->m_ppk_id)
    TLOG(kLogDebug, "ppkId = %s", conn->m_ppk_id->c_str());
  else
    TLOG(kLogError, "ppkId not found in vendor dictionary");
  conn->m_ppkValue = configText(config, "PPK_VAL");
  if (conn->m_ppkValue)
    TLOG(kLogDebug, "ppkValue found in the vendor dictionary");
  else
    TLOG(kLogError, "m_ppkValue not found in vendor dictionary");

  // Step 21: server-certificate name filters.
  arrayRDNSValues.clear();
  if (config.count("NumberOfRDNS")) {
    int64_t n = configDecimal(config, "NumberOfRDNS", 0);
    TLOG(kLogDebug, "Number of RDNS Values %d", int(n));
    if (n < 1) {
      TLOG(kLogDebug, "No RDN Values");
    } else {
      if (n > 1024)
        n = 1024;
      for (int i = 1; i <= n; ++i) {
        std::string kcn = numbered("rdn_cn", i), ko = numbered("rdn_o", i), kou = numbered("rdn_ou", i),
                    kc = numbered("rdn_c", i);
        TLOG(kLogDebug, "RDN DICT with Keys - %s, %s, %s, %s", kcn.c_str(), ko.c_str(), kou.c_str(), kc.c_str());
        auto cn = configText(config, kcn), o = configText(config, ko), ou = configText(config, kou),
             c = configText(config, kc);
        if (cn && o)
          TLOG(kLogDebug, "Common Name,organization,organizationUnit,country Values: %s, %s, %s, %s", cn->c_str(),
               o->c_str(), orEmpty(ou), orEmpty(c));
        std::map<std::string, std::string> entry;
        if (cn)
          entry["rdn_cn"] = *cn;
        if (o)
          entry["rdn_o"] = *o;
        if (ou)
          entry["rdn_ou"] = *ou;
        if (c)
          entry["rdn_c"] = *c;
        arrayRDNSValues.push_back(std::move(entry));
      }
    }
  } else {
    TLOG(kLogDebug, "Zero number of RDN Values");
  }

  // Step 22.
  const TunnelSuite &suite = g_tunnelSuite[conn->m_transport ? 1 : 0];
  if (suite.m_connect)
    suite.m_connect(conn);
  return true;
}
