// Lab client: the IKEv2 engine alone against a real gateway, over UDP ports 500 and 4500 of a
// local address. Prints one line per milestone so the lab script can check them:
//   CONNECTED ip=<addr> dns=<addr> spi_i=<hex> spi_r=<hex>
//   FAILED reason=<status>
//   ike2_lab_client <local-ip> <gateway-ip> <psk> [hold-seconds] [dh-groups,...] [stall]
// Environment: KOVA_TRUST_DIR (trusted CAs for the gateway's certificate), KOVA_LAB_GATEWAY_NAME
// (the name the gateway's certificate must carry), KOVA_LAB_CERT / KOVA_LAB_KEY (DER client
// certificate and PKCS#8 key: this side then signs its AUTH).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ike/core/ike.h"
#include "ike/core/ike_custom.h"
#include "ike/core/ike2_port.h"
#include "ike2/engine/ike2_int.h"
#include "ike/cert/ike_cert.h"
#include "kit/cert/pkcs.h"
#include "kit/platform/memory.h"
#include "support/certificates/kovaplugin_cert.h"
#include "ike2_lab_common.h"

#include <fstream>
#include <iterator>

namespace {

// Shared between main and the engine's hooks: main fills the sockets and the local address before
// the engine starts, and sendHook and hostHook read them.
ike2_lab::SocketPair g_socks;
vsk_ipaddr g_local{};
// Outcome of the negotiation, written by statusHook and respCfg. The hooks only record it; the
// loop in main prints the milestone and picks the exit code.
bool g_connected = false;
bool g_failed = false;
int32_t g_reason = 0;
std::string g_ip, g_dns;
uint32_t g_spiI = 0, g_spiR = 0;
std::vector<uint16_t> g_groups;

std::string ipText(uint32_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  return b;
}

// One local address means one socket pair, so the server instance is ignored.
int32_t sendHook(const vsk_ipaddr *peer, uint16_t port, const uint8_t *data, uint32_t len, uint32_t,
                 uint8_t marker) {
  return ike2_lab::sendDatagram(g_socks, peer, port, data, len, marker);
}

int32_t hostHook(vsk_ipaddr *out, uint32_t) {
  *out = g_local;
  return 0;
}

int32_t initCfg(uint8_t **buf, uint16_t *len, uint8_t *type, uint16_t, uint32_t, ikeSa *) {
  // INTERNAL_IP4_ADDRESS and INTERNAL_IP4_DNS, both empty.
  static const uint8_t req[] = {0, 1, 0, 0, 0, 3, 0, 0};
  return ike2_lab::cfgRequest(req, sizeof req, buf, len, type);
}

int32_t respCfg(const uint8_t *a, uint16_t len, uint16_t, uint32_t, ikeSa *) {
  size_t off = 0;
  while (off + 4 <= len) {
    // The top bit of the type field is reserved in IKEv2, so it is masked off before the
    // comparison.
    uint16_t t = static_cast<uint16_t>((a[off] << 8 | a[off + 1]) & 0x7FFF);
    uint16_t l = static_cast<uint16_t>(a[off + 2] << 8 | a[off + 3]);
    // A length that runs past the buffer ends the walk; attributes read before it are kept.
    if (off + 4 + l > len)
      break;
    uint32_t v = l == 4 ? static_cast<uint32_t>(a[off + 4]) << 24 | a[off + 5] << 16 | a[off + 6] << 8 | a[off + 7]
                        : 0;
    if (t == 1 && l == 4)
      g_ip = ipText(v);
    // The first DNS server wins when the gateway sends several, whereas a later address attribute
    // would replace an earlier one.
    if (t == 3 && l == 4 && g_dns.empty())
      g_dns = ipText(v);
    off += 4 + l;
  }
  return 0;
}

void statusHook(int32_t cat, int32_t type, uint32_t, void *rec, void *rec2) {
  if (cat == IKE_STATUS_CAT_CHILD && type == 1) {
    auto *c = static_cast<ipsecSa *>(rec);
    g_spiI = c->protos[0].spiI;
    g_spiR = c->protos[0].spiR;
    g_connected = true;
  } else if (cat == IKE_STATUS_CAT_CHILD && type == 0) {
    // A failure counts only until CONNECTED has been printed; after that the main loop no longer
    // looks at this flag.
    g_failed = true;
    g_reason = static_cast<ipsecSa *>(rec)->merror;
  } else if (cat == IKE_STATUS_CAT_IKESA && type == 1 && std::getenv("KOVA_LAB_PRINT_KEYS") &&
             ike2::state(static_cast<ikeSa *>(rec))) {
    // Lab only: the keys, to compare with the gateway's own log.
    ike2::SaState &st = *ike2::state(static_cast<ikeSa *>(rec));
    const ike2::IkeKeys &k = st.keys;
    // Two hex digits per byte; the third char of the buffer holds the terminator snprintf writes.
    auto hex = [](const uint8_t *p, uint32_t n) {
      std::string s;
      char b[3];
      for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
      }
      return s;
    };
    auto *sa = static_cast<ikeSa *>(rec);
    std::printf("SPIS spi_i=%s spi_r=%s encr=%u/%u integ=%u\n", hex(sa->icky, 8).c_str(), hex(sa->rcky, 8).c_str(),
                st.encrId, st.encrKeyLen, st.integId);
    std::printf("KEYS sk_d=%s sk_ai=%s sk_ar=%s sk_ei=%s sk_er=%s sk_pi=%s sk_pr=%s\n", hex(k.d(), k.prfLen).c_str(),
                hex(k.ai(), k.integLen).c_str(), hex(k.ar(), k.integLen).c_str(), hex(k.ei(), k.encLen).c_str(),
                hex(k.er(), k.encLen).c_str(), hex(k.pi(), k.prfLen).c_str(), hex(k.pr(), k.prfLen).c_str());
  } else if (cat == IKE_STATUS_CAT_IKESA && (type == 0 || type == 2)) {
    g_failed = true;
    g_reason = static_cast<ikeSa *>(rec)->merror;
  }
  (void)rec2;
}

// Installs nothing: it reports the SA's parameters and returns success, so the negotiation can
// complete with no ESP behind it.
int32_t keyAdd(const ikeKeyAddRequest *req, uint32_t *) {
  std::printf("KEYADD %s spi=%08x encr=%u integ=%u\n", (req->flags & IKE_KEYADD_INBOUND) ? "in" : "out", req->spi,
              req->cipher, req->integ);
  return 0;
}

// A file that cannot be opened yields an empty vector, which the caller tests for.
std::vector<uint8_t> readFile(const char *path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The gateway's certificate is checked by the certificate services, as in the provider.
void setUpCertificates(ikeSettings *s) {
  // The casts drop the signatures, so the compiler cannot notice if one of these functions stops
  // matching what the engine calls through its slot.
  s->funcPtrCertificateStoreVerify = reinterpret_cast<void *>(&verifyCertificateInStore);
  s->funcPtrCertificateStoreLookup = reinterpret_cast<void *>(&findCertificateInStore);
  s->funcPtrCertificateStoreRelease = reinterpret_cast<void *>(&releaseStoreCertificate);
  s->funcPtrCertificateSelfCheck = reinterpret_cast<void *>(&certificateLeafIdentityCheck);
  s->funcPtrCertificateLeafDNTest = reinterpret_cast<void *>(&certificateLeafDNTest);
  IKE_certRegister(verifyChainInStore<ikeCertListNode>);
  CertServicesConfig cfg;
  const char *gw = std::getenv("KOVA_LAB_GATEWAY_NAME");
  cfg.gateway = gw ? gw : "gw.lab.test";
  certservices_configure(cfg);
  IKE_initCertCache();
}

// Kept at namespace scope because the certificate descriptor points into both buffers, which
// therefore outlive loadOwnCertificate.
std::vector<uint8_t> g_cert, g_keyBlob;

// This side's certificate and key, as the engine's chain.
bool loadOwnCertificate() {
  const char *c = std::getenv("KOVA_LAB_CERT"), *k = std::getenv("KOVA_LAB_KEY");
  // Having no client certificate is not an error: unless both variables are set, the run goes on
  // without one.
  if (!c || !k)
    return true;
  g_cert = readFile(c);
  std::vector<uint8_t> key = readFile(k);
  ubyte *blob = nullptr;
  ubyte4 blobLen = 0;
  if (g_cert.empty() || key.empty() ||
      PKCS8_decodePrivateKeyDER(key.data(), static_cast<ubyte4>(key.size()), &blob, &blobLen) < 0)
    return false;
  // The decoder hands back its own allocation; the blob is copied and then released with the kit's
  // VSK_free.
  g_keyBlob.assign(blob, blob + blobLen);
  VSK_free(reinterpret_cast<void **>(&blob));
  certDescriptor d{};
  d.pCertificate = g_cert.data();
  d.certLength = static_cast<ubyte4>(g_cert.size());
  d.pKeyBlob = g_keyBlob.data();
  d.keyBlobLength = static_cast<ubyte4>(g_keyBlob.size());
  return IKE_initCertChain(&d, 1) >= 0;
}

// The lab picks the key-exchange groups the way a profile would.
int32_t labGroupsP1(uint16_t *groups, int32_t *count) {
  // Without a group list the answer is a single zero entry, not an empty list.
  if (g_groups.empty()) {
    groups[0] = 0;
    *count = 1;
    return 0;
  }
  // On entry *count is the room in the array, on return the number written. With three groups and
  // room for two, the first two are taken.
  int32_t n = 0;
  for (uint16_t g : g_groups)
    if (n < *count)
      groups[n++] = g;
  *count = n;
  return 0;
}

// The lab narrows the IKE SA offer the way a profile would: KOVA_LAB_ENCR (3des, aes128, aes192,
// aes256), KOVA_LAB_PRF and KOVA_LAB_INTEG (IKEv2 ids). Unset: everything is offered.
uint16_t labTransform(uint8_t, uint8_t phase, uint16_t type, uint16_t proposed, uint16_t *keyLen) {
  // Returning the proposed id keeps a transform and returning 0 drops it. Phases other than 1 pass
  // unchanged, so the variables narrow the IKE SA alone.
  if (phase != 1)
    return proposed;
  auto env = [](const char *n) { const char *v = std::getenv(n); return v ? std::string(v) : std::string(); };
  if (type == 1) {
    std::string e = env("KOVA_LAB_ENCR");
    if (e.empty())
      return proposed;
    if (e == "3des")
      return proposed == 5 ? proposed : 0;
    // Key lengths are compared in bytes: "aes256" skips three letters, reads 256 and wants 32.
    uint16_t want = static_cast<uint16_t>(std::atoi(e.c_str() + 3) / 8);
    return proposed == 7 && keyLen && *keyLen == want ? proposed : 0;
  }
  std::string v = env(type == 2 ? "KOVA_LAB_PRF" : type == 3 ? "KOVA_LAB_INTEG" : "");
  if (v.empty())
    return proposed;
  return std::atoi(v.c_str()) == proposed ? proposed : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s local-ip gateway-ip psk [hold-seconds] [groups]\n", argv[0]);
    return 2;
  }
  // Line buffering lets a script reading through a pipe see each milestone as it happens.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int hold = argc > 4 ? std::atoi(argv[4]) : 0;
  // "stall": send IKE_SA_INIT, never go on; leaves a half-open SA at the gateway.
  bool stall = argc > 6 && std::strcmp(argv[6], "stall") == 0;
  if (argc > 5) {
    std::string s = argv[5];
    size_t pos = 0;
    while (pos < s.size()) {
      // For "19,20" the first pass stores 19 and moves pos to 3; the second finds no comma, takes
      // the rest as 20 and ends the loop.
      size_t c = s.find(',', pos);
      g_groups.push_back(static_cast<uint16_t>(std::atoi(s.substr(pos, c - pos).c_str())));
      pos = c == std::string::npos ? s.size() : c + 1;
    }
  }
  g_local = ike2_lab::ipv4(argv[1]);
  vsk_ipaddr gw = ike2_lab::ipv4(argv[2]);
  g_socks = ike2_lab::openPair(g_local.addr.v4);

  IkeCustomHooks custom = ike_test::plainEngineHooks();
  custom.getDHGroupP1 = labGroupsP1;
  custom.getTranform = labTransform;
  ikeSettings *s = ike2_lab::startEngine({sendHook, hostHook, initCfg, respCfg, statusHook, keyAdd}, custom);
  if (!s)
    return 3;
  // The slots live in the settings startEngine returns, and must be filled before connect begins
  // the exchange.
  setUpCertificates(s);
  if (!loadOwnCertificate()) {
    std::printf("FAILED reason=own-certificate\n");
    return 3;
  }
  if (int rc = ike2_lab::connect(gw, argv[3]))
    return rc;
  auto start = std::chrono::steady_clock::now();
  auto lastIdle = start;
  bool reported = false;
  std::chrono::steady_clock::time_point connectedAt;
  for (;;) {
    ike2_lab::pollPairs(&g_socks, 1, 200, !stall);
    if (stall) {
      // Leaves without IKE_keyDelete or IKE_shutdown, since a clean-up could take away the
      // half-open SA this mode is meant to leave.
      if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1500))
        return 0;
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - lastIdle >= std::chrono::seconds(1)) {
      IKE_msgIdle();
      lastIdle = now;
    }
    if (g_connected && !reported) {
      std::printf("CONNECTED ip=%s dns=%s spi_i=%08x spi_r=%08x\n", g_ip.c_str(), g_dns.c_str(), g_spiI, g_spiR);
      reported = true;
      connectedAt = now;
    }
    // The hold time runs from the moment CONNECTED was printed. With the default of 0 the SA is
    // deleted in that same pass.
    if (reported && now - connectedAt >= std::chrono::seconds(hold)) {
      IKE_keyDelete(&gw, 0, 0, 1);
      break;
    }
    if (g_failed && !reported) {
      std::printf("FAILED reason=%d\n", g_reason);
      IKE_shutdown();
      return 1;
    }
    // Gives up after 40 seconds without a child SA or a reported failure; once connected, only the
    // hold time ends the loop.
    if (now - start > std::chrono::seconds(40) && !reported) {
      std::printf("FAILED reason=timeout\n");
      IKE_shutdown();
      return 1;
    }
  }
  IKE_shutdown();
  return 0;
}
