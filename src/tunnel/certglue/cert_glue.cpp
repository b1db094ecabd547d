#include "tunnel/certglue/cert_glue.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ike/cert/ike_cert.h"
#include "support/certificates/kovaplugin_cert.h"
#include "kit/common/types.h"
#include "support/log/logger.h"
#include "tunnel/credentials/credentials.h"
#include "tunnel/engine/packet_tunnel_bridge.h"

#define CGLOG(level, ...) QVLOG(level, kLogModuleTunnel, __VA_ARGS__)

namespace {

// The identity of the running connection; the engine thread is the only user.
CertServicesRecord g_rec;
certDescriptor g_desc{};
// The connection record the certificate cache was last reset for.
const ConnectionData *g_cacheFor = nullptr;

int32_t chainVerify(uint32_t inst, const ikeCertListNode *chain) { return verifyChainInStore(inst, chain); }

void freeDescriptor() {
  std::free(g_desc.pCertificate);
  g_desc = certDescriptor{};
}

} // namespace

int32_t certglue_get_cert_context(VpnConnection *conn, const void **chain, uint32_t *clientLen,
                                  uint32_t *intermediatesLen) {
  if (!conn || !conn->m_cert_ref || !chain || !clientLen || !intermediatesLen)
    return -1;
  certglue_release();
  if (getcert_context(g_rec, &*conn->m_cert_ref, &g_desc) != 0) {
    certservices_reset(g_rec);
    g_desc = certDescriptor{};
    return -1;
  }
  if (const int32_t st = client_certificate_validity(g_desc.pCertificate, g_desc.certLength); st != 0) {
    certglue_release();
    return st;
  }
  if (conn->m_conn_data) {
    conn->m_conn_data->m_sign_len = g_rec.m_sign_len;
    conn->m_conn_data->m_key_kind = g_rec.m_key_kind;
    conn->m_conn_data->m_tls_identity = g_rec.m_tls_identity;
  }
  // The client's CA certificates follow its own in the CERT payloads.
  IKE_certSetIntermediates(g_InterCerts, g_nIntermediateCerts);
  uint32_t inter = 0;
  for (int32_t i = 0; i < g_nIntermediateCerts && i < 8; ++i)
    inter += g_InterCerts[i].certLength;
  *chain = &g_desc;
  *clientLen = g_desc.certLength;
  *intermediatesLen = inter;
  return 0;
}

int32_t certglue_sign(const uint8_t *hash, uint16_t hashLen, uint8_t **sigOut) {
  return getsign(g_rec, hash, hashLen, sigOut);
}

int32_t certglue_ocsp_check(int32_t flag, const ikeCertListNode *chain) {
  auto l = copyCertList(chain);
  return verifyCertificatesForOCSPStatus(flag, l.empty() ? nullptr : l.data());
}

void certglue_init_ocsp(bool fips, bool enabled, bool lenient) {
  init_ocsp({static_cast<uint8_t>(fips), static_cast<uint8_t>(enabled), static_cast<uint8_t>(lenient)});
}

void certglue_stop_ocsp() { stop_ocsp(); }

void certglue_configure(VpnConnection *conn) {
  if (!conn)
    return;
  // What the gateway's certificate is held against: the configured server, the profile's DN
  // filters, revocation and Suite B.
  CertServicesConfig cfg;
  cfg.suiteB = conn->m_suiteb != 0;
  cfg.ocsp = conn->m_ocsp != 0;
  cfg.rdnFilters = arrayRDNSValues;
  cfg.gateway = conn->m_server.value_or("");
  certservices_configure(cfg);
  // The chain operations and the full chain check; the peer-key cache starts empty for each
  // new connection (setikeoptions runs twice per connect for certificates).
  IKE_certRegister(chainVerify);
  if (conn->m_conn_data != g_cacheFor) {
    g_cacheFor = conn->m_conn_data;
    IKE_initCertCache();
  }
}

void certglue_release() {
  freeDescriptor();
  certservices_reset(g_rec);
  IKE_certSetIntermediates(nullptr, 0);
  eap_tls_release_store();
  cleanup_certstore();
}

void certglue_close(VpnConnection *, ConnectionData *d) {
  if (d)
    d->m_tls_identity.reset();
  certglue_release();
}
