// The provider's certificate wiring: the host table it fills (and what it keeps of the other
// parts' slots), the gateway checks it configures from the connection, and, over a private
// Secret Service (run-with-keyring), the identity of "certificateRef", its signatures, the
// EAP-TLS client store and their release at close.
#include "tunnel/certglue/cert_glue.h"

#include "ike/cert/ike_cert.h"
#include "kit/cert/cert_store.h"
#include "kit/platform/memory.h"
#include "support/certificates/kovaplugin_cert.h"
#include "support/keychain/keychain_identities.h"
#include "tunnel/credentials/credentials.h"
#include "tunnel/engine/vpn_connection.h"

#include "certificates/test_pki.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>

namespace {

using kova::test::TestPki;
using Bytes = std::vector<uint8_t>;

EVP_PKEY *readKey(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "r");
  EVP_PKEY *k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f)
    std::fclose(f);
  return k;
}

class CertGlue : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    TestPki &p = *pki_;
    p.rootCa("root", "/CN=Glue Root");
    p.issue("rsauser", "/CN=rsa-user", "root", "keyUsage=digitalSignature\n", "0x31", "rsa:2048");
    p.issue("ecuser", "/CN=ec-user", "root", "keyUsage=digitalSignature\n", "0x32", "ec:P-256");
    p.issue("gw", "/CN=gw.example.test", "root",
            "keyUsage=digitalSignature\nsubjectAltName=DNS:gw.example.test,IP:192.0.2.1\n", "0x33");
    p.trustOnly({"root"});
  }
  static void TearDownTestSuite() {
    delete pki_;
    unsetenv("KOVA_TRUST_DIR");
  }
  void SetUp() override {
    conn_.m_conn_data = new ConnectionData();
    g_vpnconnection = &conn_;
  }
  void TearDown() override {
    certglue_release();
    certservices_configure({});
    delete conn_.m_conn_data;
    conn_.m_conn_data = nullptr;
    g_vpnconnection = nullptr;
  }
  // Imports user's identity into the Secret Service; false when there is none here.
  bool withKeyring(const std::string &user) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      return false;
    kova::keychain::removeAllCertificateItems();
    EVP_PKEY *k = readKey(pki_->path(user + ".key"));
    int32_t s = kova::keychain::addIdentity(pki_->der(user), k, user);
    EVP_PKEY_free(k);
    return s == 0;
  }

  static TestPki *pki_;
  VpnConnection conn_;
};
TestPki *CertGlue::pki_ = nullptr;

TEST_F(CertGlue, CloseForgetsTheEapTlsIdentity) {
  conn_.m_conn_data->m_tls_identity = "someone";
  certglue_close(&conn_, conn_.m_conn_data);
  EXPECT_FALSE(conn_.m_conn_data->m_tls_identity.has_value());
  certglue_close(&conn_, nullptr);  // a connect without connection data yet
}

// The gateway's leaf is held against the connection's server, whatever configured it before.
TEST_F(CertGlue, GatewayNameComesFromTheConnection) {
  Bytes gw = pki_->der("gw");
  struct Row {
    const char *server;
    int32_t want;
  } rows[] = {{"gw.example.test", 0}, {"192.0.2.1", 0}, {"other.example.test", kCertVerifyRejected},
              {"192.0.2.9", kCertVerifyRejected}};
  for (const Row &r : rows) {
    conn_.m_server = r.server;
    certglue_configure(&conn_);
    EXPECT_EQ(certificateLeafIdentityCheck(0, gw.data(), uint32_t(gw.size())), r.want) << r.server;
  }
  // A profile DN filter decides instead of the name.
  arrayRDNSValues = {{{"rdn_cn", "gw.example.test"}}};
  conn_.m_server = "other.example.test";
  certglue_configure(&conn_);
  arrayRDNSValues.clear();
  EXPECT_EQ(certificateLeafIdentityCheck(0, gw.data(), uint32_t(gw.size())), 0);
}

TEST_F(CertGlue, NoIdentityWithoutAKeychainMatch) {
  const void *chain = nullptr;
  uint32_t client = 0, inter = 0;
  // No certificate in the profile.
  EXPECT_EQ(certglue_get_cert_context(&conn_, &chain, &client, &inter), -1);
  // A certificate the keychain holds no key for (with a bus) or no keychain at all.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    kova::keychain::removeAllCertificateItems();
  conn_.m_cert_ref = pki_->der("gw");
  EXPECT_EQ(certglue_get_cert_context(&conn_, &chain, &client, &inter), -1);
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(conn_.m_conn_data->m_sign_len, 0);
  uint8_t hash[32] = {1}, *sig = nullptr;
  EXPECT_LT(certglue_sign(hash, sizeof hash, &sig), 0);
  EXPECT_EQ(sig, nullptr);
  // And EAP-TLS builds no store from it.
  eap_tls_intisys_store(2);
  EXPECT_EQ(eap_tls_getcertstore(), nullptr);
}

TEST_F(CertGlue, IdentityFromTheKeychainSignsAndIsReleased) {
  struct Row {
    const char *user;
    int32_t signLen;
    uint8_t kind;
  } rows[] = {{"rsauser", 256, 1}, {"ecuser", 32, 2}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.user);
    if (!withKeyring(r.user))
      GTEST_SKIP() << "needs run-with-keyring";
    Bytes der = pki_->der(r.user);
    conn_.m_cert_ref = der;
    const void *chain = nullptr;
    uint32_t client = 0, inter = 0;
    ASSERT_EQ(certglue_get_cert_context(&conn_, &chain, &client, &inter), 0);
    auto *desc = static_cast<const certDescriptor *>(chain);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(Bytes(desc->pCertificate, desc->pCertificate + desc->certLength), der);
    EXPECT_EQ(client, der.size());
    EXPECT_EQ(conn_.m_conn_data->m_sign_len, r.signLen);
    EXPECT_EQ(conn_.m_conn_data->m_key_kind, r.kind);
    EXPECT_EQ(conn_.m_conn_data->m_tls_identity.value_or(""), r.user[0] == 'r' ? "rsa-user" : "ec-user");
    // The CA above the identity goes to the engine's CERT payload list.
    EXPECT_EQ(IKE_certIntermediateCount(), g_nIntermediateCerts);
    EXPECT_EQ(inter, g_nIntermediateCerts > 0 ? g_InterCerts[0].certLength : 0u);

    uint8_t hash[32];
    for (int i = 0; i < 32; ++i)
      hash[i] = uint8_t(i * 7);
    uint8_t *sig = nullptr;
    int32_t n = certglue_sign(hash, sizeof hash, &sig);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(kova::test::signatureVerifies(der, hash, sizeof hash, sig, size_t(n)));
    std::free(sig);

    // Close forgets the identity: no key, no intermediates.
    certglue_release();
    EXPECT_EQ(IKE_certIntermediateCount(), 0);
    EXPECT_EQ(g_nIntermediateCerts, 0);
    sig = nullptr;
    EXPECT_LT(certglue_sign(hash, sizeof hash, &sig), 0);
  }
}

TEST_F(CertGlue, EapTlsStoreHoldsTheIdentityAndTheTrustFolder) {
  if (!withKeyring("ecuser"))
    GTEST_SKIP() << "needs run-with-keyring";
  Bytes der = pki_->der("ecuser");
  conn_.m_cert_ref = der;
  eap_tls_intisys_store(2);
  certStorePtr store = eap_tls_getcertstore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(conn_.m_conn_data->m_tls_identity.value_or(""), "ec-user");
  EXPECT_EQ(CERT_STORE_trustPointCount(store), 1);

  ubyte *cert = nullptr, *key = nullptr;
  ubyte4 certLen = 0, keyLen = 0;
  ASSERT_GE(CERT_STORE_getIdentityDer(store, 0, &cert, &certLen, &key, &keyLen), 0);
  EXPECT_EQ(Bytes(cert, cert + certLen), der);
  // The key blob is the identity's own key.
  const unsigned char *kp = key, *cp = cert;
  EVP_PKEY *k = d2i_AutoPrivateKey(nullptr, &kp, long(keyLen));
  X509 *x = d2i_X509(nullptr, &cp, long(certLen));
  EXPECT_TRUE(k && x && X509_check_private_key(x, k) == 1);
  EVP_PKEY_free(k);
  X509_free(x);
  void *v = cert;
  VSK_free(&v);
  v = key;
  VSK_free(&v);

  // A second set-up replaces the store; close releases it.
  eap_tls_intisys_store(2);
  EXPECT_NE(eap_tls_getcertstore(), nullptr);
  certglue_release();
  EXPECT_EQ(eap_tls_getcertstore(), nullptr);
}

} // namespace
