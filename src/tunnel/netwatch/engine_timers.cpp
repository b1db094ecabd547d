#include "tunnel/netwatch/engine_timers.h"

#include <chrono>
#include <memory>

#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include "ike/core/ike_constants.h"
#include "kit/ipsec/ipsec.h"
#include "platform/core/event_loop.h"
#include "support/log/logger.h"
#include "tunnel/datapath/datapath.h"
#include "tunnel/netwatch/local_ip_notifier.h"

#define NLOG(level, ...) QVLOG((level), kLogModuleTunnel, __VA_ARGS__)

namespace {

NetwatchHooks g_hooks;
kova::tunnel::netwatch::LocalIpNotifier::Target gatewayTarget();
std::unique_ptr<kova::tunnel::netwatch::LocalIpNotifier> g_notifier;
std::unique_ptr<kova::tunnel::netwatch::LocalIpNotifier> g_reachability;
uint64_t g_handled = 0;
uint32_t g_changeDelayMs = 6000;
bool g_changePending = false;  // a deferred check is on its way; later reports join it

double now() {
  if (g_hooks.now) return g_hooks.now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sendPing() { g_hooks.sendPing ? g_hooks.sendPing() : send_ping_packet(); }
void vpnError(int32_t st) { g_hooks.handleVpnError ? g_hooks.handleVpnError(st) : handle_vpn_error(st); }

void reconnect(VpnConnection *c) {
  const TunnelSuite &row = g_tunnelSuite[c->m_transport];
  if (row.m_close) row.m_close(c);
  if (row.m_connect) row.m_connect(c);
}

// After an address change: the shared reaction of the reachability callback and the deferred check.
void addressReaction(VpnConnection *c) {
  const auto r = decideAddressReaction(c->m_prev_local_addr, c->m_local_addr, c->m_ike_version);
  switch (r) {
    case AddressReaction::UpdateIkev2: {
      NLOG(kLogInfo, "IP Address change is detected update the controller with new IP, IKEv2");
      const uint32_t prevInst = getServerInstanceFromVskAddress(c->m_prev_local_addr);
      const uint32_t newInst = getServerInstanceFromVskAddress(c->m_local_addr);
      // The socket goes first: the packet path connects it, which fixes the old source
      // address, so the address update would leave from an address the host no longer has.
      if (c->m_conn_data) {
        close_ike_ep(c, c->m_conn_data);
        if (!create_ike_ep(c, c->m_conn_data, 1)) return;
        NLOG(kLogInfo, "previousServerInstance %u , newServerInstance %u", prevInst, newInst);
      }
      if (g_hooks.ike2KeyUpdate) g_hooks.ike2KeyUpdate(prevInst, newInst);
      // Handled once: the other of the two reports of the same move finds the same address.
      c->m_prev_local_addr = c->m_local_addr;
      break;
    }
    case AddressReaction::SameAddress:
      NLOG(kLogInfo, "IP Address changed but DHCP got the same Address");
      if (c->m_conn_data && !c->m_conn_data->m_controller_check) {
        if (g_hooks.configureTunnel) g_hooks.configureTunnel();
        c->m_conn_data->m_controller_check = 1;
      }
      break;
    case AddressReaction::ReconnectIkev1:
      NLOG(kLogInfo, "IP Address change is detected update the controller with new IP, IKEv1");
      reconnect(c);
      break;
    case AddressReaction::ReconnectV6:
    case AddressReaction::None:
      break;
  }
}

} // namespace

void set_netwatch_hooks(const NetwatchHooks &hooks) { g_hooks = hooks; }
void set_local_ip_change_delay_ms(uint32_t delayMs) { g_changeDelayMs = delayMs; }
void didLocalIpChange() { didLocalIpChange(g_changeDelayMs); }
uint64_t local_ip_changes_handled() { return g_handled; }

void ike_idle_handler() {
  if (g_hooks.ikeIdle) g_hooks.ikeIdle();
  IPSEC_tick();  // time-based SA lifetimes also expire on an idle tunnel
  check_controller_availablity();
}

void enable_isakmp_idle_timer(bool on) {
  VpnConnection *c = g_vpnconnection;
  ConnectionData *d = c ? c->m_conn_data : nullptr;
  if (d == nullptr) return;
  auto &loop = kova::platform::mainLoop();
  if (d->m_idle_timer) loop.cancel(d->m_idle_timer);
  d->m_idle_timer = 0;
  if (!on) return;
  NLOG(kLogInfo, "enable_isakmp_idle_timer Called");
  d->m_idle_timer = loop.repeat(std::chrono::seconds(3), [] { ike_idle_handler(); });
}

namespace {
// The IKE engines' own clock while the tunnel is up, every 3 s for both versions: requests (an
// address update after a move, a rekey, a Delete) are retransmitted and time out on it, and NAT
// keepalives leave on it. The liveness timer alone ticks once per liveness interval, far too
// seldom for either.
kova::platform::TimerId g_engineTick = 0;
constexpr auto kEngineTickPeriod = std::chrono::seconds(3);

void engineTick(bool on) {
  auto &loop = kova::platform::mainLoop();
  if (g_engineTick) loop.cancel(g_engineTick);
  g_engineTick = 0;
  if (!on || g_vpnconnection == nullptr || !g_hooks.ikeIdle) return;
  g_engineTick = loop.repeat(kEngineTickPeriod, [] {
    if (g_hooks.ikeIdle) g_hooks.ikeIdle();
  });
}
} // namespace

void check_dpd(bool on) {
  VpnConnection *c = g_vpnconnection;
  ConnectionData *d = c ? c->m_conn_data : nullptr;
  engineTick(on && d != nullptr);
  if (d == nullptr) return;
  auto &loop = kova::platform::mainLoop();
  if (d->m_dpd_timer) loop.cancel(d->m_dpd_timer);
  d->m_dpd_timer = 0;
  if (!on) return;
  c->m_last_rx_time = 0;
  // A zero or negative interval would spin; the configuration reader keeps it in range, this
  // keeps the timer sane regardless.
  const int32_t secs = c->m_dpd_interval > 0 ? c->m_dpd_interval : 60;
  d->m_dpd_timer = loop.repeat(std::chrono::seconds(secs), [] { ike_idle_handler(); });
}

void check_controller_availablity() {
  VpnConnection *c = g_vpnconnection;
  if (c == nullptr || c->m_conn_data == nullptr || !c->m_conn_data->m_controller_check) return;
  const double t = now();
  if (t - c->m_last_rx_time < static_cast<double>(c->m_dpd_interval - 2)) {
    QVLOG(6, kLogModuleTunnel, "Not sending ping packet as we have received some packets in last %d sec",
          c->m_dpd_interval);
    return;
  }
  ++c->m_ping_retries;
  if (c->m_ping_retries >= c->m_ping_retry_limit) {
    NLOG(kLogError,
         " Max Ping retry count reached. No ping reply packet received. CurrentTime - %f\t LastPacketReceivedTime - "
         "%f\t Time Diff - %f",
         t, c->m_last_rx_time, t - c->m_last_rx_time);
    NLOG(kLogError, " Diconnecting Tunnel...");
    NLOG(kLogError, "Tunnel is dead close the connection and start a new one");
    vpnError(STATUS_IKE_IDLE_EVICT);
    return;
  }
  sendPing();
}

AddressReaction decideAddressReaction(const vsk_ipaddr &prev, const vsk_ipaddr &cur, int32_t ikeVersion) {
  const uint32_t p = prev.family == VSK_AF_INET ? prev.addr.v4 : 0;
  const uint32_t n = cur.family == VSK_AF_INET ? cur.addr.v4 : 0;
  if (cur.family == VSK_AF_INET6) return AddressReaction::ReconnectV6;
  if (p != 0 && p == n) return AddressReaction::SameAddress;
  if (p == n) return AddressReaction::SameAddress;  // both zero: nothing moved
  if (p == 0) return AddressReaction::None;
  return ikeVersion == 2 ? AddressReaction::UpdateIkev2 : AddressReaction::ReconnectIkev1;
}

void didLocalIpChange(uint32_t delayMs) {
  VpnConnection *c = g_vpnconnection;
  if (c == nullptr) return;
  NLOG(kLogDebug, "didLocalIpChange Called");
  c->m_prev_local_addr = c->m_local_addr;
  if (g_changePending) return;
  g_changePending = true;
  kova::platform::mainLoop().postAfter(std::chrono::milliseconds(delayMs), [] {
    g_changePending = false;
    VpnConnection *conn = g_vpnconnection;
    if (conn == nullptr) return;
    ++g_handled;
    // Between two networks there is no way to the gateway yet, and the address found then
    // would be the tunnel's own; the reachability watch takes the move up once a way is back.
    if (conn->m_ike_version == 2 && !kova::tunnel::netwatch::LocalIpNotifier::isReachable(gatewayTarget())) {
      NLOG(kLogInfo, "No way to the gateway yet; the move is handled once it is reachable again");
      return;
    }
    if (g_hooks.getHostAddr) g_hooks.getHostAddr(conn);
    if (conn->m_local_addr.family == VSK_AF_INET6) {
      NLOG(kLogInfo, "Mobike is not supported for V6 connection");
      const uint32_t p = conn->m_prev_local_addr.family == VSK_AF_INET ? conn->m_prev_local_addr.addr.v4 : 0;
      if (p != 0) {
        NLOG(kLogInfo, "IPV6 Address change is detected update the controller with new IP");
        reconnect(conn);
      }
      return;
    }
    addressReaction(conn);
  });
}

namespace {
// Reachable means a way to the gateway that is not the tunnel itself; a network with a route
// to the gateway and no default route counts too.
kova::tunnel::netwatch::LocalIpNotifier::Target gatewayTarget() {
  kova::tunnel::netwatch::LocalIpNotifier::Target t;
  VpnConnection *c = g_vpnconnection;
  if (c != nullptr && c->m_gateway_addr.family == VSK_AF_INET) t.gateway = c->m_gateway_addr.addr.v4;
  ifreq ifr{};
  if (g_tunsocket > 0 && ::ioctl(g_tunsocket, TUNGETIFF, &ifr) == 0) t.excludeIf = ifr.ifr_name;
  return t;
}
} // namespace

int registerLocalIPChanges(uint32_t settleMs) {
  deRegisterLocalIPChanges();
  // Coalescing happens in didLocalIpChange's own delay; the watcher settles briefly so that
  // the burst of messages one change produces counts once.
  g_notifier = std::make_unique<kova::tunnel::netwatch::LocalIpNotifier>(
      kova::platform::mainLoop(), [] { didLocalIpChange(); }, std::chrono::milliseconds(settleMs ? settleMs : 500), 0,
      true, gatewayTarget());
  return g_notifier->start();
}

namespace {
// Stops a watch now and lets go of it on a later loop turn: the stop may come from inside the
// watch's own report (a reconnect after an address change).
void retire(std::unique_ptr<kova::tunnel::netwatch::LocalIpNotifier> &w) {
  if (!w) return;
  w->stop();
  std::shared_ptr<kova::tunnel::netwatch::LocalIpNotifier> holder(w.release());
  kova::platform::mainLoop().post([holder] {});
}
} // namespace

void deRegisterLocalIPChanges() { retire(g_notifier); }

bool netwatch_watching() { return g_notifier != nullptr || g_reachability != nullptr; }

void controllerReachability() {
  VpnConnection *c = g_vpnconnection;
  const bool reachable = kova::tunnel::netwatch::LocalIpNotifier::isReachable(gatewayTarget());
  NLOG(kLogDebug, "SCNetworkReachability Callback flags: %d", reachable ? 2 : 0);
  NLOG(kLogDebug, "%c%c%c%c%c%c%c%c", reachable ? 'R' : '-', '-', '-', '-', '-', '-', '-', '-');
  if (!reachable) {
    NLOG(kLogInfo, "Network is UnReachable");
    return;
  }
  if (c == nullptr || !g_hooks.getHostAddr || !g_hooks.getHostAddr(c)) return;
  if (c->m_local_addr.family != VSK_AF_INET && c->m_local_addr.family != VSK_AF_INET6) return;
  addressReaction(c);
}

// Ends the watch only. The liveness flag stays: the watch starts after the tunnel settings
// were applied, when configure_tunnel has already turned the liveness check on.
static void stopReachabilityWatch() { retire(g_reachability); }

void start_reachability(uint32_t settleMs) {
  stopReachabilityWatch();
  VpnConnection *c = g_vpnconnection;
  NLOG(kLogInfo, "Start Reachability tests");
  if (c && c->m_server) NLOG(kLogInfo, "%s", c->m_server->c_str());
  g_reachability = std::make_unique<kova::tunnel::netwatch::LocalIpNotifier>(
      kova::platform::mainLoop(), [] { controllerReachability(); }, std::chrono::milliseconds(settleMs ? settleMs : 500),
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, false);
  g_reachability->start();
}

void stop_reachability() {
  stopReachabilityWatch();
  VpnConnection *c = g_vpnconnection;
  if (c && c->m_conn_data) c->m_conn_data->m_controller_check = 0;
}
