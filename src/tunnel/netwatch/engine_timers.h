// The engine's clock work on the event loop: the 3-second IKE idle tick, the liveness (DPD)
// timer and its pings through the tunnel, and the reaction to a changed local address.
#pragma once

#include <cstdint>

#include "tunnel/engine/vpn_connection.h"

// Services of neighbouring engine parts; unset slots skip their step.
struct NetwatchHooks {
  int32_t (*ikeIdle)() = nullptr;                                  // the IKE engine's tick
  int32_t (*ike2KeyUpdate)(uint32_t prevInst, uint32_t newInst) = nullptr;  // move IKEv2 SAs
  bool (*getHostAddr)(VpnConnection *conn) = nullptr;              // choose m_local_addr again
  bool (*configureTunnel)() = nullptr;
  void (*sendPing)() = nullptr;                                    // default: send_ping_packet
  void (*handleVpnError)(int32_t status) = nullptr;                // default: handle_vpn_error
  double (*now)() = nullptr;                                       // seconds, m_last_rx_time's base
};
void set_netwatch_hooks(const NetwatchHooks &hooks);

void enable_isakmp_idle_timer(bool on);
// The liveness timer (every m_dpd_interval s) and, with it, the IKE engines' 3-second tick.
void check_dpd(bool on);
void ike_idle_handler();
void check_controller_availablity();

// What a local address change means for the tunnel.
enum class AddressReaction { None, UpdateIkev2, SameAddress, ReconnectIkev1, ReconnectV6 };
// Only the IPv4 words are compared; an IPv6 local address never moves an IKEv2 SA.
AddressReaction decideAddressReaction(const vsk_ipaddr &prev, const vsk_ipaddr &cur, int32_t ikeVersion);

// The local address changed (the watcher reports it on the loop): remember the old one and
// handle it once the network settled. `delayMs` is 6000 in the product.
void didLocalIpChange(uint32_t delayMs);
void didLocalIpChange();  // with the configured delay (6000 ms unless set)
void set_local_ip_change_delay_ms(uint32_t delayMs);
// Starts and stops the address watch (a thread that only posts to the loop).
int registerLocalIPChanges(uint32_t settleMs = 0);
void deRegisterLocalIPChanges();
// Gateway reachability: a watch of links, addresses and routes; on a change the loop checks
// whether the network is reachable and, when the local address can be chosen again, runs the
// address reaction at once (the previous address is left as it was).
void start_reachability(uint32_t settleMs = 0);
void stop_reachability();
void controllerReachability();
// Counts handled changes (diagnostics and tests).
uint64_t local_ip_changes_handled();
// True while the address watch or the reachability watch runs.
bool netwatch_watching();
