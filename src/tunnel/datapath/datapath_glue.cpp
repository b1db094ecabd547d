/*
 * Joins the packet path, the timers and the IKE engines through callbacks, so that none of them
 * has to call another directly. Two hook tables are filled locally and handed over by their
 * setters, while the IKE glue's host table is changed in place through a reference. Received IKE
 * datagrams then enter by ikeRecv, and the engine's TCP sends leave by tcpSend.
 */
#include "tunnel/datapath/datapath_glue.h"

#include "ike/core/ike.h"
#include "ike2/api/ike2.h"
#include "tunnel/datapath/datapath.h"
#include "tunnel/ikeglue/ike_glue.h"
#include "tunnel/localaddr/local_addr.h"
#include "tunnel/modecfg/modecfg.h"
#include "tunnel/netwatch/engine_timers.h"

namespace {

int32_t ikeRecv(const vsk_ipaddr *from, uint16_t port, uint8_t *data, uint32_t len, uint32_t inst, int32_t marked) {
  // Chosen anew for each message, so both IKE versions can share one endpoint.
  if (IKE_useIKEv2(len, marked, data)) return IKE2_msgRecv(from, port, data, len, inst, marked);
  return IKE_msgRecv(from, port, data, len, inst, marked);
}

int32_t keyConnect(const vsk_ipaddr *peer, uint32_t inst, uint16_t port) {
  // Receives the call's event output, which is dropped; callers get only the status.
  uint32_t evt = 0;
  return IKE_keyConnect(peer, inst, port, 0, &evt, 0, 0);
}

// Dividing by 1000.0 keeps the fraction: 1500 ms gives 1.5.
double nowSeconds() { return static_cast<double>(IKE_nowMs()) / 1000.0; }

} // namespace

void kova_datapath_install() {
  DatapathHooks dh;
  dh.ikeRecv = ikeRecv;
  dh.permit = ipsec_permit;
  dh.permitV6 = ipsec_permit_v6;
  dh.keyConnect = keyConnect;
  set_datapath_hooks(dh);
  g_tunBatchHook = ipsec_batch;

  NetwatchHooks nh;
  nh.ikeIdle = IKE_msgIdle;
  nh.ike2KeyUpdate = IKE2_keyUpdate;
  nh.getHostAddr = [](VpnConnection *) { return get_hostaddr(); };
  nh.configureTunnel = configure_tunnel;
  nh.now = nowSeconds;
  set_netwatch_hooks(nh);

  set_udid_vendor_id_row(zarvoKova_udid_vendorId, sizeof zarvoKova_udid_vendorId);

  IkeGlueHost &h = ike_glue_host();
  h.getHostAddr = [](VpnConnection *conn, vsk_ipaddr *out) {
    // On failure *out stays unwritten, so callers must check the result first.
    if (!get_hostaddr()) return false;
    *out = conn->m_local_addr;
    return true;
  };
  h.initUdid = [] { initUDID(); };
  h.createIkeEp = [](VpnConnection *c, ConnectionData *d) { return create_ike_ep(c, d, 1); };
  h.closeIkeEp = close_ike_ep;
  h.enableIdleTimer = enable_isakmp_idle_timer;
  h.checkDpd = check_dpd;
  // A handler set before this call is kept; the other entries are overwritten.
  if (h.handleVpnError == nullptr) h.handleVpnError = [](VpnConnection *, int32_t reason) { handle_vpn_error(reason); };
  // The queueing variant, because the status callback may hold the engine mutex.
  h.startFallback = request_ssl_fallback;
  h.cancelFallback = cancel_fallback;
  h.tcpSend = [](VpnConnection *c, const uint8_t *rec, uint32_t len) {
    return sslWriteAndCachePacket(c ? c->m_conn_data : nullptr, rec, len, "ikeXchgSend");
  };
  h.registerLocalIPChanges = [] { registerLocalIPChanges(); };
  h.startReachability = [](VpnConnection *) { start_reachability(); };
  h.stopWatchers = [] {
    stop_reachability();
    deRegisterLocalIPChanges();
  };
  h.serverInstance = [](const vsk_ipaddr *local) { return getServerInstanceFromVskAddress(*local); };
}
