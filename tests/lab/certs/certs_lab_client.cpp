// Brings an IKEv1 tunnel up against a real gateway with RSA or ECDSA signatures: the engine's
// own IKE glue, the IKEv1 exchanges, the IKE certificate layer with the product's certificate
// callbacks (trust store, gateway name, revocation) and the kit's ESP, over one UDP socket and a
// TUN device. The client key is read from a PEM file here (the keychain path has its own tests).
//
//   kova_certs_lab_client --gateway A --local A --cert FILE --key FILE --gateway-name NAME
//                         --user U --password P [--route NET/LEN] [--status FILE] [--seconds N]
//                         [--seed N --record FILE]
//
// KOVA_TRUST_DIR names the folder with the trusted CA.
//
// Prints "CONNECTED <inner address>" once the child SA is installed and the tunnel device
// carries the address; "STATUS <code>" when the engine publishes an end; "PROMPT" when XAuth
// asks the user (answered after a short pause with --user/--password through the parked path).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ike/cert/ike_cert.h"
#include "ike/core/ike.h"
#include "ike/v1/ikev1.h"
#include "ike_v1/seeded_random.h"
#include "lab_client_common.h"
#include "support/certificates/kovaplugin_cert.h"
#include "support/keychain/qv_keychain_wrapper.h"
#include "support/secrets/aes256_crypter.h"
#include "tunnel/certglue/cert_glue.h"

namespace lab = kova::lab;

namespace {

// ---- Client identity and the certificate callbacks --------------------------------------------
CertServicesRecord g_rec;
std::vector<uint8_t> g_certDer;
certDescriptor g_desc{};
std::string g_certFile, g_keyFile, g_gatewayName, g_pin;
bool g_card = false;
bool g_ocsp = false;

// The certificate file (PEM) as DER; empty when it cannot be read.
std::vector<uint8_t> certificateDer(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "r");
  X509 *x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f)
    std::fclose(f);
  if (!x)
    return {};
  std::vector<uint8_t> der(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char *p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  return der;
}

// The identity as the provider finds it: the certificate on the PIV card, the PIN saved in the
// Secret Service (protected), signatures made by the card.
bool cardIdentity() {
  g_certDer = certificateDer(g_certFile);
  if (g_certDer.empty())
    return false;
  auto protectedPin = kova::secrets::aesEncryptedString(g_pin);
  if (!protectedPin || !QVKeychainWrapper(QVKeychainConstants::pinServiceNameKey(), "",
                                          QVKeychainConstants::sharedKeychainGroupKey())
                            .savePasswordInKeychain(*protectedPin))
    return false;
  certDescriptor d{};
  if (getcert_context(g_rec, &g_certDer, &d) != 0 || !isSmartCardCert)
    return false;
  std::free(d.pCertificate);
  return true;
}

bool loadIdentity() {
  g_certDer = certificateDer(g_certFile);
  FILE *f = std::fopen(g_keyFile.c_str(), "r");
  EVP_PKEY *k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f)
    std::fclose(f);
  if (g_certDer.empty() || !k) {
    EVP_PKEY_free(k);
    return false;
  }
  g_rec.m_private_key = k;
  g_rec.m_client_cert = g_certDer;
  g_rec.m_key_kind = EVP_PKEY_is_a(k, "EC") ? 2 : 1;
  g_rec.m_sign_len = EVP_PKEY_get_size(k);
  return true;
}

int32_t getCertContext(VpnConnection *conn, const void **chain, uint32_t *clientLen, uint32_t *interLen) {
  g_desc = certDescriptor{g_certDer.data(), static_cast<ubyte4>(g_certDer.size()), nullptr, 0, g_rec.m_key_kind};
  if (conn->m_conn_data) {
    conn->m_conn_data->m_sign_len = g_rec.m_sign_len;
    conn->m_conn_data->m_key_kind = g_rec.m_key_kind;
  }
  *chain = &g_desc;
  *clientLen = static_cast<uint32_t>(g_certDer.size());
  *interLen = 0;
  return 0;
}

int32_t signHash(const uint8_t *hash, uint16_t len, uint8_t **out) { return getsign(g_rec, hash, len, out); }

int32_t chainVerify(uint32_t inst, const ikeCertListNode *chain) {
  int32_t s = verifyChainInStore(inst, chain);
  if (s < 0)
    lab::say("CERT refused " + std::to_string(s));
  return s;
}

int32_t identityCheck(uint32_t inst, const uint8_t *der, uint32_t len) {
  int32_t s = certificateLeafIdentityCheck(inst, der, len);
  if (s < 0)
    lab::say("CERT identity " + std::to_string(s));
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  VpnConnection *c = lab::newConnection(1, 2);
  int seconds = lab::parseOptions(argc, argv, c, [](const std::string &k, const std::string &v) {
    if (k == "--cert") g_certFile = v;
    else if (k == "--key") g_keyFile = v;
    else if (k == "--gateway-name") g_gatewayName = v;
    else if (k == "--ocsp") g_ocsp = v == "1";
    else if (k == "--pin") {
      g_pin = v;
      g_card = true;
    }
    else if (k == "--record") lab::record = std::fopen(v.c_str(), "w");
    else if (k == "--seed") {
      kova::test::seedRandom(std::strtoull(v.c_str(), nullptr, 0));
      IKE_setRandom(kova::test::seededRandom);
    }
    else return false;
    return true;
  });
  lab::applyCredentials(c);
  if (g_card ? !cardIdentity() : !loadIdentity()) {
    lab::say("STATUS identity-unreadable");
    return 2;
  }
  c->m_cert_ref = g_certDer;
  CertServicesConfig cfg;
  cfg.gateway = g_gatewayName;
  cfg.ocsp = g_ocsp;
  certservices_configure(cfg);
  c->m_ocsp = g_ocsp ? 1 : 0;
  kova::platform::PollEventLoop loop;
  if (!lab::start(c, loop))
    return 2;
  lab::setIkeIntake(lab::ikev1Intake);
  IkeGlueHost host = lab::glueHost();
  host.createIkeEp = lab::openIkeSocketRecorded;
  host.getCertContext = getCertContext;
  host.getsign = signHash;
  // The gateway's chain goes to the lab's verifier (which reports a refusal) instead of a
  // store lookup; the identity check reports its result too.
  host.settings.funcPtrCertificateStoreLookup = nullptr;
  host.settings.funcPtrCertificateStoreRelease = nullptr;
  host.settings.funcPtrCertificateSelfCheck = reinterpret_cast<void *>(&identityCheck);
  host.initOcsp = certglue_init_ocsp;
  host.stopOcsp = certglue_stop_ocsp;
  set_ike_glue_host(host);
  // The engine's start keeps the chain verifier registered here.
  IKE_certRegister(chainVerify);
  return lab::runEngine(c, loop, seconds);
}
