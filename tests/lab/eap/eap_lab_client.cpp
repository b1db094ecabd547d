// Brings an IKEv2 tunnel up with EAP user authentication against a real gateway: the engine's
// IKE glue and credential callbacks, the IKEv2 engine with its EAP methods and the kit's ESP,
// over one UDP socket and a TUN device. The gateway proves itself with a preshared key, or with
// its certificate checked against the CAs of --gateway-ca-dir (the product's configuration).
//
//   kova_eap_lab_client --gateway A --local A (--psk TEXT | --gateway-ca-dir DIR) --auth 26|13|6
//                       [--user U --password P]
//                       [--tls-ca PEM --tls-cert PEM --tls-key PEM --tls-id TEXT]
//                       [--route NET/LEN] [--status FILE] [--seconds N]
//
// Prints "CONNECTED <inner address> dns <address>" once the child SA is installed and the
// tunnel device carries the address; "STATUS <code>" when the engine publishes an end.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ike/cert/ike_cert.h"
#include "ike/core/ike.h"
#include "kit/cert/cert_store.h"
#include "kit/platform/debug_console.h"
#include "lab_client_common.h"
#include "support/certificates/kovaplugin_cert.h"
#include "tunnel/credentials/credentials.h"

namespace lab = kova::lab;

namespace {

std::string g_psk, g_tlsId;
std::string g_tlsCa, g_tlsCert, g_tlsKey;
certStorePtr g_store = nullptr;
int g_auth = 26;
bool g_gatewayCert = false;  // the gateway signs with its certificate instead of the preshared key

// ---- EAP credentials the engine asks for --------------------------------------------------
void gtcId(const char **id, uint32_t *len) {
  *id = lab::user.c_str();
  *len = static_cast<uint32_t>(lab::user.size());
}
void gtcResponse(void *, const uint8_t *, uint32_t, char **resp, uint32_t *len) {
  *resp = strdup(lab::password.c_str());
  *len = static_cast<uint32_t>(lab::password.size());
}
void tlsText(char *buf, uint32_t *len) {
  size_t n = g_tlsId.size() < 126 ? g_tlsId.size() : 126;
  std::memcpy(buf, g_tlsId.data(), n);
  buf[n] = 0;
  *len = static_cast<uint32_t>(n);
}
certStorePtr tlsStore() { return g_store; }

std::vector<uint8_t> pemToDer(const std::string &path, bool key) {
  std::vector<uint8_t> out;
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f)
    return out;
  int n = 0;
  unsigned char *der = nullptr;
  if (key) {
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    if (k) {
      n = i2d_PrivateKey(k, &der);
      EVP_PKEY_free(k);
    }
  } else {
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    if (x) {
      n = i2d_X509(x, &der);
      X509_free(x);
    }
  }
  std::fclose(f);
  if (n > 0)
    out.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

bool loadTlsStore() {
  auto ca = pemToDer(g_tlsCa, false), cert = pemToDer(g_tlsCert, false), key = pemToDer(g_tlsKey, true);
  if (ca.empty() || cert.empty() || key.empty() || CERT_STORE_createStore(&g_store) < 0)
    return false;
  return CERT_STORE_addTrustPoint(g_store, ca.data(), static_cast<uint32_t>(ca.size())) >= 0 &&
         CERT_STORE_addIdentity(g_store, cert.data(), static_cast<uint32_t>(cert.size()), key.data(),
                                static_cast<uint32_t>(key.size())) >= 0;
}

int32_t chainVerifier(uint32_t inst, const ikeCertListNode *l) {
  std::vector<certListNode> out;
  for (; l; l = l->next)
    out.push_back({l->der, l->len, nullptr});
  for (size_t i = 0; i + 1 < out.size(); ++i)
    out[i].next = &out[i + 1];
  return verifyCertificateChainInStore(inst, out.empty() ? nullptr : out.data());
}

// The EAP slots the lab answers itself; the gateway's certificate, when it authenticates with
// one, is checked by the product's certificate slots.
void eapSlots(ikeSettings &s) {
  if (!g_gatewayCert) {
    s.funcPtrCertificateStoreVerify = nullptr;
    s.funcPtrCertificateStoreLookup = nullptr;
    s.funcPtrCertificateStoreRelease = nullptr;
    s.funcPtrCertificateSelfCheck = nullptr;
    s.funcPtrCertificateLeafDNTest = nullptr;
  }
  // The lab's gateway runs no OCSP responder in these scenarios.
  s.funcPtrCertificateOcspCheck = nullptr;
  if (g_auth == 6) {
    // The product has no GTC connection type; the lab answers the method's slots itself.
    s.funcPtrEapSpare1 = reinterpret_cast<ikeOpaqueFn>(gtcId);
    s.funcPtrEapSpare2 = reinterpret_cast<ikeOpaqueFn>(gtcResponse);
  }
  if (g_auth == 13) {
    s.funcPtrEapTlsGetId = reinterpret_cast<ikeOpaqueFn>(tlsText);
    s.funcPtrEapTlsGetCn = reinterpret_cast<ikeOpaqueFn>(tlsText);
    s.funcPtrEapTlsGetCertStore = reinterpret_cast<ikeOpaqueFn>(tlsStore);
  }
}

bool createEp(VpnConnection *, ConnectionData *d) {
  // The gateway authenticates with a preshared key in these scenarios; EAP connections do
  // not load one, so it is set here, after the glue's own set-up.
  if (!g_gatewayCert && IKE_initServer(nullptr, g_psk.c_str(), static_cast<int32_t>(g_psk.size()), 0) < 0)
    return false;
  return lab::openIkeSocket(d);
}

}  // namespace

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  VpnConnection *c = lab::newConnection(2, 0);
  int seconds = lab::parseOptions(argc, argv, c, [](const std::string &k, const std::string &v) {
    if (k == "--psk") g_psk = v;
    else if (k == "--auth") g_auth = std::atoi(v.c_str());
    else if (k == "--tls-ca") g_tlsCa = v;
    else if (k == "--tls-cert") g_tlsCert = v;
    else if (k == "--tls-key") g_tlsKey = v;
    else if (k == "--tls-id") g_tlsId = v;
    else if (k == "--gateway-ca-dir") {
      g_gatewayCert = true;
      setenv("KOVA_TRUST_DIR", v.c_str(), 1);
    }
    else return false;
    return true;
  });
  c->m_auth_type = g_auth;
  if (g_auth == 13 && !loadTlsStore()) {
    std::fprintf(stderr, "cannot load the EAP-TLS credentials\n");
    return 2;
  }
  lab::applyCredentials(c);
  kova::platform::PollEventLoop loop;
  if (!lab::start(c, loop))
    return 2;
  lab::setIkeIntake(lab::ikev2Intake);
  IkeGlueHost host = lab::glueHost();
  host.createIkeEp = createEp;
  eapSlots(host.settings);
  set_ike_glue_host(host);
  if (isakmp_init(c) < 0) {
    lab::say("STATUS init-failed");
    return 2;
  }
  // The method by number (GTC has no connection type); setikeoptions leaves it as set here.
  if (g_auth == 6)
    IKE_ikeSettings()->eapMethod = 6;
  // The kit's own lines (EAP and TLS failures) go to the client's output.
  VSK_setLogFunction([](sbyte4, sbyte4, const char *line) { std::fprintf(stderr, "kit: %s\n", line); });
  if (g_gatewayCert) {
    IKE_certRegister(chainVerifier);
    CertServicesConfig cfg;
    cfg.gateway = "gw.lab.test";
    certservices_configure(cfg);
    IKE_initCertCache();
  }
  loop.repeat(std::chrono::milliseconds(1000), [] { IKE_msgIdle(); });
  isakmp_connect(c);
  bool quitted = loop.runFor(std::chrono::seconds(seconds));
  lab::sayEspCounts();
  if (!quitted)
    isakmp_exithdlr(c);
  lab::finish(c);
  CERT_STORE_releaseStore(&g_store);
  return lab::exitCode;
}
