// The tunnel engine's one connection record, its per-connection transport state, the
// transport table and the engine entry functions the provider calls.
//
// Threading: the record belongs to the provider's event loop. Every entry function below and
// every socket, timer and watcher callback of the engine runs on that loop; other threads
// post to it (kova::platform::mainLoop().post) and never touch the record themselves.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/ipsec/vsk_ipaddr.h"
#include "platform/core/event_loop.h"
#include "support/vendordata/provider_messages.h"
#include "tunnel/engine/provider_config.h"

struct VpnConnection;

// Engine's XAuth continuation, parked while the application asks the user:
// (context, user text, password text, then three unused arguments passed as null).
using XauthReplyFn = int32_t (*)(void *ctx, const char *user, const char *password,
                                 const char *passcode, const char *nextPin, const char *answer);
// Releases a parked context that will never be answered (the record goes, or a newer request
// takes its place).
using XauthDropFn = void (*)(void *ctx);

// Per-connection transport state; created zero-filled by the connect operation and freed by
// the close operation.
struct ConnectionData {
  uint32_t m_child_spi_r = 0;  // SPI the gateway chose for the installed child SA
  uint32_t m_child_spi_i = 0;  // SPI we chose
  kova::platform::TimerId m_idle_timer = 0;  // 3-second IKE idle tick
  kova::platform::TimerId m_dpd_timer = 0;   // liveness timer
  int m_ike_fd = -1;                          // IKE/ESP UDP endpoint: descriptor ...
  uint16_t m_ike_port = 0;                    // ... and local port
  kova::platform::WatchId m_ike_socket = 0;   // loop watch over m_ike_fd
  void *m_read_stream = nullptr;              // TCP 443 transport streams (owned by it)
  void *m_write_stream = nullptr;
  uint8_t m_fallback_allowed = 0;             // TCP 443 fallback may still start
  std::vector<uint8_t> m_send_cache;          // accepted for the TCP stream, not yet written
  std::vector<uint8_t> m_recv_cache;          // partial record received on the TCP stream
  void *m_auth_reply = nullptr;               // kit authentication continuation
  void *m_auth_reply_ctx = nullptr;
  uint8_t m_controller_check = 0;             // liveness checking by ping is on
  void *m_private_key = nullptr;              // private key of the client identity
  int32_t m_sign_len = 0;
  std::optional<std::string> m_tls_identity;  // EAP-TLS identity
  uint8_t m_key_kind = 0;
};

// One row of the transport table: identifier bytes, then the ten operations.
struct TunnelSuite {
  uint8_t m_proto;      // 1 in both rows
  uint8_t m_transport;  // 1 UDP, 2 TCP 443
  int32_t (*m_init)(VpnConnection *);
  void (*m_cleanup)(VpnConnection *);
  void (*m_connect)(VpnConnection *);
  void (*m_close)(VpnConnection *);
  void (*m_authhdlr)(VpnConnection *, const char *user, void *value);
  void (*m_bannerhdlr)(VpnConnection *);
  void (*m_envhdlr)(VpnConnection *);
  void (*m_exithdlr)(VpnConnection *);
  void (*m_apply)(VpnConnection *, uint8_t *packet, int32_t count);
  void (*m_permit)(VpnConnection *, uint8_t *buffer, int32_t length);
};
enum : uint8_t { kTunnelKindUdp = 1, kTunnelKindTcp443 = 2 };
enum : uint8_t { kTransportUdp = 0, kTransportTcp443 = 1 };

// Row 0 UDP, row 1 TCP 443; indexed by VpnConnection::m_transport. The identifier bytes are the
// engine's; the operations (IKE glue, data path, inbound path) are written by the provider's
// assembly before the first start. A start without them fails as bad configuration.
extern TunnelSuite g_tunnelSuite[2];
// Opened before and closed after each TUN read burst when set (the provider's assembly installs
// the data path's): the UDP transport then queues its datagrams and sends them together when the
// burst closes.
extern void (*g_tunBatchHook)(VpnConnection *conn, bool open);

// The connection record. Owned texts are std::optional (none = not set); secret texts are
// wiped when the record is torn down.
struct VpnConnection {
  vsk_ipaddr m_local_addr{};
  vsk_ipaddr m_prev_local_addr{};
  vsk_ipaddr m_gateway_addr{};
  std::optional<std::string> m_server;
  std::optional<std::string> m_xauth_user;
  std::optional<std::string> m_xauth_password;  // clear text after decryption
  std::optional<std::string> m_user_text;       // mirrors m_xauth_user
  std::optional<std::string> m_password_text;   // mirrors m_xauth_password
  std::optional<std::vector<uint8_t>> m_cert_ref;  // DER bytes of the client certificate
  std::optional<std::string> m_psk;             // decrypted preshared key
  std::optional<std::string> m_internal_addr;
  std::vector<std::string> m_split_addrs;
  std::vector<std::string> m_split_masks;
  int32_t m_ike_version = 0;
  int32_t m_auth_type = 0;
  int32_t m_split_count = 0;
  uint8_t m_suiteb = 0;
  std::optional<kova::tunnel::ConfigDict> m_proxies;
  int32_t m_log_level = 5;
  int32_t m_hex_psk = 0;
  std::optional<std::string> m_dns_suffix;
  int32_t m_p1_encryption = 0;
  int32_t m_p1_hash = 0;
  int32_t m_p1_dh_group = 0;
  int32_t m_pfs = 0;
  std::optional<std::string> m_auth_profile;
  int32_t m_ike_lifetime = 0;
  int32_t m_ike_lifetime_max = 0;
  int32_t m_ipsec_lifetime = 0;
  int32_t m_ipsec_lifetime_max = 0;
  int32_t m_num_transforms = 0;
  std::vector<std::string> m_transform_hashes;
  std::vector<std::string> m_transform_encryptions;
  int32_t m_ike_auth = 0;
  vsk_ipaddr m_prev_assigned_ip{};
  vsk_ipaddr m_assigned_ip{};
  vsk_ipaddr m_assigned_mask{};
  int32_t m_dns_cnt = 0;
  vsk_ipaddr m_dns_servers[2]{};
  int32_t m_wins_cnt = 0;
  uint32_t m_wins_servers[2]{};
  uint8_t m_transport = kTransportUdp;
  kova::platform::WatchId m_tun_socket = 0;  // loop watch over the utun descriptor
  ConnectionData *m_conn_data = nullptr;
  uint64_t m_packets_sent = 0;
  uint64_t m_packets_received = 0;
  double m_last_rx_time = 0;
  int32_t m_ping_retries = 0;
  uint16_t m_ping_retry_limit = 7;
  int32_t m_dpd_interval = 60;
  void *m_reachability = nullptr;
  int32_t m_save_password = 0;
  uint8_t m_fips = 0;
  XauthReplyFn m_xauth_reply = nullptr;
  void *m_xauth_reply_ctx = nullptr;
  XauthDropFn m_xauth_drop = nullptr;
  std::optional<std::string> m_destination;  // server name used to choose the local address
  int32_t m_ocsp = 0;
  int32_t m_ocsp_fallback = 0;
  int32_t m_transforms = 0;
  std::optional<std::string> m_ppk_id;
  std::optional<std::string> m_ppkValue;
  int32_t m_mtu = 1200;
  int32_t m_tos = 0;
  std::string m_client_netmask;
};

// The one connection; null when none exists.
extern VpnConnection *g_vpnconnection;

// Globals of the engine entry.
// The utun descriptor, -1 when none. It is a Linux TUN device: read and write it only with
// kova::netext::utunRead / utunWrite (platform/netext/utun.h), which add and strip the 4-byte
// family header the engine's packets carry.
extern int g_tunsocket;
// The utun descriptor carries a virtio-net header (pass it to utunRead / utunWrite).
extern bool g_tunVnetHdr;
// Started (true) once the tunnel is up and stopped (false) before it goes, when set (the
// provider's assembly installs the data path's): the UDP transport's packets then move on
// worker threads instead of this loop.
extern void (*g_packetWorkersHook)(VpnConnection *conn, bool start);
extern const char *g_currentPluginVersion;
extern bool m_bReauthProgress;            // a reauthentication is running
extern int32_t m_bEnableCCLog;            // connection-log trace switch

// Lists read from the configuration for the policy and certificate checks.
// Entries of arrayBlockTrafficSelectors: the configuration reader writes, the policy installer reads.
inline constexpr const char *kBlockSelectorAddressKey = "blockSelectorAddress";
inline constexpr const char *kBlockSelectorMaskKey = "blockSelectorMask";
extern std::vector<std::map<std::string, std::string>> arrayBlockTrafficSelectors;
extern std::vector<std::map<std::string, std::string>> arrayRDNSValues;

// ---- Engine entry (called by the provider on its event loop) ----
void initializePluginLogger();
bool initializeNEData(const kova::tunnel::ConfigDict &config);
// Reads the configuration and starts the connection: 0, or the status of the refused value
// (published, its key named in the log; -14967 for a bad setting).
int32_t zarvoPacketTunnelConnect(const kova::tunnel::ConfigDict &config);
// The configuration reader alone: 0 when every field was applied to `conn`.
int32_t readProviderConfiguration(VpnConnection &conn, const kova::tunnel::ConfigDict &config);
void finishedNEPacketTunnelConnection();
// Password in the protected hex form; user and password may be absent.
void feedXAuthValues(const std::optional<std::string> &user, const std::optional<std::string> &password);
// The 1032-byte status record of a request type; none for types without a record.
std::optional<std::vector<uint8_t>> getQVVPNIPCInfo(int64_t type);
void disconnectNetworkExtension();
void Plugin_VPNTunnelDispose();
void setDisconnectStatus(long status, const char *reason);
// The same, with the words that go with the code to the application (logged here as well).
void setDisconnectStatusWithDetail(long status, const std::string &detail);
void sendDiagnosticLog(int value);
void setLastLogon(const char *text);
bool setup_tun_sock_interface(VpnConnection *conn);
void tun_fd_handler(VpnConnection *conn);
void Show_Banner(const char *message);
bool isv4Address(const char *text);

// Status record layout: one definition with the application (support/vendordata).
using kova::vendordata::kQVVPNIPCCmdSize;
using kova::vendordata::kZarvoVPNPacketStats;
using kova::vendordata::kZarvoVPNSessionInfo;
using kova::vendordata::kZarvoVPNTunnelType;

// Outbound packet buffer of tun_fd_handler. A read takes at most kTunReadLimit bytes (the
// 4-byte family header and a packet of up to 1500 bytes, the largest tunnel MTU allowed), so
// m_apply always finds kTunBufferSize - 4 bytes of room behind its packet pointer for the
// encapsulation it adds in place. m_apply's count is the packet length WITHOUT the header.
constexpr size_t kTunMaxPacket = 1500;
constexpr size_t kTunReadLimit = 4 + kTunMaxPacket;
constexpr size_t kTunBufferSize = 2048;
constexpr int kTunPacketsPerWakeup = 32;
