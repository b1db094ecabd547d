// Bringing the kit and the IKE engine up and down for one connection, and the callbacks the
// IKE engine reaches the network and the connection through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "ike/core/ike_crypto.h"
#include "ike/core/ike2_port.h"
#include "kit/ipsec/ipsec.h"
#include "support/log/logger.h"
#include "ike/v1/ikev1.h"
#include "tunnel/address/qvip_address.h"
#include "tunnel/credentials/credentials.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/errors/vpn_errors.h"
#include "tunnel/ikeglue/ike_glue.h"
#include "tunnel/modecfg/modecfg.h"

#define GLOG(level, ...) QVLOG(level, kLogModuleTunnel, __VA_ARGS__)

std::string g_auth_profile_str;
uint16_t g_auth_profile_len = 0;
int32_t g_ConnectionError = 0;

namespace {

IkeGlueHost g_host{};
const char *kAuthPrefix = "Kova Auth Profile : ";

std::mutex g_evtMtx;
std::deque<std::vector<uint8_t>> g_events;

const char *label(int l) { return kova_error_label(l); }

KovaErrorContext readErrorContext() {
  VpnConnection *c = g_vpnconnection;
  if (!c)
    return {false, 0};
  return {c->m_cert_ref.has_value(), c->m_auth_type, c->m_ppk_id.has_value()};
}

// The client certificate outside its validity (the kit's certificate statuses).
constexpr int32_t kCertExpired = -7602, kCertNotYetValid = -7603;

uint32_t serverInstanceOf(const vsk_ipaddr &local) {
  return g_host.serverInstance ? g_host.serverInstance(&local) : 0;
}

void drainEvents() {
  for (;;) {
    std::vector<uint8_t> evt;
    {
      std::lock_guard<std::mutex> lock(g_evtMtx);
      if (g_events.empty())
        return;
      evt = std::move(g_events.front());
      g_events.pop_front();
    }
    uint32_t inst = g_vpnconnection ? serverInstanceOf(g_vpnconnection->m_local_addr) : 0;
    IKE_evtRecvLocal(evt.data(), static_cast<uint32_t>(evt.size()), inst, 1);
  }
}

void defaultHandleVpnError(VpnConnection *, int32_t reason) {
  int32_t code = 0;
  if (kova_publish_code_for_status(reason, readErrorContext(), &code))
    setDisconnectStatus(code, vpn_error_name(code));
}

void handleVpnError(int32_t reason) {
  if (g_host.handleVpnError)
    g_host.handleVpnError(g_vpnconnection, reason);
  else
    defaultHandleVpnError(g_vpnconnection, reason);
}

void closeEndpoint(VpnConnection *conn, ConnectionData *d) {
  if (g_host.closeIkeEp)
    g_host.closeIkeEp(conn, d);
  if (g_host.releaseCertificates)
    g_host.releaseCertificates(conn, d);
}

// Every callback slot of the settings record, in the record's order.
void copyCallbackSlots(const ikeSettings &from, ikeSettings &to) {
#define KOVA_COPY_SLOT(slot) to.slot = from.slot;
  KOVA_COPY_SLOT(funcPtrIkeStatus)
  KOVA_COPY_SLOT(funcPtrIkeXchgSend)
  KOVA_COPY_SLOT(funcPtrIkeEvtSend)
  KOVA_COPY_SLOT(funcPtrIkeNattSend)
  KOVA_COPY_SLOT(funcPtrIkeGetHostAddr)
  KOVA_COPY_SLOT(funcPtrIkePutCfg)
  KOVA_COPY_SLOT(funcPtrIkeGetCfg)
  KOVA_COPY_SLOT(funcPtrIkeReleaseCfg)
  KOVA_COPY_SLOT(funcPtrIkeInitCfg)
  KOVA_COPY_SLOT(funcPtrIkeRespCfg)
  KOVA_COPY_SLOT(funcPtrCertificateStoreLookup)
  KOVA_COPY_SLOT(funcPtrCertificateStoreRelease)
  KOVA_COPY_SLOT(funcPtrCertificateStoreVerify)
  KOVA_COPY_SLOT(funcPtrCertificateIssuerCheck)
  KOVA_COPY_SLOT(funcPtrCertificateSelfCheck)
  KOVA_COPY_SLOT(funcPtrXauth)
  KOVA_COPY_SLOT(funcPtrGetPPKId)
  KOVA_COPY_SLOT(funcPtrGetPPKVal)
  KOVA_COPY_SLOT(funcPtrUsePPK)
  KOVA_COPY_SLOT(funcPtrCertificateLeafDNTest)
  KOVA_COPY_SLOT(funcPtrCancelFallback)
  KOVA_COPY_SLOT(funcPtrEapMschapv2GetId)
  KOVA_COPY_SLOT(funcPtrEapMschapv2GetCred)
  KOVA_COPY_SLOT(funcPtrEapSpare1)
  KOVA_COPY_SLOT(funcPtrEapSpare2)
  KOVA_COPY_SLOT(funcPtrEapTlsInitStore)
  KOVA_COPY_SLOT(funcPtrCertificateOcspCheck)
  KOVA_COPY_SLOT(funcPtrEapTlsGetId)
  KOVA_COPY_SLOT(funcPtrEapTlsGetCn)
  KOVA_COPY_SLOT(funcPtrEapTlsGetCertStore)
#undef KOVA_COPY_SLOT
}

std::string addrText(const vsk_ipaddr &a) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (a.family == VSK_AF_INET) {
    uint32_t n = htonl(a.addr.v4);
    inet_ntop(AF_INET, &n, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, a.addr.v6, buf, sizeof buf);
  }
  return buf;
}

} // namespace

void set_ike_glue_host(const IkeGlueHost &host) {
  g_host = host;
  set_kova_error_context_reader(readErrorContext);
}
IkeGlueHost &ike_glue_host() { return g_host; }

size_t ike_pending_events() {
  std::lock_guard<std::mutex> lock(g_evtMtx);
  return g_events.size();
}

// ---- Transport operations --------------------------------------------------------------

int32_t isakmp_init(VpnConnection *conn) {
  vsk_ipaddr local{};
  if (g_host.getHostAddr && !g_host.getHostAddr(conn, &local)) {
    GLOG(kLogError, " status = %s", label(KOVA_ERROR_IPADDR_NOTSET));
    return kErrInValidIPAddressAtInterface;
  }
  if (g_host.kitInit && g_host.kitInit() < 0) {
    GLOG(kLogError, " status = %s", label(KOVA_ERROR_VESKA_STACKINIT_FAILED));
    return kErrIKEModuleInitFailed;
  }
  if (g_host.eapInit && g_host.eapInit() < 0) {
    GLOG(kLogError, " status = %s", label(KOVA_ERROR_EAPINIT_FAILED));
    return kErrIKEModuleInitFailed;
  }
  if (IKE_init() < 0) {
    GLOG(kLogError, " status = %s", label(KOVA_ERROR_IKEINIT_FAILED));
    return kErrIKEModuleInitFailed;
  }
  IKEv1_init();
  IKEv1_setSpiDelete(g_host.ikev1SpiDelete);
  int32_t rc = g_host.ipsecInit ? g_host.ipsecInit() : IPSEC_init(IKE_ipsecUpcalls());
  if (rc < 0) {
    GLOG(kLogError, " status = %s", label(KOVA_ERROR_IPSECINIT_FAILED));
    return kErrIKEModuleInitFailed;
  }
  return rc;
}

void isakmp_cleanup(VpnConnection *) {
  IKE_shutdown();
  IKEv1_shutdown();
  if (g_host.eapShutdown && g_host.eapShutdown() < 0)
    GLOG(kLogError, " status = %s", label(KOVA_ERROR_EAPSHUTDOWN_FAILED));
  if (g_host.kitFree)
    g_host.kitFree();
}

uint32_t get_certificate_data_size(const uint32_t *lens, int32_t count, uint32_t clientLen) {
  GLOG(kLogInfo, "Client certificate size - %u", clientLen);
  uint32_t total = clientLen;
  for (int32_t i = 0; lens && i < count; ++i) {
    GLOG(kLogInfo, "CA[%d] certificate size - %u", i, lens[i]);
    total += lens[i];
  }
  GLOG(kLogInfo, "Total certificate data size - %u", total);
  return total;
}

void setikeoptions(VpnConnection *conn, uint32_t extraSize) {
  if (!conn)
    return;
  ikeSettings *s = IKE_ikeSettings();
  s->maxMessageSize = (conn->m_auth_type == 2 || conn->m_auth_type == 13) ? 1468 + extraSize : 1468;
  s->ikeLifetime = static_cast<uint32_t>(conn->m_ike_lifetime);
  s->ikeLifetimeMax = static_cast<uint32_t>(conn->m_ike_lifetime_max);
  s->ipsecLifetime = static_cast<uint32_t>(conn->m_ipsec_lifetime);
  s->ipsecLifetimeMax = static_cast<uint32_t>(conn->m_ipsec_lifetime_max);
  s->pfsGroup = static_cast<uint16_t>(conn->m_pfs & 0xFFFF);
  s->fragmentSize = 1264;
  s->exchangeTimeout = 20;
  s->dpdIdleTime = 60;
  s->ikeVersion = static_cast<uint8_t>(conn->m_ike_version);
  s->certChainMode = 1;
  s->xauthRole = 1;
  s->logSpdDecisions = m_bEnableCCLog == 1 ? 1 : 0;
  copyCallbackSlots(g_host.settings, *s);
  if (g_host.forgetCredentials)
    g_host.forgetCredentials();
  if (g_host.configureCertificates)
    g_host.configureCertificates(conn);
}

void setAuthProfile(VpnConnection *conn) {
  std::string name;
  if (conn && conn->m_auth_profile) {
    GLOG(kLogInfo, "Selecting auth profile now");
    if (conn->m_auth_profile->empty()) {
      GLOG(kLogError, "Auth profile set error. No profile found!");
      g_auth_profile_str.clear();
      g_auth_profile_len = 0;
      return;
    }
    name = *conn->m_auth_profile;
  } else {
    name = "default";
  }
  g_auth_profile_str = std::string(kAuthPrefix) + name;
  g_auth_profile_len = static_cast<uint16_t>(g_auth_profile_str.size());
  GLOG(conn && conn->m_auth_profile ? kLogInfo : kLogError, " Auth profile set to %s",
       g_auth_profile_str.c_str());
}

void doIkeKeyConnect(int32_t, uint32_t *evtIdOut, bool reauth) {
  VpnConnection *c = g_vpnconnection;
  if (!c)
    return;
  uint32_t inst = serverInstanceOf(c->m_local_addr);
  int32_t s = IKE_keyConnect(&c->m_gateway_addr, inst, kIkeNattPort, 1, evtIdOut, 1, reauth ? 1 : 0);
  if (s < 0) {
    GLOG(kLogError, " status = %s", label(KOVA_ERROR_IKEKEYCONNECT_FAILED));
    if (!reauth) {
      setDisconnectStatus(kErrNegotiationError, label(KOVA_ERROR_IKEKEYCONNECT_FAILED));
    } else {
      m_bReauthProgress = false;
      GLOG(kLogError, "Reauth failed");
    }
    GLOG(kLogError, " %s: IKE_keyConnect error - %d", __func__, s);
  } else if (reauth) {
    GLOG(kLogInfo, "Reauth initiated");
  }
}

void ikeReauth() {
  m_bReauthProgress = true;
  doIkeKeyConnect(0, nullptr, true);
}

void isakmp_connect(VpnConnection *conn) {
  GLOG(kLogInfo, " %s", __func__);
  g_ConnectionError = 0;
  // A group the engine has no table entry for would only show as a time-out of phase 1 (and a
  // TCP 443 attempt): the configuration is refused now.
  if (conn->m_p1_dh_group != 0 &&
      (conn->m_p1_dh_group < 0 || conn->m_p1_dh_group > 0xFFFF ||
       IKE_dhGroup(static_cast<uint16_t>(conn->m_p1_dh_group)) == nullptr)) {
    GLOG(kLogError, "KovaDHGroupType %d is not a supported group: refused", conn->m_p1_dh_group);
    setDisconnectStatus(kErrInvalidConfiguration, nullptr);
    return;
  }
  if (conn->m_conn_data) {
    // A connect over a connection that was never closed: release its endpoint first.
    closeEndpoint(conn, conn->m_conn_data);
    delete conn->m_conn_data;
  }
  conn->m_conn_data = new ConnectionData();
  GLOG(kLogInfo, " %s: Re-creating connection data", __func__);
  conn->m_conn_data->m_fallback_allowed = 1;
  if (conn->m_ocsp && g_host.initOcsp)
    g_host.initOcsp(conn->m_fips != 0, conn->m_ocsp != 0, conn->m_ocsp_fallback != 0);
  if (conn->m_suiteb)
    g_oSecuProto = 1;
  IKE_keyFlush();
  if (g_host.ipsecInitSpd)
    g_host.ipsecInitSpd();
  else
    IPSEC_initSpd();
  if (g_host.initUdid)
    g_host.initUdid();
  setikeoptions(conn, 0);
  setAuthProfile(conn);
  GLOG(kLogInfo, " %s: Auth Type -%d ", __func__, conn->m_auth_type);

  int32_t status = ERR_GENERAL;
  if (conn->m_auth_type == 1) {
    GLOG(kLogInfo, "IKE_initServer AUTH_TYPE_PSK");
    if (conn->m_psk) {
      GLOG(kLogInfo, " %s: Initializng ike server with psk and hex based psk - %d", __func__,
           conn->m_hex_psk);
      status = IKE_initServer(nullptr, conn->m_psk->c_str(), static_cast<int32_t>(conn->m_psk->size()),
                              conn->m_hex_psk != 0);
      if (status < 0)
        GLOG(kLogError, " status = %s", label(KOVA_ERROR_IKEINITSERER_FAILED));
      else
        GLOG(kLogInfo, "isakmp_connect::IKE_initServer - success");
    } else {
      GLOG(kLogError, "isakmp_connect::IKE_initServer - m_preSharedKey=null");
    }
  } else if (conn->m_auth_type == 2) {
    const void *chain = nullptr;
    uint32_t clientLen = 0, interLen = 0;
    const int32_t got = conn->m_cert_ref && g_host.getCertContext
                            ? g_host.getCertContext(conn, &chain, &clientLen, &interLen)
                            : -1;
    if (got == kCertExpired || got == kCertNotYetValid) {
      // Refused before anything is sent: a certificate failure, its dates in the words the
      // certificate services left for this disconnect.
      GLOG(kLogError, " status = %s reason = %d", label(KOVA_ERROR_CERT_GENERAL_ERROR), got);
      setDisconnectStatus(kErrCERT, label(KOVA_ERROR_CERT_GENERAL_ERROR));
      return;
    }
    if (got >= 0 && chain) {
      setikeoptions(conn, get_certificate_data_size(&interLen, 1, clientLen));
      status = IKE_initServer(chain, nullptr, 0, 0);
      if (status < 0)
        GLOG(kLogError, " status = %s", label(KOVA_ERROR_IKEINITSERER_FAILED));
      GLOG(kLogInfo, "IKE_initServer AUTH_TYPE_CERT");
    }
  } else {
    // EAP-TLS presents the same identity inside IKE_AUTH: refused before anything is sent too.
    if (conn->m_auth_type == 13 && conn->m_cert_ref) {
      const int32_t valid = client_certificate_validity(conn->m_cert_ref->data(),
                                                        static_cast<uint32_t>(conn->m_cert_ref->size()));
      if (valid == kCertExpired || valid == kCertNotYetValid) {
        GLOG(kLogError, " status = %s reason = %d", label(KOVA_ERROR_CERT_GENERAL_ERROR), valid);
        setDisconnectStatus(kErrCERT, label(KOVA_ERROR_CERT_GENERAL_ERROR));
        return;
      }
    }
    status = IKE_initServer(nullptr, nullptr, 0, 0);
    if (status < 0)
      GLOG(kLogError, " status = %s", label(KOVA_ERROR_IKEINITSERER_FAILED));
  }
  GLOG(kLogInfo, " %s: init server return code - %d", __func__, status);
  if (status < 0) {
    GLOG(kLogError, " status = %s", label(KOVA_ERROR_IKEINITSERER_FAILED));
    setDisconnectStatus(kErrNegotiationError, label(KOVA_ERROR_IKEINITSERER_FAILED));
    return;
  }
  GLOG(kLogInfo, " %s: Creating ike ep", __func__);
  if (g_host.createIkeEp && !g_host.createIkeEp(conn, conn->m_conn_data)) {
    GLOG(kLogError, " status = %s", label(KOVA_ERROR_IKEEP_CREATE_FAILED));
    setDisconnectStatus(kErrNegotiationError, label(KOVA_ERROR_IKEEP_CREATE_FAILED));
    return;
  }
  GLOG(kLogInfo, "GateWay ip %s", addrText(conn->m_gateway_addr).c_str());
  GLOG(kLogInfo, " %s: Doing IKE_keyConnect", __func__);
  doIkeKeyConnect(0, nullptr, false);
  GLOG(kLogInfo, " %s: Setup Complete. Starting ike idle timer", __func__);
  if (g_host.enableIdleTimer)
    g_host.enableIdleTimer(true);
  GLOG(kLogInfo, " isakmp_connect() complete. Negotiating.");
}

// Tears the connection's IKE state down without publishing a status: an address change
// closes and connects again, and the provider must stay alive through that.
void isakmp_close(VpnConnection *conn) {
  GLOG(kLogInfo, " %s: Stopping ike idle timer and dpd timer", __func__);
  if (g_host.enableIdleTimer)
    g_host.enableIdleTimer(false);
  if (g_host.checkDpd)
    g_host.checkDpd(false);
  if (g_host.stopOcsp)
    g_host.stopOcsp();
  // Both watches end here, on the loop: a watch left running posts to a loop that is gone once
  // the process ends. A reconnect starts them again when its tunnel settings are applied.
  if (g_host.stopWatchers)
    g_host.stopWatchers();
  ConnectionData *d = conn ? conn->m_conn_data : nullptr;
  if (d) {
    if (d->m_child_spi_r && d->m_child_spi_i) {
      uint32_t spis[2] = {d->m_child_spi_r, d->m_child_spi_i};
      IPSec_DeleteInform(spis);
      // The gateway's answer to an IKEv2 Delete must find the socket open: closed, the gateway
      // gets an ICMP port unreachable instead. A short bound: the stop does not hang on it.
      constexpr int kDeleteAnswerMs = 1000;
      if (g_host.awaitIkeAnswers && IKE_deletesUnanswered() > 0)
        g_host.awaitIkeAnswers(conn, kDeleteAnswerMs, [] { return IKE_deletesUnanswered() == 0; });
      IKE_keyDelete(&conn->m_gateway_addr, serverInstanceOf(conn->m_local_addr), 0, 1);
    }
    IKE_keyFlush();
    closeEndpoint(conn, d);
    delete d;
    conn->m_conn_data = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(g_evtMtx);
    g_events.clear();
  }
  GLOG(kLogInfo, " isakmp_close() complete");
}

// The final teardown: the one place a deliberate end is published.
void isakmp_exithdlr(VpnConnection *conn) {
  GLOG(kLogInfo, " Close VPN Connection and Exit the Plugin");
  bool wasUp = conn && conn->m_conn_data && conn->m_conn_data->m_child_spi_r &&
               conn->m_conn_data->m_child_spi_i;
  isakmp_close(conn);
  if (wasUp)
    setDisconnectStatus(0, "kOK");
}

void isakmp_envhdlr(VpnConnection *conn) {
  GLOG(kLogInfo, " isakmp_envhdlr() called for transport unavail\n");
  conn->m_prev_local_addr = conn->m_local_addr;
  if (g_host.startReachability)
    g_host.startReachability(conn);
  // The watch has a thread of its own that only posts to the loop; it is started (and later
  // stopped) on the loop, so its owner is never touched from two threads.
  if (g_host.registerLocalIPChanges) {
    GLOG(kLogInfo, "registerLocalIPChanges");
    g_host.registerLocalIPChanges();
  }
}

void isakmp_authhdlr(VpnConnection *conn, const char *user, void *value) {
  ConnectionData *d = conn ? conn->m_conn_data : nullptr;
  if (!d || !d->m_auth_reply)
    return;
  GLOG(kLogInfo, " isakmp_authhdlr called for username = %s", user ? user : "");
  auto reply = reinterpret_cast<XauthReplyFn>(d->m_auth_reply);
  if (user) {
    conn->m_xauth_user = std::string(user);
    conn->m_user_text = std::string(user);
    reply(d->m_auth_reply_ctx, user, static_cast<const char *>(value), nullptr, nullptr, nullptr);
  } else {
    std::string copy = conn->m_xauth_user.value_or("");
    reply(d->m_auth_reply_ctx, copy.c_str(), static_cast<const char *>(value), nullptr, nullptr, nullptr);
  }
}

void isakmp_bannerhdlr(VpnConnection *) {}

// ---- Callbacks -------------------------------------------------------------------------

int32_t ikeXchgSend(const vsk_ipaddr *peer, uint16_t port, const uint8_t *data, uint32_t len,
                    uint32_t, uint8_t) {
  VpnConnection *c = g_vpnconnection;
  ConnectionData *d = c ? c->m_conn_data : nullptr;
  if (!d) {
    GLOG(kLogError, "Sending ike xchng no ike data");
    return ERR_IKE_BAD_ARG;
  }
  if (c->m_transport == kTransportUdp) {
    if (d->m_ike_fd < 0) {
      GLOG(kLogError, "Sending ike xchng no socket data");
      return ERR_IKE_BAD_ARG;
    }
    sockaddr_storage ss;
    const socklen_t sl = toSockaddr(*peer, port, ss);
    ssize_t n = sendto(d->m_ike_fd, data, len, 0, reinterpret_cast<sockaddr *>(&ss), sl);
    if (n < 0)
      GLOG(kLogError, " status = %s %d", label(KOVA_ERROR_UDP_SEND_FAILED), errno);
    return static_cast<int32_t>(n);
  }
  if (peer->family != VSK_AF_INET) {
    GLOG(kLogInfo, "SSL Fallback is not supported for IPV6 peer address");
    return ERR_IKE_BAD_ARG;
  }
  // One record of the TCP 443 framing: record header, three zero bytes, IPv4 and UDP headers.
  std::vector<uint8_t> rec(len + 36, 0);
  uint32_t recLen = len + 31;
  rec[0] = 23;
  rec[1] = 3;
  rec[2] = 1;
  rec[3] = static_cast<uint8_t>(recLen >> 8);
  rec[4] = static_cast<uint8_t>(recLen);
  uint8_t *ip = rec.data() + 8;
  uint16_t ipLen = static_cast<uint16_t>(len + 28);
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(ipLen >> 8);
  ip[3] = static_cast<uint8_t>(ipLen);
  ip[8] = 64;
  ip[9] = 17;
  uint32_t src = htonl(c->m_local_addr.addr.v4), dst = htonl(peer->addr.v4);
  std::memcpy(ip + 12, &src, 4);
  std::memcpy(ip + 16, &dst, 4);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2)
    sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16)
    sum = (sum & 0xFFFF) + (sum >> 16);
  uint16_t ck = static_cast<uint16_t>(~sum);
  ip[10] = static_cast<uint8_t>(ck >> 8);
  ip[11] = static_cast<uint8_t>(ck);
  uint8_t *udp = ip + 20;
  udp[0] = static_cast<uint8_t>(d->m_ike_port >> 8);
  udp[1] = static_cast<uint8_t>(d->m_ike_port);
  udp[2] = static_cast<uint8_t>(port >> 8);
  udp[3] = static_cast<uint8_t>(port);
  uint16_t ul = static_cast<uint16_t>(len + 8);
  udp[4] = static_cast<uint8_t>(ul >> 8);
  udp[5] = static_cast<uint8_t>(ul);
  std::memcpy(udp + 8, data, len);
  if (g_host.tcpSend)
    g_host.tcpSend(c, rec.data(), static_cast<uint32_t>(rec.size()));
  return ERR_IKE_BAD_ARG;
}

// Called with the engine mutex held: the event waits in an in-process queue and the event loop
// hands it back to the engine on a later turn.
int32_t ikeEvtSend(const uint8_t *evt, uint32_t len, const vsk_ipaddr *, uint32_t) {
  VpnConnection *c = g_vpnconnection;
  if (!c || !c->m_conn_data || !evt || len != kIkeEventLen)
    return ERR_IKE_BAD_EVENT;
  {
    std::lock_guard<std::mutex> lock(g_evtMtx);
    if (g_events.size() >= kIkeEventQueueMax)
      return ERR_IKE_BAD_EVENT;
    g_events.emplace_back(evt, evt + len);
  }
  kova::platform::mainLoop().post(drainEvents);
  return 0;
}

int32_t ikeGetHostAddr(vsk_ipaddr *out, uint32_t serverInst) {
  GLOG(kLogInfo, "ServerInstance = %u\n", serverInst);
  VpnConnection *c = g_vpnconnection;
  std::memset(out, 0, sizeof *out);
  if (!c)
    return 0;
  out->family = c->m_local_addr.family;
  if (out->family == VSK_AF_INET) {
    out->addr.v4 = c->m_local_addr.addr.v4;
    GLOG(kLogInfo, "ikeGetHostAddr %s , family %d", addrText(*out).c_str(), out->family);
  } else {
    std::memcpy(out->addr.v6, c->m_local_addr.addr.v6, 16);
    out->scope = c->m_local_addr.scope;
  }
  return 0;
}

int32_t ikeNattSend(void) {
  VpnConnection *c = g_vpnconnection;
  if (!c || !c->m_conn_data || c->m_conn_data->m_ike_fd < 0) {
    GLOG(kLogError, "Connection data is already flush so not retuning NAT Port");
    return ERR_IKE_BAD_ARG;
  }
  return c->m_conn_data->m_ike_port;
}

static int saVersion(const ikeSa *sa) { return (sa->id & IKE2_SA_ID_BIT) ? 2 : 1; }

// Publishes the failure of an IKE SA or of its child: with words where what the IKE SA knows
// names the cause more closely than the status (the IKEv2 engine keeps the error notification
// the gateway refused the exchange with; 31 marks the session limit instead), else as before.
static void publishSaFailure(int32_t reason, const ikeSa *ike) {
  const uint16_t notify = ike && saVersion(ike) == 2 && ike->sessionLimitMark > 0 && ike->sessionLimitMark != 31
                              ? static_cast<uint16_t>(ike->sessionLimitMark)
                              : 0;
  KovaFailure f = kova_failure_for_status(reason, readErrorContext(), notify);
  if (reason == ERR_IKE_TIMEOUT && g_vpnconnection) {
    const VpnConnection *c = g_vpnconnection;
    f.detail = kova_unanswered_detail(c->m_server.value_or(std::string()),
                                      PacketTunnelBridge::sharedInstance().credentialsRequested(),
                                      c->m_transport == kTransportTcp443 ? "IKE over TCP 443" : "IKE over UDP");
  }
  if (!f.detail.empty() && reason != STATUS_IKE_PENDING) {
    GLOG(kLogError, " %s: MError-%d KovaErrorCode-%d KovaErrorString-%s: %s", __func__, reason, f.code,
         vpn_error_name(f.code), f.detail.c_str());
    setDisconnectStatusWithDetail(f.code, f.detail);
    return;
  }
  handleVpnError(reason);
}

void send_ike_error_msg_ui(ikeSa *sa) {
  if (!sa) {
    GLOG(kLogError, "SA NULL (internal error) in error msg");
    setDisconnectStatus(kErrInternal, "kErrInternal");
    return;
  }
  if (sa->merror == ERR_IKE_TIMEOUT && sa->state >= IKE_STATE_MAIN_I1 && sa->state <= IKE_STATE_MAIN_I_DONE)
    GLOG(kLogError, "ike timeout at state: %d", sa->state);
  publishSaFailure(sa->merror, sa);
}


// An established SA of either version that failed (its gateway silent, an exchange timed out, a
// refusal, its lifetime used up) leaves no tunnel behind: the end reaches the application. A
// successor's retirement and the engine's own upkeep do not.
static bool endsTunnel(const ikeSa *sa) {
  if (sa->merror >= 0 || (sa->flags & (IKE_SA_FLAG_REAUTH | IKE_SA_FLAG_REPLACED)))
    return false;
  switch (sa->merror) {
  case STATUS_IKE_REKEY:
  case STATUS_IKE_LIFETIME_REAUTH:
  case STATUS_IKE_INITIAL_CONTACT:
  case STATUS_IKE_ADDRESS_CHANGE:
    return false;
  default:
    return true;
  }
}

// The state of an IKE SA: failed (0), deleted (2), its peer dead (3), reauthentication asked (5).
static void onIkeSaStatus(int32_t type, uint32_t id, ikeSa *sa, VpnConnection *c) {
  if (!sa) {
    GLOG(kLogError, " status = %s", label(KOVA_ERROR_IKESA_INVALIDPTR));
    return;
  }
  if (type > 5)
    return;
  const char *role = (sa->flags & IKE_SA_FLAG_INITIATOR) ? " I" : " R";
  int v = saVersion(sa);
  switch (type) {
  case 0: {
    GLOG(kLogError, " status = %s using [v%d%s] (id=0x%x)", label(KOVA_ERROR_IKESA_FAILED), v, role, id);
    GLOG(kLogError, " status = %s reason = %d", label(KOVA_ERROR_IKESA_FAILED), sa->merror);
    if (sa->merror == STATUS_IKE2_SESSION_LIMIT || sa->merror == STATUS_IKE_MAX_SESSION)
      GLOG(kLogDebug, "*** pxIPsecSa->merror = STATUS_IKE_MAX_SESSION_AUTH_FAILED kVPNTunnelStatusDisconnected");
    // An IKEv2 SA the gateway started toward us that never came up leaves the connection as
    // it is: the SA the client made still carries the tunnel.
    if (v == 2 && !(sa->flags & IKE_SA_FLAG_INITIATOR)) {
      GLOG(kLogInfo, " IKE SA started by the gateway (id=0x%x) ended before it was up", id);
      return;
    }
    ConnectionData *d = c ? c->m_conn_data : nullptr;
    if (sa->merror == ERR_IKE_TIMEOUT && c && c->m_transport == kTransportUdp && d &&
        d->m_fallback_allowed) {
      if (!g_host.startFallback) {
        GLOG(kLogError, " status = %s", label(KOVA_ERROR_UDP_CONNECT_FAILED));
        setDisconnectStatus(kErrNegotiationError, label(KOVA_ERROR_UDP_CONNECT_FAILED));
        send_ike_error_msg_ui(sa);
        return;
      }
      // The fallback connects again through the engine, so it runs on a later loop turn.
      kova::platform::mainLoop().post(g_host.startFallback);
      return;
    }
    send_ike_error_msg_ui(sa);
    return;
  }
  case 2: {
    // The gateway's Delete and a lifetime run out end the connection whatever the SA was; IKEv1
    // deletes an established SA for a time-out only when the connect's own configuration
    // request went unanswered: that connect is over too.
    const bool ends =
        sa->merror == STATUS_IKE_DELETED_BY_PEER || sa->merror == STATUS_IKE_LIFETIME_SECS || endsTunnel(sa);
    // A deletion that ends nothing (a rekey's or a reauthentication's predecessor) is upkeep,
    // not an error.
    const int32_t level = ends ? kLogError : kLogDebug;
    GLOG(level, " status = %s type = %d using [v%d%s] (id=0x%x)", label(KOVA_ERROR_IKESA_FAILED), type, v,
         role, id);
    if (sa->merror) {
      GLOG(level, " status = %s type = %d reason = %d", label(KOVA_ERROR_IKESA_FAILED), type, sa->merror);
      if (ends)
        send_ike_error_msg_ui(sa);
      else if (sa->merror == STATUS_IKE_REKEY)
        GLOG(kLogInfo, "STATUS_IKE_REKEY type = %d reason = %d", type, sa->merror);
    }
    if (sa->flags & IKE_SA_FLAG_REAUTH)
      GLOG(kLogInfo, "OLD REAUTHED IKE_SA(IKE_SA_FLAG_REAUTH) (id=0x%x) deleted", id);
    if (sa->merror == STATUS_IKE_LIFETIME_REAUTH)
      GLOG(kLogInfo, "OLD REAUTHED IKE_SA(STATUS_IKE_LIFETIME_REAUTH) (id=0x%x) deleted", id);
    return;
  }
  case 3:
    GLOG(kLogError, "Dead peer detected");
    GLOG(kLogError, " IST_DPD status = %s type = %d using [v%d%s] (id=0x%x)",
         label(KOVA_ERROR_IKESA_FAILED), type, v, role, id);
    if (sa->merror)
      GLOG(kLogError, " IST_DPD status = %s type = %d reason = %d", label(KOVA_ERROR_IKESA_FAILED),
           type, sa->merror);
    GLOG(kLogError, "Tunnel is dead closing the connection and start a new one");
    // The engine keeps probing an IKEv1 SA whose peer stopped answering, so nothing else would
    // end the tunnel while its data still flows: the end is the gateway's silence, told as
    // every unanswered IKE is, and the application starts a new connection on it.
    publishSaFailure(ERR_IKE_TIMEOUT, sa);
    return;
  case 5:
    GLOG(kLogInfo, "  ReAuth for old IKE_SA [v%d%s] (id=0x%x) requested", v, role, id);
    // Outside the engine mutex, on the loop that owns the connection record.
    kova::platform::mainLoop().post(ikeReauth);
    return;
  default:
    return;
  }
}

// A child SA (or an IKEv2 exchange that carries one) that failed.
static void onChildFailed(int32_t cat, void *record, ikeSa *ike, int v) {
  auto *child = cat == IKE_STATUS_CAT_CHILD ? static_cast<ipsecSa *>(record) : nullptr;
  const char *role = child && (child->flags & IPSEC_SA_INITIATOR) ? " I" : " R";
  int32_t reason = child ? child->merror : 0;
  GLOG(kLogError, " status = %s using [v%d%s] , IKE SA[(id=0x%x)]", label(KOVA_ERROR_CHILDSA_FAILED), v,
       role, ike ? ike->id : 0);
  if (v == 1) {
    GLOG(kLogError, " status = %s using [v%d%s]", "IKEV1 child sa failed", v, role);
  } else if (reason == STATUS_IKE2_SESSION_LIMIT || reason == STATUS_IKE_MAX_SESSION) {
    GLOG(kLogDebug, "*** pxIPsecSa->merror = STATUS_IKE_MAX_SESSION_AUTH_FAILED kVPNTunnelStatusDisconnected");
  } else if (reason != ERR_IKE_TIMEOUT) {
    GLOG(kLogDebug, "*** pxIPsecSa->merror != ERR_IKE_TIMEOUT kVPNTunnelStatusDisconnected");
    GLOG(kLogError, " status = %s", "*** pxIPsecSa->merror != ERR_IKE_TIMEOUT ikev2");
  }
  if (reason != 0 && child) {
    if (ike && (ike->flags & IKE_SA_FLAG_REAUTH)) {
      GLOG(kLogInfo, "Ignore CHILD_SA[v%d] FAILURE MSG while IKE SA[(id=0x%x)] REAUTH in PROGRESS", v,
           ike->id);
      return;
    }
    GLOG(kLogError, " status = %s reason = %d]", label(KOVA_ERROR_CHILDSA_FAILED), reason);
    if (v == 1 || reason != ERR_IKE_TIMEOUT)
      publishSaFailure(reason, ike);
  }
}

// A child SA up: the tunnel is configured once, and again when the gateway moves or a
// reauthentication changes the address it gives.
static void onChildUp(int32_t cat, void *record, ikeSa *ike, int v, VpnConnection *c) {
  auto *child = cat == IKE_STATUS_CAT_CHILD ? static_cast<ipsecSa *>(record) : nullptr;
  GLOG(kLogDebug, "CHILD_SA created [v%d%s]", v,
       child && (child->flags & IPSEC_SA_INITIATOR) ? " I" : " R");
  ConnectionData *d = c ? c->m_conn_data : nullptr;
  if (child && d && child->numProtos > 0) {
    d->m_child_spi_r = child->protos[0].spiR;
    d->m_child_spi_i = child->protos[0].spiI;
  }
  // The tunnel configuration is the engine's own unless the host stands in for it.
  bool (*configure)(VpnConnection *) =
      g_host.configureTunnel ? g_host.configureTunnel : [](VpnConnection *) { return configure_tunnel(); };
  // An IKEv2 SA the gateway moved to another address of its own: the data path and the host
  // route to the gateway follow, on the loop (outside the engine mutex).
  if (cat == IKE_STATUS_CAT_XCHG2 && ike && v == 2 && c && c->m_transport == kTransportUdp && d &&
      d->m_controller_check && !IKE_addrEqual(&ike->peerAddr, &c->m_gateway_addr)) {
    GLOG(kLogInfo, "The gateway moved the IKE SA (id=0x%x) to another address", ike->id);
    kova::platform::mainLoop().post([to = ike->peerAddr, configure] {
      VpnConnection *now = g_vpnconnection;
      if (now == nullptr || IKE_addrEqual(&to, &now->m_gateway_addr))
        return;
      if (g_host.gatewayMoved)
        g_host.gatewayMoved(now, &to);
      if (!configure(now))
        GLOG(kLogError, " status = %s", label(KOVA_ERROR_TUNNEL_CONFIGURE_ERROR));
    });
  }
  if (d && !d->m_controller_check) {
    if (configure(c)) {
      d->m_controller_check = 1;
    } else {
      // Settings that could not be applied leave no usable tunnel: end it, start no
      // liveness check.
      GLOG(kLogError, " status = %s", label(KOVA_ERROR_TUNNEL_CONFIGURE_ERROR));
      if (g_host.checkDpd)
        g_host.checkDpd(false);
      setDisconnectStatus(kErrInvalidConfiguration, label(KOVA_ERROR_TUNNEL_CONFIGURE_ERROR));
      return;
    }
  }
  if (m_bReauthProgress) {
    m_bReauthProgress = false;
    kova::platform::mainLoop().post([] { sendDiagnosticLog(20); });
    GLOG(kLogDebug, "Reauth successful");
    if (c && c->m_prev_assigned_ip.addr.v4 != 0 &&
        c->m_prev_assigned_ip.addr.v4 != c->m_assigned_ip.addr.v4) {
      GLOG(kLogInfo, "assigned IP has changed during Reauth");
      configure(c);
    }
  }
}

void ikestat_cbh(int32_t cat, int32_t type, uint32_t id, void *record, void *record2) {
  GLOG(kLogInfo, " ikestat_cbh cat = %d type %d", cat, type);
  VpnConnection *c = g_vpnconnection;
  if (cat == IKE_STATUS_CAT_IKESA) {
    onIkeSaStatus(type, id, static_cast<ikeSa *>(record), c);
    return;
  }
  if (cat != IKE_STATUS_CAT_CHILD && cat != IKE_STATUS_CAT_XCHG2)
    return;
  if (g_host.enableIdleTimer)
    g_host.enableIdleTimer(false);
  if (g_host.checkDpd)
    g_host.checkDpd(true);
  auto *ike = static_cast<ikeSa *>(record2);
  int v = ike ? saVersion(ike) : 1;
  if (type == 0)
    onChildFailed(cat, record, ike, v);
  else if (type == 1)
    onChildUp(cat, record, ike, v, c);
}
