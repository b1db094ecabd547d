// The connection record's globals and the engine entries that need no transport: the
// application's credentials and status requests, and the final status.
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

// The one live connection record, null when no tunnel exists. initializeNEData refuses to start
// while it is set, and code that calls out to a handler compares its own pointer with this one
// afterwards to learn whether the record was torn down meanwhile.
VpnConnection *g_vpnconnection = nullptr;
// -1 means no tunnel descriptor. A start accepts 1 to 65535 from the configuration and turns
// anything else into -1.
int g_tunsocket = -1;
bool g_tunVnetHdr = false;
// Called with true before a burst of tunnel packets is read and with false after it, even if the
// record went away in between. Null means no batching.
void (*g_tunBatchHook)(VpnConnection *, bool) = nullptr;
// Called with true once the transport's handler has run on a UDP connection, and with false as the
// first step of the teardown, before the transport closes.
void (*g_packetWorkersHook)(VpnConnection *, bool) = nullptr;
const char *g_currentPluginVersion = nullptr;
bool m_bReauthProgress = false;
int32_t m_bEnableCCLog = 0;
std::vector<std::map<std::string, std::string>> arrayBlockTrafficSelectors;
std::vector<std::map<std::string, std::string>> arrayRDNSValues;

#define TLOG(level, ...) QVLOG((level), kLogModuleTunnel, __VA_ARGS__)

namespace kova::tunnel::engine_internal {

// The text must go through wipeString while the optional still holds it: after the reset there is
// no string left to reach. An empty optional passes through unchanged.
void wipe(std::optional<std::string> &s) {
  if (s)
    kova::secrets::wipeString(*s);
  s.reset();
}

bool writeMailbox(const std::string &text) {
  auto box = kova::platform::StatusMailbox::open();
  if (!box)
    return false;
  // Cleared before the put, so the new text replaces what was there instead of joining it.
  box->clear();
  return box->put(text);
}

}  // namespace kova::tunnel::engine_internal

using kova::tunnel::engine_internal::wipe;
using kova::tunnel::engine_internal::writeMailbox;

namespace {

// An address that cannot be formatted gives an empty string, so callers can copy the result
// without a check.
std::string addrText(const vsk_ipaddr &a) {
  char buf[64] = {0};
  return GetIpAddrStringFromVsk(&a, buf, sizeof buf) ? std::string(buf) : std::string();
}

} // namespace

// Answers a parked XAuth prompt with the application's credentials. The password arrives protected
// and is decrypted here, while the user name is used as given. Each failure path publishes
// kErrIKEXAUTHFailed as the final status, so a bad answer ends the attempt instead of leaving the
// prompt waiting.
void feedXAuthValues(const std::optional<std::string> &user, const std::optional<std::string> &password) {
  TLOG(kLogInfo, "feedXAuthValues Called");
  VpnConnection *conn = g_vpnconnection;
  auto failWith = [](const char *text) {
    TLOG(kLogError, "%s", text);
    setDisconnectStatus(kErrIKEXAUTHFailed, nullptr);
  };
  if (!conn)
    return failWith("Invalid Values in the password store");
  // Old values go before the new ones are checked, so a missing password cannot leave credentials
  // from an earlier prompt in use.
  wipe(conn->m_xauth_user);
  wipe(conn->m_xauth_password);
  wipe(conn->m_user_text);
  wipe(conn->m_password_text);

  if (!password)
    return failWith("password is null from store");
  auto clear = PacketTunnelBridge::sharedInstance().aesDecryptedString(*password);
  TLOG(kLogInfo, "Got Password from store ****");
  if (!clear)
    return failWith("Password is null from store");
  conn->m_xauth_password = *clear;
  conn->m_password_text = std::move(*clear);
  kova::secrets::wipeString(*clear);

  if (!user)
    return failWith("username is null from  store");
  conn->m_xauth_user = *user;
  conn->m_user_text = *user;

  if (conn->m_xauth_reply && conn->m_xauth_reply_ctx && conn->m_user_text && conn->m_password_text) {
    TLOG(kLogInfo, "Feeding XAuth Values from UI to Veska");
    // The continuation is copied out and its fields are emptied before the call. If the reply
    // leads straight to another request, that request can park its own continuation without having
    // it erased on return.
    XauthReplyFn reply = conn->m_xauth_reply;
    void *ctx = conn->m_xauth_reply_ctx;
    // The continuation is used once; a later request parks a new one.
    conn->m_xauth_reply = nullptr;
    conn->m_xauth_reply_ctx = nullptr;
    reply(ctx, conn->m_user_text->c_str(), conn->m_password_text->c_str(), nullptr, nullptr, nullptr);
    // Forget the password so that a later XAuth request asks the application again.
    if (g_vpnconnection == conn) {
      wipe(conn->m_xauth_password);
      wipe(conn->m_password_text);
    }
    return;
  }
  // Both texts are set by now, so this is reached when no prompt is parked to receive them.
  failWith("Invalid Values in the password store");
}

// Builds the reply to a status request as the raw bytes of one fixed-size record. An unknown type
// gives none; a known type without a connection still gives a full-size record, as makeIPCCmd left
// it.
std::optional<std::vector<uint8_t>> getQVVPNIPCInfo(int64_t type) {
  if (type != kZarvoVPNSessionInfo && type != kZarvoVPNPacketStats && type != 3 && type != kZarvoVPNTunnelType)
    return std::nullopt;
  kova::vendordata::QVVPNIPCCmd record = kova::vendordata::makeIPCCmd(type);
  // Captures the record by reference, so the bytes are taken at the time of the call and include
  // the fields filled in below.
  auto bytes = [&record] {
    const auto *p = reinterpret_cast<const uint8_t *>(&record);
    return std::vector<uint8_t>(p, p + sizeof record);
  };
  VpnConnection *conn = g_vpnconnection;
  if (!conn)
    return bytes();
  auto &info = record.m_ipcdata.sessionInfo;
  switch (type) {
  case kZarvoVPNSessionInfo: {
    kova::vendordata::copyField(info.m_internal_ip, addrText(conn->m_assigned_ip));
    // The first server is read only when the count says there is one; otherwise the field keeps
    // its initial content.
    if (conn->m_dns_cnt > 0)
      kova::vendordata::copyField(info.m_dns_server_ip, addrText(conn->m_dns_servers[0]));
    info.m_mode = conn->m_transport;
    if (conn->m_user_text)
      kova::vendordata::copyField(info.m_username, *conn->m_user_text);
    break;
  }
  case kZarvoVPNPacketStats: {
    record.m_ipcdata.sessionStats.sent = conn->m_packets_sent;
    record.m_ipcdata.sessionStats.rcvd = conn->m_packets_received;
    TLOG(8, "Received IPC kZarvoVPNPacketStats message : Sent - %llu  Received %llu",
         static_cast<unsigned long long>(conn->m_packets_sent),
         static_cast<unsigned long long>(conn->m_packets_received));
    break;
  }
  case kZarvoVPNTunnelType: {
    info.m_mode = conn->m_transport;
    TLOG(kLogDebug, "Received IPC Message kZarvoVPNTunnelType - Tunnel Type : %d", int(conn->m_transport));
    break;
  }
  // Type 3 passes the check at the top but has no fields to fill, so its record goes back as
  // created.
  default:
    break;
  }
  return bytes();
}

// Publishes the final status twice: first to the mailbox, then to the provider. The provider call
// comes last because it starts the end of the provider. A failed mailbox write is only logged and
// does not hold back the second step.
void setDisconnectStatus(long status, const char *reason) {
  (void)reason;
  m_bReauthProgress = false;
  // The longest 64-bit value takes 20 characters with its sign, so 32 bytes hold any status and
  // the terminator.
  char text[32];
  std::snprintf(text, sizeof text, "%ld", status);
  TLOG(kLogError, "Setting last error code in pasteboard - %s", text);
  bool ok = writeMailbox(text);
  TLOG(kLogError, "Set last vpn error to pasteboard. Status - %d", ok ? 1 : 0);
  // The manager learns the code and its name ("kErrIKETimeout"), never an empty reason.
  PacketTunnelBridge::sharedInstance().sendDisconnectStatusToUI(status, vpn_error_name(static_cast<int32_t>(status)));
}

// Uses the same mailbox as the final status, so the number replaces an error code still stored
// there.
void sendDiagnosticLog(int value) {
  char text[32];
  std::snprintf(text, sizeof text, "%d", value);
  bool ok = writeMailbox(text);
  TLOG(kLogError, "Set log string to pasteboard. Status - %d", ok ? 1 : 0);
}

void setLastLogon(const char *text) {
  auto defaults = kova::platform::SharedDefaults::open();
  if (!defaults || !text)
    return;
  defaults->setValue("LastLogon", std::string(text));
  // Read back from the store so that the log shows what was really kept, or an empty text if
  // nothing was.
  auto back = defaults->stringValue("LastLogon");
  TLOG(3, "last logon copied to shareddefaults %s", back ? back->c_str() : "");
}

void Show_Banner(const char *message) {
  if (message)
    TLOG(kLogDebug, "Showing logon banner. Message - %s", message);
  else
    TLOG(kLogError, "Can't show logon banner. NULL message");
}

bool isv4Address(const char *text) {
  if (!text)
    return false;
  vsk_ipaddr a;
  GetVskAddrFromStringWithOutDNSRes(&a, text);
  return a.family == VSK_AF_INET;
}
