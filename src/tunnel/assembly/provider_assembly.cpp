/*
 * Builds the callback tables that connect the tunnel engine, the IKE engine and the certificate
 * and credential code, then copies them to where they are read. One template walks the slots in a
 * fixed order and hands each to a visitor; filling, listing the required names and checking are
 * three visitors over that same walk, so they share one set of names and needs. Start-up fills a
 * local ProviderAssembly, checks it and only then installs it. Two further functions fill a
 * private assembly and return part of it without touching the live tables.
 */
#include "tunnel/assembly/provider_assembly.h"

#include "ike/core/ike.h"
#include "ike/core/ike_custom.h"
#include "ike/core/ike2_port.h"
#include "kit/ipsec/ipsec.h"
#include "support/certificates/kovaplugin_cert.h"
#include "support/log/logger.h"
#include "tunnel/certglue/cert_glue.h"
#include "tunnel/credentials/credentials.h"
#include "tunnel/errors/vpn_errors.h"
#include "tunnel/localaddr/local_addr.h"
#include "tunnel/modecfg/modecfg.h"

#define ALOG(level, ...) QVLOG(level, kLogModuleTunnel, __VA_ARGS__)

namespace {

// Only kRequired entries are listed by kova_provider_required_slots and counted by
// kova_provider_check; a kOptional slot may stay null.
enum Need { kRequired, kOptional };

// Erases a callback's real signature so that it fits a settings slot of the generic type. Calling
// through a wrong function type is undefined behaviour, so whoever reads the slot has to cast back
// to the exact type of the function stored in it.
template <typename Fn> ikeOpaqueFn opaque(Fn fn) { return reinterpret_cast<ikeOpaqueFn>(fn); }

// IKEv2 datagrams carry 0x20 as their version byte; everything else is IKEv1.
int32_t ikeRecv(const vsk_ipaddr *from, uint16_t port, uint8_t *data, uint32_t len, uint32_t inst, int32_t marked) {
  // Decided afresh for each datagram with no state kept here, so both IKE versions can arrive
  // through the one DatapathHooks.ikeRecv slot.
  if (IKE_useIKEv2(len, marked, data))
    return IKE2_msgRecv(from, port, data, len, inst, marked);
  return IKE_msgRecv(from, port, data, len, inst, marked);
}

// Narrows IKE_keyConnect to the three arguments the datapath slot passes. evt lives only for this
// call and its value is dropped, so the caller learns the outcome from the return value alone.
int32_t keyConnect(const vsk_ipaddr *peer, uint32_t inst, uint16_t port) {
  uint32_t evt = 0;
  return IKE_keyConnect(peer, inst, port, 0, &evt, 0, 0);
}

bool hostAddr(VpnConnection *conn, vsk_ipaddr *out) {
  // On failure out keeps its former contents, so the caller has to test the result before using
  // the address.
  if (!get_hostaddr())
    return false;
  *out = conn->m_local_addr;
  return true;
}

// The cast comes before the division, so the part below a second survives: 1500 ms gives 1.5, not
// 1.
double nowSeconds() { return static_cast<double>(IKE_nowMs()) / 1000.0; }

// The one list. `slot(name, table slot, value, need)` is called once per slot, in this order;
// filling assigns the value, checking reads the table slot. Names are the tables' own.
template <typename Slot> void eachSlot(ProviderAssembly &p, Slot &&slot) {
  // Transport table: row 0 UDP, row 1 TCP 443 (only the outbound operation differs).
  for (int row = 0; row < 2; ++row) {
    TunnelSuite &t = p.transports[row];
    // Prefix of the slot names, so row 1 yields g_tunnelSuite[1].m_init. leaveUnset and the
    // check's log see exactly these strings, and changing one changes what a caller has to match.
    const std::string r = "g_tunnelSuite[" + std::to_string(row) + "].";
    slot(r + "m_init", t.m_init, isakmp_init, kRequired);
    slot(r + "m_cleanup", t.m_cleanup, isakmp_cleanup, kRequired);
    slot(r + "m_connect", t.m_connect, isakmp_connect, kRequired);
    slot(r + "m_close", t.m_close, isakmp_close, kRequired);
    slot(r + "m_authhdlr", t.m_authhdlr, isakmp_authhdlr, kRequired);
    slot(r + "m_bannerhdlr", t.m_bannerhdlr, isakmp_bannerhdlr, kOptional);  // no banner over IKE
    slot(r + "m_envhdlr", t.m_envhdlr, isakmp_envhdlr, kRequired);
    slot(r + "m_exithdlr", t.m_exithdlr, isakmp_exithdlr, kRequired);
    slot(r + "m_apply", t.m_apply, row == 0 ? ipsec_apply : ipsecssl_apply, kRequired);
    slot(r + "m_permit", t.m_permit, ipsec_permit, kRequired);
  }
  // Opens and closes a send batch around each TUN read burst; unset, each datagram leaves alone.
  slot("g_tunBatchHook", p.tunBatch, ipsec_batch, kOptional);
  // Carries the UDP transport's packets on worker threads once the tunnel is up; unset, the loop does.
  slot("g_packetWorkersHook", p.packetWorkers, packet_workers, kOptional);

  // IKE glue host, in the order connect and close use it.
  IkeGlueHost &g = p.glue;
  slot("IkeGlueHost.getHostAddr", g.getHostAddr, hostAddr, kRequired);
  // An entry whose value is nullptr still belongs to the walk, and filling assigns null to its
  // slot. Such an entry has to be kOptional: the check counts a null required slot as missing, so
  // marking it kRequired would make every install fail.
  slot("IkeGlueHost.kitInit", g.kitInit, nullptr, kOptional);          // the kit needs no start of its own
  slot("IkeGlueHost.eapInit", g.eapInit, nullptr, kOptional);          // IKE_init starts the EAP instance
  slot("IkeGlueHost.ipsecInit", g.ipsecInit, nullptr, kOptional);      // unset: the glue starts the kit's layer
  slot("IkeGlueHost.kitFree", g.kitFree, nullptr, kOptional);
  slot("IkeGlueHost.eapShutdown", g.eapShutdown, nullptr, kOptional);  // IKE_shutdown stops the EAP instance
  slot("IkeGlueHost.ipsecInitSpd", g.ipsecInitSpd, nullptr, kOptional);  // unset: the kit's own
  slot("IkeGlueHost.ikev1SpiDelete", g.ikev1SpiDelete, modecfg_delete_spi, kRequired);
  slot("IkeGlueHost.initUdid", g.initUdid, [] { initUDID(); }, kRequired);
  slot("IkeGlueHost.initOcsp", g.initOcsp, certglue_init_ocsp, kRequired);
  slot("IkeGlueHost.stopOcsp", g.stopOcsp, certglue_stop_ocsp, kRequired);
  slot("IkeGlueHost.getCertContext", g.getCertContext, certglue_get_cert_context, kRequired);
  // The slot passes two arguments, so the third one of create_ike_ep is fixed at 1 here for every
  // connection.
  slot("IkeGlueHost.createIkeEp", g.createIkeEp,
       [](VpnConnection *c, ConnectionData *d) { return create_ike_ep(c, d, 1); }, kRequired);
  slot("IkeGlueHost.closeIkeEp", g.closeIkeEp, close_ike_ep, kRequired);
  slot("IkeGlueHost.awaitIkeAnswers", g.awaitIkeAnswers, await_ike_answers, kRequired);
  slot("IkeGlueHost.releaseCertificates", g.releaseCertificates, certglue_close, kRequired);
  slot("IkeGlueHost.enableIdleTimer", g.enableIdleTimer, enable_isakmp_idle_timer, kRequired);
  slot("IkeGlueHost.checkDpd", g.checkDpd, check_dpd, kRequired);
  // The glue passes a connection that configure_tunnel does not take, so the lambda drops it.
  // NetwatchHooks.configureTunnel further down takes the same function directly.
  slot("IkeGlueHost.configureTunnel", g.configureTunnel, [](VpnConnection *) { return configure_tunnel(); },
       kRequired);
  // The address is dereferenced here, so the glue must not pass null; the same holds for
  // serverInstance below.
  slot("IkeGlueHost.gatewayMoved", g.gatewayMoved,
       [](VpnConnection *c, const vsk_ipaddr *to) { follow_gateway(c, *to); }, kRequired);
  slot("IkeGlueHost.handleVpnError", g.handleVpnError,
       [](VpnConnection *, int32_t reason) { handle_vpn_error(reason); }, kRequired);
  slot("IkeGlueHost.startFallback", g.startFallback, request_ssl_fallback, kRequired);
  slot("IkeGlueHost.tcpSend", g.tcpSend,
       [](VpnConnection *c, const uint8_t *rec, uint32_t len) {
         // Without a connection the record goes on with null connection data instead of reading
         // through c.
         return sslWriteAndCachePacket(c ? c->m_conn_data : nullptr, rec, len, "ikeXchgSend");
       },
       kRequired);
  slot("IkeGlueHost.startReachability", g.startReachability, [](VpnConnection *) { start_reachability(); },
       kRequired);
  slot("IkeGlueHost.registerLocalIPChanges", g.registerLocalIPChanges, [] { registerLocalIPChanges(); },
       kRequired);
  // One slot ends both watches, although startReachability and registerLocalIPChanges start them
  // separately. A watch added to the start slots needs its stop here as well.
  slot("IkeGlueHost.stopWatchers", g.stopWatchers,
       [] {
         stop_reachability();
         deRegisterLocalIPChanges();
       },
       kRequired);
  slot("IkeGlueHost.serverInstance", g.serverInstance,
       [](const vsk_ipaddr *local) { return getServerInstanceFromVskAddress(*local); }, kRequired);
  slot("IkeGlueHost.getsign", g.getsign, certglue_sign, kRequired);
  slot("IkeGlueHost.forgetCredentials", g.forgetCredentials, credentials_forget_answer, kRequired);
  slot("IkeGlueHost.configureCertificates", g.configureCertificates, certglue_configure, kRequired);

  // Callback slots of the IKE settings record, written by setikeoptions before every connect.
  ikeSettings &s = g.settings;
  slot("ikeSettings.funcPtrIkeXchgSend", s.funcPtrIkeXchgSend, ikeXchgSend, kRequired);
  slot("ikeSettings.funcPtrIkeEvtSend", s.funcPtrIkeEvtSend, ikeEvtSend, kRequired);
  slot("ikeSettings.funcPtrIkeGetHostAddr", s.funcPtrIkeGetHostAddr, ikeGetHostAddr, kRequired);
  slot("ikeSettings.funcPtrIkeStatus", s.funcPtrIkeStatus, ikestat_cbh, kRequired);
  // For entries wrapped in opaque the compiler cannot compare signatures, so a changed parameter
  // list of xauth_cbh still builds here and has to be matched by hand where the slot is called.
  // Entries without the wrapper are checked by the assignment.
  slot("ikeSettings.funcPtrXauth", s.funcPtrXauth, opaque(&xauth_cbh), kRequired);
  slot("ikeSettings.funcPtrIkeGetCfg", s.funcPtrIkeGetCfg, opaque(&ikeGetCfg), kRequired);
  slot("ikeSettings.funcPtrIkeInitCfg", s.funcPtrIkeInitCfg, ikeInitCfg, kRequired);
  slot("ikeSettings.funcPtrIkePutCfg", s.funcPtrIkePutCfg, opaque(&ikePutCfg), kRequired);
  slot("ikeSettings.funcPtrIkeRespCfg", s.funcPtrIkeRespCfg, opaque(&ikeRespCfg), kRequired);
  slot("ikeSettings.funcPtrIkeReleaseCfg", s.funcPtrIkeReleaseCfg, ikeReleaseCfg, kRequired);
  slot("ikeSettings.funcPtrIkeNattSend", s.funcPtrIkeNattSend, ikeNattSend, kRequired);
  slot("ikeSettings.funcPtrCertificateStoreVerify", s.funcPtrCertificateStoreVerify, opaque(&verifyCertificateInStore),
       kRequired);
  slot("ikeSettings.funcPtrCertificateStoreLookup", s.funcPtrCertificateStoreLookup, opaque(&findCertificateInStore),
       kRequired);
  slot("ikeSettings.funcPtrCertificateStoreRelease", s.funcPtrCertificateStoreRelease,
       opaque(&releaseStoreCertificate), kRequired);
  slot("ikeSettings.funcPtrCertificateSelfCheck", s.funcPtrCertificateSelfCheck,
       opaque(&certificateLeafIdentityCheck), kRequired);
  slot("ikeSettings.funcPtrCertificateIssuerCheck", s.funcPtrCertificateIssuerCheck, nullptr, kOptional);  // empty
  slot("ikeSettings.funcPtrCertificateLeafDNTest", s.funcPtrCertificateLeafDNTest, opaque(&certificateLeafDNTest),
       kRequired);
  slot("ikeSettings.funcPtrCertificateOcspCheck", s.funcPtrCertificateOcspCheck, opaque(&certglue_ocsp_check),
       kRequired);
  slot("ikeSettings.funcPtrCancelFallback", s.funcPtrCancelFallback, cancel_fallback, kRequired);
  slot("ikeSettings.funcPtrEapMschapv2GetId", s.funcPtrEapMschapv2GetId, opaque(&eap_mschapv2_getid), kRequired);
  slot("ikeSettings.funcPtrEapMschapv2GetCred", s.funcPtrEapMschapv2GetCred, opaque(&eap_mschapv2_getcred),
       kRequired);
  slot("ikeSettings.funcPtrEapSpare1", s.funcPtrEapSpare1, nullptr, kOptional);  // no GTC connection type
  slot("ikeSettings.funcPtrEapSpare2", s.funcPtrEapSpare2, nullptr, kOptional);
  // The EAP-TLS slots depend on each other: eap_tls_intisys_store builds the client store and
  // records m_tls_identity on the connection record, eap_tls_getid and eap_tls_getcn both copy
  // that identity, and eap_tls_getcertstore returns the store, which is null when the profile
  // names no client certificate.
  slot("ikeSettings.funcPtrEapTlsInitStore", s.funcPtrEapTlsInitStore, opaque(&eap_tls_intisys_store), kRequired);
  slot("ikeSettings.funcPtrEapTlsGetId", s.funcPtrEapTlsGetId, opaque(&eap_tls_getid), kRequired);
  slot("ikeSettings.funcPtrEapTlsGetCn", s.funcPtrEapTlsGetCn, opaque(&eap_tls_getcn), kRequired);
  slot("ikeSettings.funcPtrEapTlsGetCertStore", s.funcPtrEapTlsGetCertStore, opaque(&eap_tls_getcertstore),
       kRequired);
  slot("ikeSettings.funcPtrGetPPKId", s.funcPtrGetPPKId, opaque(&pq_getPPKId), kRequired);
  slot("ikeSettings.funcPtrGetPPKVal", s.funcPtrGetPPKVal, opaque(&pq_getPPKVal), kRequired);
  slot("ikeSettings.funcPtrUsePPK", s.funcPtrUsePPK, opaque(&pq_use_PPK), kRequired);

  // The IKE engine's customisation hooks; IKE_init refuses to start without any of them.
  IkeCustomHooks &k = p.ikeHooks;
  slot("IkeCustomHooks.getEapProto", k.getEapProto, IKE_CUSTOM_getEapProto, kRequired);
  slot("IkeCustomHooks.getVid", k.getVid, IKE_CUSTOM_getVid, kRequired);
  slot("IkeCustomHooks.getDHGroupP1", k.getDHGroupP1, IKE_CUSTOM_getDHGroupP1, kRequired);
  slot("IkeCustomHooks.getDHGroupP2", k.getDHGroupP2, IKE_CUSTOM_getDHGroupP2, kRequired);
  slot("IkeCustomHooks.getTranform", k.getTranform, IKE_CUSTOM_getTranform, kRequired);
  slot("IkeCustomHooks.getSignatureLength", k.getSignatureLength, IKE_CUSTOM_getSignatureLength, kRequired);
  slot("IkeCustomHooks.getSignature", k.getSignature, IKE_CUSTOM_getSignature, kRequired);
  slot("IkeCustomHooks.getECMethod", k.getECMethod, IKE_CUSTOM_getECMethod, kRequired);

  // Where the UDP endpoint hands what it received.
  DatapathHooks &d = p.datapath;
  slot("DatapathHooks.ikeRecv", d.ikeRecv, ikeRecv, kRequired);
  slot("DatapathHooks.permit", d.permit, ipsec_permit, kRequired);
  slot("DatapathHooks.permitV6", d.permitV6, ipsec_permit_v6, kRequired);
  slot("DatapathHooks.keyConnect", d.keyConnect, keyConnect, kRequired);

  // Timers and the address watch.
  NetwatchHooks &w = p.watch;
  slot("NetwatchHooks.ikeIdle", w.ikeIdle, IKE_msgIdle, kRequired);
  slot("NetwatchHooks.ike2KeyUpdate", w.ike2KeyUpdate, IKE2_keyUpdate, kRequired);
  // Uses the same get_hostaddr as the glue's hostAddr, but hands back only its result and copies
  // no address out.
  slot("NetwatchHooks.getHostAddr", w.getHostAddr, [](VpnConnection *) { return get_hostaddr(); }, kRequired);
  slot("NetwatchHooks.configureTunnel", w.configureTunnel, configure_tunnel, kRequired);
  slot("NetwatchHooks.sendPing", w.sendPing, send_ping_packet, kOptional);            // unset: the same
  slot("NetwatchHooks.handleVpnError", w.handleVpnError, handle_vpn_error, kOptional);  // unset: the same
  slot("NetwatchHooks.now", w.now, nowSeconds, kOptional);  // unset: the steady clock
}

} // namespace

// A slot that leaveUnset names is skipped, not cleared: it is empty afterwards only if it was
// empty before, as in a fresh ProviderAssembly. The visitor ignores the need, so required slots
// can be left out too, and the check then reports them.
void kova_provider_fill(ProviderAssembly &parts, const std::function<bool(std::string_view)> &leaveUnset) {
  // The types of target and value are deduced anew for each slot, because the slots hold different
  // function types. Each assignment is thus checked against its own table field.
  eachSlot(parts, [&](std::string_view name, auto &target, auto value, Need) {
    if (!leaveUnset || !leaveUnset(name))
      target = value;
  });
}

std::vector<std::string> kova_provider_required_slots() {
  std::vector<std::string> names;
  // The walk needs tables to refer to, so it gets an empty assembly; this visitor neither reads
  // nor writes its slots.
  ProviderAssembly scratch;
  eachSlot(scratch, [&](std::string_view name, auto &, auto, Need need) {
    // The view may point into a temporary string of the walk, such as the row prefix joined with
    // m_init, so the name is copied into the vector. A stored view would dangle.
    if (need == kRequired)
      names.emplace_back(name);
  });
  return names;
}

int32_t kova_provider_check(const ProviderAssembly &parts) {
  // eachSlot takes a mutable reference while parts is const, so the walk runs over a copy that the
  // visitor only reads.
  ProviderAssembly copy = parts;
  int32_t missing = 0;
  eachSlot(copy, [&](std::string_view name, auto &target, auto, Need need) {
    // Carries on after a missing slot, so one run logs all of them. Only null counts as missing; a
    // slot holding the wrong function passes.
    if (need == kRequired && target == nullptr) {
      // A string_view need not end in a zero byte, so the length goes along with the pointer, cast
      // to the int that the .* precision expects.
      ALOG(kLogError, "Provider assembly: required slot %.*s is not set (%d)", static_cast<int>(name.size()),
           name.data(), kErrInvalidConfiguration);
      ++missing;
    }
  });
  return missing ? kErrInvalidConfiguration : 0;
}

int32_t kova_provider_install(const ProviderAssembly &parts) {
  if (int32_t rc = kova_provider_check(parts); rc != 0) {
    ALOG(kLogError, "Provider assembly incomplete: nothing installed, every start fails (%d)", rc);
    return rc;
  }
  for (int row = 0; row < 2; ++row) {
    // Works on a copy so that the live row's m_proto and m_transport can be carried over before
    // the whole row is overwritten. The walk never sets these two, so assigning
    // parts.transports[row] directly would lose the engine's values.
    TunnelSuite ops = parts.transports[row];
    ops.m_proto = g_tunnelSuite[row].m_proto;
    ops.m_transport = g_tunnelSuite[row].m_transport;
    g_tunnelSuite[row] = ops;
  }
  // Both hooks are optional: a null here also removes a hook that an earlier install had set.
  g_tunBatchHook = parts.tunBatch;
  g_packetWorkersHook = parts.packetWorkers;
  set_ike_glue_host(parts.glue);
  IKE_setCustomHooks(parts.ikeHooks);
  set_datapath_hooks(parts.datapath);
  set_netwatch_hooks(parts.watch);
  // This row is not part of ProviderAssembly, so neither leaveUnset nor the check covers it.
  // sizeof gives the row's full length only while zarvoKova_udid_vendorId is declared as an array,
  // not as a pointer.
  set_udid_vendor_id_row(zarvoKova_udid_vendorId, sizeof zarvoKova_udid_vendorId);
  return 0;
}

int32_t kova_provider_assemble() {
  // Lives only for this call, so install has to copy each table out; a setter that kept a pointer
  // into it would be left with a dangling one.
  ProviderAssembly parts;
  kova_provider_fill(parts);
  return kova_provider_install(parts);
}

IkeGlueHost kova_provider_ike_callbacks() {
  ProviderAssembly product;
  kova_provider_fill(product);
  // Starts empty and receives just three members, so required slots such as getHostAddr and
  // createIkeEp stay null. An assembly carrying this host would fail kova_provider_check until the
  // caller supplies the rest.
  IkeGlueHost host{};
  host.settings = product.glue.settings;
  host.ikev1SpiDelete = product.glue.ikev1SpiDelete;
  host.forgetCredentials = product.glue.forgetCredentials;
  return host;
}

IkeCustomHooks kova_provider_ike_hooks() {
  ProviderAssembly product;
  // No leaveUnset is passed, so each hook in the walk is set in the returned copy.
  kova_provider_fill(product);
  return product.ikeHooks;
}
