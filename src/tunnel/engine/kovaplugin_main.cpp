// Engine entry: creates and tears down the connection record, carries outbound packets from
// the utun descriptor to the current transport, feeds the application's credentials and
// status requests in, and publishes the final status.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/core/event_loop.h"
#include "platform/core/shared_defaults.h"
#include "platform/core/status_mailbox.h"
#include "platform/netext/utun.h"
#include "support/log/logger.h"
#include "support/secrets/key_material.h"
#include "tunnel/address/qvip_address.h"
#include "tunnel/engine/engine_internal.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/engine/vpn_connection.h"
#include "tunnel/errors/vpn_errors.h"

using kova::tunnel::ConfigDict;

#define TLOG(level, ...) QVLOG((level), kLogModuleTunnel, __VA_ARGS__)

using kova::tunnel::engine_internal::wipe;
using kova::tunnel::engine_internal::writeMailbox;

namespace {

void freeRecord(VpnConnection *conn) {
  // A prompt still open when the tunnel ends (a stop, the manager gone, an unusable answer)
  // leaves the engine's request parked: it goes with the record.
  if (conn->m_xauth_reply_ctx && conn->m_xauth_drop)
    conn->m_xauth_drop(conn->m_xauth_reply_ctx);
  conn->m_xauth_reply = nullptr;
  conn->m_xauth_reply_ctx = nullptr;
  wipe(conn->m_xauth_password);
  wipe(conn->m_password_text);
  wipe(conn->m_psk);
  wipe(conn->m_ppkValue);
  if (conn->m_cert_ref)
    std::fill(conn->m_cert_ref->begin(), conn->m_cert_ref->end(), 0);
  delete conn;
}

} // namespace

void initializePluginLogger() {
  set_log_component(0);
  TLOG(kLogInfo, "InitializeLogger: MacKovaPlugin");
}

bool setup_tun_sock_interface(VpnConnection *conn) {
  if (!conn || g_tunsocket < 0)
    return false;
  TLOG(kLogDebug, "Create sockfd");
  auto id = kova::platform::mainLoop().watchFd(g_tunsocket, kova::platform::FdEvent::Readable,
                                               [](int, kova::platform::FdEvent) {
                                                 // The record may be gone by the time the loop calls.
                                                 tun_fd_handler(g_vpnconnection);
                                               });
  if (id == 0)
    return false;
  conn->m_tun_socket = id;
  TLOG(kLogDebug, " Add sockfd to runloop\n");
  return true;
}

namespace {

// Reads up to kTunPacketsPerWakeup packets and hands each to the transport.
void readTunBurst(VpnConnection *conn) {
  // Room behind the packet for the encapsulation the transport adds in place.
  static uint8_t buffer[kTunBufferSize];
  // A few packets per wake-up; the watch fires again while more are queued.
  for (int i = 0; i < kTunPacketsPerWakeup; ++i) {
    if (!conn || conn != g_vpnconnection)
      return;
    ssize_t n = kova::netext::utunRead(g_tunsocket, buffer, kTunReadLimit, g_tunVnetHdr);
    if (n <= static_cast<ssize_t>(kova::netext::kUtunHeaderSize)) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
      TLOG(kLogError, "UDP Recv failed on IPC Socket\n");
      return;
    }
    const TunnelSuite &suite = g_tunnelSuite[conn->m_transport ? 1 : 0];
    if (suite.m_apply)
      suite.m_apply(conn, buffer + kova::netext::kUtunHeaderSize,
                    int32_t(n - ssize_t(kova::netext::kUtunHeaderSize)));
  }
}

} // namespace

void tun_fd_handler(VpnConnection *conn) {
  if (!conn || conn != g_vpnconnection)
    return;
  auto *hook = g_tunBatchHook;
  if (hook)
    hook(conn, true);
  readTunBurst(conn);
  // Closed even when the record went away during the burst: the hook checks it before sending.
  if (hook)
    hook(conn, false);
}

bool initializeNEData(const ConfigDict &config) {
  TLOG(kLogInfo, "================================================");
  TLOG(kLogInfo, "************** Mac Kova VPN Plugin **************");
  TLOG(kLogInfo, "================================================");
  g_currentPluginVersion = "1.0.0";
  TLOG(kLogDebug, "Plugin Version - %s", g_currentPluginVersion);

  if (g_vpnconnection) {
    TLOG(kLogError, "Connection record already exists");
    return false;
  }

  // Descriptor 0 is standard input, never a tunnel: a missing or bad descriptor fails the start.
  auto fd = kova::tunnel::configNumber(config, "TUNInterfaceFD");
  g_tunsocket = (fd && *fd > 0 && *fd < 65536) ? int(*fd) : -1;
  TLOG(kLogInfo, "Tunnel Socket - %d", g_tunsocket);
  g_tunVnetHdr = g_tunsocket >= 0 && kova::netext::tunHasVnetHeader(g_tunsocket);
  if (g_tunsocket < 0) {
    TLOG(kLogError, "No tunnel descriptor in the configuration");
    setDisconnectStatus(kErrInvalidConfiguration, nullptr);
    return false;
  }

  // The transport operations come from the provider's assembly; without them nothing can run.
  if (!g_tunnelSuite[0].m_init || !g_tunnelSuite[0].m_connect || !g_tunnelSuite[0].m_close) {
    TLOG(kLogError, "Transport operations are not installed; start refused (%d)", kErrInvalidConfiguration);
    setDisconnectStatus(kErrInvalidConfiguration, nullptr);
    return false;
  }

  auto *conn = new (std::nothrow) VpnConnection();
  if (!conn) {
    TLOG(1, "System running low on memory, reboot");
    setDisconnectStatus(kErrMemory, nullptr);
    return false;
  }
  g_vpnconnection = conn;

  if (!setup_tun_sock_interface(conn)) {
    TLOG(1, "Failed to create run socket reason - %d", errno);
    freeRecord(conn);
    g_vpnconnection = nullptr;
    setDisconnectStatus(kErrInvalidConfiguration, nullptr);
    return false;
  }

  conn->m_transport = kTransportUdp;
  conn->m_log_level = 5;
  conn->m_destination = kova::tunnel::configText(config, "serverAddress");

  int32_t rc = g_tunnelSuite[0].m_init(conn);
  if (rc < 0) {
    TLOG(1, "Protocol initialization failed");
    kova::platform::mainLoop().unwatchFd(conn->m_tun_socket);
    conn->m_tun_socket = 0;
    g_tunnelSuite[0].m_close(conn);
    freeRecord(conn);
    g_vpnconnection = nullptr;
    setDisconnectStatus(rc, nullptr);
    return false;
  }
  return true;
}

void finishedNEPacketTunnelConnection() {
  TLOG(kLogDebug, "finishedNEPacketTunnelConnection");
  VpnConnection *conn = g_vpnconnection;
  if (!conn)
    return;
  TLOG(kLogDebug, "Start m_envhdlr");
  const TunnelSuite &suite = g_tunnelSuite[conn->m_transport ? 1 : 0];
  if (suite.m_envhdlr)
    suite.m_envhdlr(conn);
  // The handler may have ended the connection.
  if (g_packetWorkersHook && g_vpnconnection == conn && conn->m_transport == kTransportUdp)
    g_packetWorkersHook(conn, true);
}

void Plugin_VPNTunnelDispose() {
  TLOG(kLogInfo, "Start VPNTunnelDispose");
  VpnConnection *conn = g_vpnconnection;
  if (conn) {
    // The packet workers end before anything they use goes.
    if (g_packetWorkersHook)
      g_packetWorkersHook(conn, false);
    const TunnelSuite &suite = g_tunnelSuite[conn->m_transport ? 1 : 0];
    if (suite.m_close)
      suite.m_close(conn);
    if (conn->m_tun_socket)
      kova::platform::mainLoop().unwatchFd(conn->m_tun_socket);
    conn->m_tun_socket = 0;
    // m_close may have torn the record down already.
    if (g_vpnconnection == conn) {
      freeRecord(conn);
      g_vpnconnection = nullptr;
    }
  }
  g_currentPluginVersion = nullptr;
  arrayBlockTrafficSelectors.clear();
  arrayRDNSValues.clear();
  TLOG(kLogInfo, "Finish VPNTunnelDisposed");
}

void disconnectNetworkExtension() {
  TLOG(kLogDebug, "disconnectNetworkExtension called");
  TLOG(kLogError, "Setting last error code in pasteboard - %s", "1");
  bool ok = writeMailbox("1");
  TLOG(kLogError, "Set last vpn error to pasteboard. Status - %d", ok ? 1 : 0);
  Plugin_VPNTunnelDispose();
}

