// The EAP-TLS client store: the user's identity (the certificate of "certificateRef" and its
// key, or the card that holds the key) and the trust folder's anchors, the only certificates the
// gateway's TLS chain is held against.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>

#include "kit/cert/cert_store.h"
#include "kit/common/types.h"
#include "support/certificates/kovaplugin_cert.h"
#include "support/certificates/x509_helpers.h"
#include "support/log/logger.h"
#include "tunnel/credentials/credentials.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/engine/vpn_connection.h"

#define CLOG(level, ...) QVLOG(level, kLogModuleTunnel, __VA_ARGS__)

namespace {
certStorePtr g_pSslClientCertStore = nullptr;
// The identity whose key stays on a card: its certificate services, kept while the store is.
CertServicesRecord g_cardIdentity;

sbyte4 signOnCard(void *, const ubyte *data, ubyte4 len, ubyte **sig) {
  if (len > 0xFFFF)
    return -1;
  return getsign(g_cardIdentity, data, static_cast<uint16_t>(len), sig);
}
}  // namespace

void eap_tls_intisys_store(uint32_t) {
  eap_tls_release_store();
  VpnConnection *c = g_vpnconnection;
  if (!c || !c->m_cert_ref || c->m_cert_ref->empty()) {
    CLOG(kLogError, "EAP-TLS: no client certificate in the profile");
    return;
  }
  CertServicesRecord rec;
  certDescriptor desc{};
  if (getcert_context(rec, &*c->m_cert_ref, &desc) != 0) {
    certservices_reset(rec);
    return;
  }
  if (c->m_conn_data) {
    c->m_conn_data->m_tls_identity = rec.m_tls_identity;
    c->m_conn_data->m_sign_len = rec.m_sign_len;
    c->m_conn_data->m_key_kind = rec.m_key_kind;
  }
  // A key in the keychain goes to the TLS engine in its PKCS #8 form; a key that stays on a card
  // signs there, with the PIN saved for it, as IKE signatures do.
  unsigned char *key = nullptr;
  int keyLen = rec.m_private_key ? i2d_PrivateKey(rec.m_private_key, &key) : 0;
  if (CERT_STORE_createStore(&g_pSslClientCertStore) < 0) {
    CLOG(kLogError, " status = %s ", "KOVA_ERROR_CERT_STORE_CREATE_FAILED");
  } else if (keyLen <= 0 && isSmartCardCert) {
    MSTATUS s = CERT_STORE_addIdentitySigner(g_pSslClientCertStore, desc.pCertificate, desc.certLength, signOnCard,
                                             nullptr);
    if (s < 0) {
      CLOG(kLogError, " status = %s reason = %d", "KOVA_ERROR_CERT_STORE_ADDIDENTITY_ERROR", s);
      eap_tls_release_store();
    } else {
      CLOG(kLogInfo, "EAP-TLS signs with the key on the smart card");
      g_cardIdentity.m_sign_len = rec.m_sign_len;
      g_cardIdentity.m_key_kind = rec.m_key_kind;
      g_cardIdentity.m_client_cert = rec.m_client_cert;
      g_cardIdentity.m_tls_identity = rec.m_tls_identity;
    }
  } else if (keyLen <= 0) {
    // Without its key the store would only let the gateway refuse us later; fail here instead.
    CLOG(kLogError, " status = %s reason = %d", "KOVA_ERROR_CERT_STORE_ADDIDENTITY_ERROR", -1);
    eap_tls_release_store();
  } else {
    MSTATUS s = CERT_STORE_addIdentity(g_pSslClientCertStore, desc.pCertificate, desc.certLength, key,
                                       static_cast<ubyte4>(keyLen));
    if (s < 0) {
      CLOG(kLogError, " status = %s reason = %d", "KOVA_ERROR_CERT_STORE_ADDIDENTITY_ERROR", s);
      eap_tls_release_store();
    }
  }
  if (g_pSslClientCertStore) {
    // The client's own intermediates travel with its certificate.
    for (int32_t i = 0; i < g_nIntermediateCerts && i < 8; ++i)
      if (g_InterCerts[i].pCertificate)
        CERT_STORE_addIntermediate(g_pSslClientCertStore, g_InterCerts[i].pCertificate, g_InterCerts[i].certLength);
    std::string folder = kova::certs::trustFolder();
    sbyte4 n = CERT_STORE_addTrustPointsFromDir(g_pSslClientCertStore, folder.c_str());
    CLOG(kLogInfo, "EAP-TLS trust anchors: %d from %s", int(n < 0 ? 0 : n), folder.c_str());
  }
  if (key) {
    OPENSSL_cleanse(key, static_cast<size_t>(keyLen));
    OPENSSL_free(key);
  }
  std::free(desc.pCertificate);
  certservices_reset(rec);
}

int32_t client_certificate_validity(const uint8_t *der, uint32_t len) {
  const unsigned char *p = der;
  X509 *x = p ? d2i_X509(nullptr, &p, static_cast<long>(len)) : nullptr;
  if (!x)
    return 0;
  const std::time_t now = std::time(nullptr);
  int32_t st = 0;
  const char *what = nullptr;
  const ASN1_TIME *when = nullptr;
  if (X509_cmp_time(X509_get0_notAfter(x), const_cast<std::time_t *>(&now)) < 0) {
    st = ERR_CERT_EXPIRED, what = "expired on", when = X509_get0_notAfter(x);
  } else if (X509_cmp_time(X509_get0_notBefore(x), const_cast<std::time_t *>(&now)) > 0) {
    st = ERR_CERT_START_TIME_VALID_IN_FUTURE, what = "is valid only from", when = X509_get0_notBefore(x);
  }
  if (st != 0) {
    std::tm tm{};
    char date[40] = "an unreadable date";
    if (ASN1_TIME_to_tm(when, &tm) == 1)
      std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &tm);
    const std::string detail = std::string("The client certificate ") + what + " " + date + "; it was not sent.";
    CLOG(kLogError, "%s", detail.c_str());
    PacketTunnelBridge::sharedInstance().setDisconnectDetail(detail);
  }
  X509_free(x);
  return st;
}

certStorePtr eap_tls_getcertstore(void) { return g_pSslClientCertStore; }

void eap_tls_release_store(void) {
  if (g_pSslClientCertStore)
    CERT_STORE_releaseStore(&g_pSslClientCertStore);
  g_pSslClientCertStore = nullptr;
  certservices_reset(g_cardIdentity);
}
