// One end of the packet-path benchmark: the provider's packet workers (tunnel/datapath/
// packet_workers.h) between a TUN device and a UDP socket, over one static AES-256-GCM SA pair
// in the kit's IPsec layer, no IKE. The client end and the peer end run the same code with the
// SPIs and ports turned round. With --raw-gcm it only measures AES-256-GCM on 1400-byte
// packets on one core, the reference the bench prints beside the tunnel.
//
//   kova_datapath_bench_node --role client|peer --local A --remote B --tun NAME [--cipher gcm|cbc]
//                            [--threads N] [--rx-threads N]   (transmit and receive workers;
//                                                              default: the provider's)
//                            [--multi-queue 1]   (a TUN queue per transmit worker)
//                            [--rx-batch N]   (datagrams, or GRO reads, per receive call)
//                            [--offloads 0]   (plain calls only: datagrams leave one by one, as
//                                              from a gateway that sends them so)
//                            [--pacing 0]   (datagrams leave as fast as they are sealed)
//   kova_datapath_bench_node --raw-gcm SECONDS
// Prints "ready" once the workers run; ends on SIGTERM or SIGINT and prints its counters.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kit/ipsec/ipsec.h"
#include "platform/netext/utun.h"
#include "tunnel/datapath/packet_workers.h"

namespace {

constexpr uint16_t kClientPort = 4501, kPeerPort = 4500;
constexpr uint32_t kClientSpi = 0x1001, kPeerSpi = 0x2002;  // SPI each end receives on

bool parseV4(const char *t, vsk_ipaddr &out) {
  in_addr a{};
  if (inet_pton(AF_INET, t, &a) != 1) return false;
  out = vsk_ipaddr{};
  out.family = VSK_AF_INET;
  out.addr.v4 = ntohl(a.s_addr);
  return true;
}

int rawGcm(double seconds) {
  const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  std::vector<uint8_t> buf(1400, 0x5a);
  uint8_t iv[12] = {}, tag[16], aad[8] = {};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  uint64_t bytes = 0, n = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    for (int i = 0; i < 1024; ++i, ++n) {
      std::memcpy(iv + 4, &n, 8);
      int outl = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(ctx, nullptr, &outl, aad, 8);
      EVP_EncryptUpdate(ctx, buf.data(), &outl, buf.data(), static_cast<int>(buf.size()));
      EVP_EncryptFinal_ex(ctx, buf.data() + outl, &outl);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
      bytes += buf.size();
    }
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  EVP_CIPHER_CTX_free(ctx);
  std::printf("%.1f\n", static_cast<double>(bytes) * 8 / elapsed / 1e6);  // Mbit/s
  return 0;
}

void addSa(bool inbound, uint32_t spi, const vsk_ipaddr &src, const vsk_ipaddr &dst, bool cbc) {
  static const uint8_t encKey[36] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                                     0xdd, 0xee, 0xf0, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89,
                                     0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf1, 0x02, 0xca, 0xfe, 0xba, 0xbe};
  static const uint8_t authKey[32] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                      8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
  ipsecKeyReq r{};
  r.flags = inbound ? uint32_t{IPSEC_KEY_INBOUND} : 0u;
  r.ipProto = 50;
  r.mode = IPSEC_MODE_TUNNEL;
  r.spi = spi;
  r.src = src;
  r.dst = dst;
  r.encKey = encKey;
  if (cbc) {
    r.cipher = 4;  // AES-CBC-256 with HMAC-SHA-256-128
    r.encKeyLen = 32;
    r.auth = 4;
    r.authKey = authKey;
    r.authKeyLen = 32;
  } else {
    r.cipher = 6;  // AES-256-GCM, 16-byte ICV
    r.encKeyLen = 36;
    r.icvLen = 16;
  }
  if (IPSEC_keyAddEx(&r) != 0) {
    std::fprintf(stderr, "SA %#x refused\n", spi);
    std::exit(1);
  }
}

} // namespace

int main(int argc, char **argv) {
  std::string role, local, remote, tun = "kvb0", cipher = "gcm";
  kova::tunnel::datapath::PacketWorkerConfig defaults;
  int threads = defaults.threads, rxThreads = defaults.rxThreads;
  int rxBatch = defaults.rxBatch;
  bool offloads = true, multiQueue = defaults.multiQueue, pacing = defaults.pacing;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--raw-gcm") return rawGcm(std::atof(argv[i + 1]));
    if (k == "--role") role = argv[i + 1];
    else if (k == "--local") local = argv[i + 1];
    else if (k == "--remote") remote = argv[i + 1];
    else if (k == "--tun") tun = argv[i + 1];
    else if (k == "--cipher") cipher = argv[i + 1];
    else if (k == "--threads") threads = std::atoi(argv[i + 1]);
    else if (k == "--rx-threads") rxThreads = std::atoi(argv[i + 1]);
    else if (k == "--offloads") offloads = std::atoi(argv[i + 1]) != 0;
    else if (k == "--multi-queue") multiQueue = std::atoi(argv[i + 1]) != 0;
    else if (k == "--rx-batch") rxBatch = std::atoi(argv[i + 1]);
    else if (k == "--pacing") pacing = std::atoi(argv[i + 1]) != 0;
  }
  vsk_ipaddr l{}, r{};
  if ((role != "client" && role != "peer") || !parseV4(local.c_str(), l) || !parseV4(remote.c_str(), r)) {
    std::fprintf(stderr, "usage: --role client|peer --local A --remote B [--tun NAME] [--cipher gcm|cbc]\n");
    return 2;
  }
  const bool client = role == "client";
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // the workers inherit the mask

  ipsecUpcalls none{};
  IPSEC_init(&none);
  const std::string script = "{ laddr 0.0.0.0 raddr 0.0.0.0 } ipsec { tladdr " + local + " traddr " + remote +
                             (cipher == "cbc" ? " encr_algs aes encr_auth_algs sha256 }" : " encr_algs gcm }");
  if (IPSEC_ParseScript(script.c_str(), nullptr) != 0) {
    std::fprintf(stderr, "policy refused\n");
    return 1;
  }
  addSa(false, client ? kPeerSpi : kClientSpi, l, r, cipher == "cbc");
  addSa(true, client ? kClientSpi : kPeerSpi, r, l, cipher == "cbc");

  char ifname[16] = {};
  const int tunFd = kova::netext::openTunDevice(tun.c_str(), ifname);
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // As the provider's endpoint: the port is shared with the side socket for other senders' IKE.
  const int on = 1;
  if (udp >= 0) setsockopt(udp, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(client ? kClientPort : kPeerPort);
  a.sin_addr.s_addr = htonl(l.addr.v4);
  if (tunFd < 0 || udp < 0 || bind(udp, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    std::perror("tun or socket");
    return 1;
  }
  kova::tunnel::datapath::PacketWorkerConfig cfg;
  cfg.tunFd = tunFd;
  cfg.tunVnetHdr = kova::netext::tunHasVnetHeader(tunFd);
  cfg.udpFd = udp;
  cfg.local = l;
  cfg.localPort = client ? kClientPort : kPeerPort;
  cfg.gateway = r;
  cfg.gatewayPort = client ? kPeerPort : kClientPort;
  cfg.threads = threads;
  cfg.rxThreads = rxThreads;
  cfg.offloads = offloads;
  cfg.multiQueue = multiQueue;
  cfg.rxBatch = rxBatch;
  cfg.pacing = pacing;
  kova::tunnel::datapath::PacketWorkers workers(cfg, {});
  if (!workers.start()) {
    std::fprintf(stderr, "workers did not start\n");
    return 1;
  }
  const auto f = workers.features();
  std::printf("ready %s tun-offload=%d uso=%d gso=%d gro=%d connected=%d elsewhere=%d workers=%d/%d queues=%d\n", ifname, f.tunOffload,
              f.udpOffload, f.udpGso, f.udpGro, f.connected, f.elsewhere, workers.threadsPerDirection(), workers.receiveThreads(), f.tunQueues);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  const auto c = workers.takeCounters();
  workers.stop();
  ipsecStats st{};
  IPSEC_getStats(&st);
  std::printf("%s: sent %llu received %llu receive-calls %llu gather-waits %llu send-drops %llu esp-out %llu esp-in %llu replay %llu auth %llu\n",
              role.c_str(), static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.received),
              static_cast<unsigned long long>(workers.receiveCalls()), static_cast<unsigned long long>(workers.gatherWaits()),
              static_cast<unsigned long long>(workers.sendDrops()), static_cast<unsigned long long>(st.outPackets),
              static_cast<unsigned long long>(st.inPackets), static_cast<unsigned long long>(st.dropReplay),
              static_cast<unsigned long long>(st.dropAuth));
  close(udp);
  close(tunFd);
  return 0;
}
