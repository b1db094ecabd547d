/*
 * Fills each row of g_tunnelSuite with handlers that count calls, copy what they are handed and
 * return a preset result. Tests steer them through setInitResult and setOnConnect and read the
 * outcome through calls(). The gateway play posts delayed work on the main loop, which ends in
 * configureTunnel or setDisconnectStatus. All of this state is file-wide, so it carries over
 * between tests until reset() is called.
 */
#include "ike_double/ike_double.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/core/event_loop.h"
#include "tunnel/address/qvip_address.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/engine/vpn_connection.h"

namespace ike_double {
namespace {
Calls g_calls;
int32_t g_initResult = 0;
std::function<void(VpnConnection *)> g_onConnect;
// The address matters here, not the value. &g_xauthToken marks a request parked by parkXauth,
// &g_xauthToken + 1 one parked by the gateway play, and xauthReply compares against the latter.
int g_xauthToken = 0;

// The file is opened and closed for each line, so a line is written out by the time the call
// returns.
void trace(const std::string &line) {
  const char *path = std::getenv("KOVA_DOUBLE_TRACE");
  if (!path || !*path)
    return;
  if (FILE *f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Returns a copy, so a later setenv cannot invalidate it. A variable set to empty text yields "",
// not the default.
std::string env(const char *name, const char *dflt = "") {
  const char *v = std::getenv(name);
  return v ? v : dflt;
}

// Fills the connection record and the model side by side, so the engine and the provider see the
// same address and DNS servers.
void configureTunnel(VpnConnection *conn) {
  QVVPNConnectionModel model;
  model.m_nTunnels = conn->m_split_count;
  model.m_splitAddress = conn->m_split_addrs;
  model.m_splitMask = conn->m_split_masks;
  model.m_internalAddress = conn->m_internal_addr.value_or("");
  char buf[64];
  std::string assigned = env("KOVA_DOUBLE_ASSIGNED_IP", "10.30.0.5");
  GetVskAddrFromStringWithOutDNSRes(&conn->m_assigned_ip, assigned.c_str());
  model.m_assigned_ip = assigned;
  std::string dns = env("KOVA_DOUBLE_DNS");
  conn->m_dns_cnt = 0;
  size_t pos = 0;
  // The count doubles as the slot index and stops at two: for "a,b,c" pos goes 0, 2, then the
  // count is 2 and c is ignored.
  while (!dns.empty() && pos <= dns.size() && conn->m_dns_cnt < 2) {
    size_t comma = dns.find(',', pos);
    std::string one = dns.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    GetVskAddrFromStringWithOutDNSRes(&conn->m_dns_servers[conn->m_dns_cnt], one.c_str());
    (conn->m_dns_cnt == 0 ? model.m_assigned_dns_0 : model.m_assigned_dns_1) = one;
    conn->m_dns_cnt++;
    if (comma == std::string::npos)
      break;
    pos = comma + 1;
  }
  model.m_dns_cnt = conn->m_dns_cnt;
  model.m_domain_name = conn->m_dns_suffix.value_or("");
  model.m_gateway_addr = GetIpAddrStringFromVsk(&conn->m_gateway_addr, buf, sizeof buf) ? buf : "";
  model.m_local_ip = env("KOVA_DOUBLE_LOCAL_IP");
  model.m_mtu = conn->m_mtu;
  model.m_netmask = env("KOVA_DOUBLE_NETMASK", conn->m_client_netmask.c_str());
  trace("configure " + assigned);
  PacketTunnelBridge::sharedInstance().configurePacketTunnelSettings(model);
}

int32_t xauthReply(void *ctx, const char *user, const char *password, const char *, const char *, const char *) {
  g_calls.xauthUsers.push_back(user ? user : "");
  g_calls.xauthPasswords.push_back(password ? password : "");
  trace(std::string("xauth user ") + (user ? user : "") + " password-length " +
        std::to_string(password ? std::strlen(password) : 0));
  // The address parkXauth stores fails this test, so such a request is recorded and goes no
  // further.
  if (ctx == &g_xauthToken + 1 && g_vpnconnection) // the gateway play goes on
    configureTunnel(g_vpnconnection);
  return 0;
}
} // namespace

Calls &calls() { return g_calls; }

void reset() {
  install();
  g_calls = Calls{};
  g_initResult = 0;
  g_onConnect = nullptr;
}

void setInitResult(int32_t rc) { g_initResult = rc; }
void setOnConnect(std::function<void(VpnConnection *)> fn) { g_onConnect = std::move(fn); }

void parkXauth(VpnConnection *conn) {
  conn->m_xauth_reply = xauthReply;
  conn->m_xauth_reply_ctx = &g_xauthToken;
}

// Posts the work and returns at once, so nothing happens until the main loop runs. The callbacks
// look up g_vpnconnection again instead of capturing conn, because the connection may be gone by
// then.
void playGatewayFromEnvironment(VpnConnection *conn) {
  trace("connect");
  using namespace std::chrono_literals;
  auto &loop = kova::platform::mainLoop();
  if (env("KOVA_DOUBLE_XAUTH") == "1") {
    loop.postAfter(50ms, [] {
      if (!g_vpnconnection)
        return;
      // The reply is parked before the question is asked, so an answer that arrives during the
      // call already finds it.
      g_vpnconnection->m_xauth_reply = xauthReply;
      g_vpnconnection->m_xauth_reply_ctx = &g_xauthToken + 1;
      trace("xauth asked");
      PacketTunnelBridge::sharedInstance().askXAuthValuestoUI(std::string("Enter your password"));
    });
  } else {
    loop.postAfter(50ms, [] {
      if (g_vpnconnection)
        configureTunnel(g_vpnconnection);
    });
  }
  // A second configuration, as after a reauthentication that changed the inner address.
  std::string again = env("KOVA_DOUBLE_RECONFIGURE_AFTER_MS");
  if (!again.empty()) {
    loop.postAfter(std::chrono::milliseconds(std::strtol(again.c_str(), nullptr, 10)), [] {
      if (!g_vpnconnection)
        return;
      // configureTunnel reads the address from the environment, so the change is made there. It
      // stays in force for later configurations in this process.
      setenv("KOVA_DOUBLE_ASSIGNED_IP", env("KOVA_DOUBLE_ASSIGNED_IP2", "10.30.0.6").c_str(), 1);
      configureTunnel(g_vpnconnection);
    });
  }
  std::string failAfter = env("KOVA_DOUBLE_FAIL_AFTER_MS");
  if (!failAfter.empty()) {
    // Read now and captured by value. This timer is independent of the others: with a delay of 10
    // the failure is due before the 50 ms configuration.
    long code = std::strtol(env("KOVA_DOUBLE_FAIL_CODE", "-14983").c_str(), nullptr, 10);
    loop.postAfter(std::chrono::milliseconds(std::strtol(failAfter.c_str(), nullptr, 10)), [code] {
      trace("fail " + std::to_string(code));
      setDisconnectStatus(code, nullptr);
    });
  }
  (void)conn;
}

} // namespace ike_double

// ---- The transport operations of the table ----
namespace {
int32_t doubleInit(VpnConnection *) {
  ike_double::g_calls.init++;
  return ike_double::g_initResult;
}
void doubleConnect(VpnConnection *conn) {
  // Counted before the callback, so the callback already sees this connect in calls().
  ike_double::g_calls.connect++;
  if (ike_double::g_onConnect)
    ike_double::g_onConnect(conn);
}
void doubleClose(VpnConnection *) { ike_double::g_calls.close++; }
void doubleEnvhdlr(VpnConnection *) {
  ike_double::g_calls.envhdlr++;
  ike_double::trace("envhdlr");
}
// The packet pointer must have 4 readable bytes in front of it, which are kept as lastHeader. Both
// parts are copied, so the record does not depend on the caller's buffer.
void doubleApply(VpnConnection *, uint8_t *packet, int32_t count) {
  ike_double::g_calls.apply++;
  ike_double::g_calls.applied.emplace_back(packet, packet + count);
  ike_double::g_calls.lastHeader.assign(packet - 4, packet);
}
void doublePermit(VpnConnection *, uint8_t *, int32_t) { ike_double::g_calls.permit++; }
} // namespace

void ike_double::install() {
  for (TunnelSuite &row : g_tunnelSuite) {
    row.m_init = doubleInit;
    // The empty handlers keep these slots callable. They capture nothing, which is what lets them
    // convert to plain function pointers.
    row.m_cleanup = [](VpnConnection *) {};
    row.m_connect = doubleConnect;
    row.m_close = doubleClose;
    row.m_authhdlr = [](VpnConnection *, const char *, void *) {};
    row.m_bannerhdlr = [](VpnConnection *) {};
    row.m_envhdlr = doubleEnvhdlr;
    row.m_exithdlr = [](VpnConnection *) {};
    row.m_apply = doubleApply;
    row.m_permit = doublePermit;
  }
}
