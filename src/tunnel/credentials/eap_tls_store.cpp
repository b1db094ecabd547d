// The EAP-TLS client store: the user's identity (the certificate of "certificateRef" and its
// key) and the trust folder's anchors, the only certificates the gateway's TLS chain is held
// against.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "kit/cert/cert_store.h"
#include "support/certificates/kovaplugin_cert.h"
#include "support/certificates/x509_helpers.h"
#include "support/log/logger.h"
#include "tunnel/credentials/credentials.h"
#include "tunnel/engine/vpn_connection.h"

#define CLOG(level, ...) QVLOG(level, kLogModuleTunnel, __VA_ARGS__)

namespace {
certStorePtr g_pSslClientCertStore = nullptr;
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
  // The TLS engine signs with the key itself, so it needs the key's PKCS #8 form; a key that
  // stays on a card cannot be handed over.
  unsigned char *key = nullptr;
  int keyLen = rec.m_private_key ? i2d_PrivateKey(rec.m_private_key, &key) : 0;
  if (CERT_STORE_createStore(&g_pSslClientCertStore) < 0) {
    CLOG(kLogError, " status = %s ", "KOVA_ERROR_CERT_STORE_CREATE_FAILED");
  } else if (keyLen <= 0) {
    // Without its key the store would only let the gateway refuse us later; fail here instead.
    CLOG(kLogError, " status = %s reason = %d", "KOVA_ERROR_CERT_STORE_ADDIDENTITY_ERROR", -1);
    CLOG(kLogError, "EAP-TLS needs the identity's key in the keychain; a key kept on a card cannot be used");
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

certStorePtr eap_tls_getcertstore(void) { return g_pSslClientCertStore; }

void eap_tls_release_store(void) {
  if (g_pSslClientCertStore)
    CERT_STORE_releaseStore(&g_pSslClientCertStore);
  g_pSslClientCertStore = nullptr;
}
