// Lab client for the upkeep runs: the IKEv2 engine alone over UDP 500/4500, with a post-quantum
// preshared key taken from the environment (KOVA_LAB_PPK_ID, KOVA_LAB_PPK). Prints
//   CONNECTED ip=<addr>      once the first child SA is installed
//   REKEYED / RETIRED id=..  an IKE SA rekey: the successor is up, the old one retired
//   MOVED / ADDRESS UPDATED  the move to KOVA_LAB_MOVE_IP and the gateway's acceptance
//   DELETED reason=<status>  when the IKE SA ends after it was up
//   FAILED reason=<status>   when it never came up
//   ike2_upkeep_lab_client <local-ip> <gateway-ip> <psk> <hold-seconds>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ike/core/ike.h"
#include "ike2/api/ike2.h"
#include "ike2/ppk/ike2_ppk.h"

namespace {

// Socket pairs per server instance: 0 the first local address, 1 the one moved to.
int g_sock500[2] = {-1, -1}, g_sock4500[2] = {-1, -1};
vsk_ipaddr g_local[2]{};
bool g_connected = false, g_failed = false, g_deleted = false;
int32_t g_reason = 0;
std::string g_ip;

int32_t sendHook(const vsk_ipaddr *peer, uint16_t port, const uint8_t *data, uint32_t len, uint32_t inst,
                 uint8_t marker) {
  inst = inst ? 1 : 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(peer->addr.v4);
  return static_cast<int32_t>(
      sendto(marker ? g_sock4500[inst] : g_sock500[inst], data, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to));
}

int32_t hostHook(vsk_ipaddr *out, uint32_t inst) {
  *out = g_local[inst ? 1 : 0];
  return 0;
}

int32_t initCfg(uint8_t **buf, uint16_t *len, uint8_t *type, uint16_t, uint32_t, ikeSa *) {
  static const uint8_t req[] = {0, 1, 0, 0};  // INTERNAL_IP4_ADDRESS
  *buf = static_cast<uint8_t *>(std::malloc(sizeof req));
  if (!*buf)
    return -6000;
  std::memcpy(*buf, req, sizeof req);
  *len = sizeof req;
  *type = 1;
  return 0;
}
void releaseCfg(uint8_t *buf) { std::free(buf); }

int32_t respCfg(const uint8_t *a, uint16_t len, uint16_t, uint32_t, ikeSa *) {
  if (len >= 8 && (((a[0] << 8) | a[1]) & 0x7FFF) == 1 && a[3] == 4) {
    char b[32];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", a[4], a[5], a[6], a[7]);
    g_ip = b;
  }
  return 0;
}

void statusHook(int32_t cat, int32_t type, uint32_t, void *rec, void *) {
  if (cat == IKE_STATUS_CAT_XCHG2 && type == 1) {
    std::printf("ADDRESS UPDATED\n");
  } else if (cat == IKE_STATUS_CAT_CHILD && type == 1) {
    g_connected = true;
  } else if (cat == IKE_STATUS_CAT_CHILD && type == 0 && !g_connected) {
    g_failed = true;
    g_reason = static_cast<ipsecSa *>(rec)->merror;
  } else if (cat == IKE_STATUS_CAT_IKESA && type == 2 && static_cast<ikeSa *>(rec)->merror == STATUS_IKE_REKEY) {
    std::printf("RETIRED id=%x\n", static_cast<ikeSa *>(rec)->id);  // the old SA after a rekey
  } else if (cat == IKE_STATUS_CAT_IKESA && type == 1 && g_connected) {
    std::printf("REKEYED\n");
  } else if (cat == IKE_STATUS_CAT_IKESA && (type == 0 || type == 2)) {
    (g_connected ? g_deleted : g_failed) = true;
    g_reason = static_cast<ikeSa *>(rec)->merror;
  }
}

int32_t keyAdd(const ikeKeyAddRequest *, uint32_t *) { return 0; }

// PPK hooks, shaped as the tunnel engine's.
void ppkId(char *buf, uint32_t *len) {
  const char *v = std::getenv("KOVA_LAB_PPK_ID");
  size_t n = v ? std::strlen(v) : 0;
  if (n > 256)
    n = 256;
  std::memcpy(buf, v ? v : "", n);
  *len = static_cast<uint32_t>(n);
}
void ppkVal(char *buf, uint32_t *len) {
  const char *v = std::getenv("KOVA_LAB_PPK");
  size_t n = v ? std::strlen(v) : 0;
  if (n > 256)
    n = 256;
  std::memcpy(buf, v ? v : "", n);
  *len = static_cast<uint32_t>(n);
}
void ppkUse(uint32_t *mode) {
  const char *i = std::getenv("KOVA_LAB_PPK_ID");
  const char *v = std::getenv("KOVA_LAB_PPK");
  *mode = i && *i && v && *v ? 1 : 2;
}

int openUdp(uint32_t addr, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    std::perror("bind");
    std::exit(2);
  }
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s local-ip gateway-ip psk hold-seconds\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  in_addr la{}, ga{};
  inet_pton(AF_INET, argv[1], &la);
  inet_pton(AF_INET, argv[2], &ga);
  int hold = std::atoi(argv[4]);
  g_local[0].family = VSK_AF_INET;
  g_local[0].addr.v4 = ntohl(la.s_addr);
  // KOVA_LAB_MOVE_IP / KOVA_LAB_MOVE_AFTER: move to another local address that many seconds
  // after connecting, as the engine does after an address change.
  const char *moveIp = std::getenv("KOVA_LAB_MOVE_IP");
  int moveAfter = std::getenv("KOVA_LAB_MOVE_AFTER") ? std::atoi(std::getenv("KOVA_LAB_MOVE_AFTER")) : 0;
  bool moved = false;
  vsk_ipaddr gw{};
  gw.family = VSK_AF_INET;
  gw.addr.v4 = ntohl(ga.s_addr);
  g_sock500[0] = openUdp(g_local[0].addr.v4, 500);
  g_sock4500[0] = openUdp(g_local[0].addr.v4, 4500);
  if (IKE_init() < 0)
    return 3;
  ikeSettings *s = IKE_ikeSettings();
  s->ikeVersion = 2;
  s->funcPtrIkeXchgSend = sendHook;
  s->funcPtrIkeGetHostAddr = hostHook;
  s->funcPtrIkeInitCfg = initCfg;
  s->funcPtrIkeReleaseCfg = releaseCfg;
  s->funcPtrIkeRespCfg = reinterpret_cast<void *>(respCfg);
  s->funcPtrIkeStatus = statusHook;
  s->funcPtrGetPPKId = reinterpret_cast<void *>(ppkId);
  s->funcPtrGetPPKVal = reinterpret_cast<void *>(ppkVal);
  s->funcPtrUsePPK = reinterpret_cast<void *>(ppkUse);
  s->retransmitInterval = 2000;
  // Short IKE SA lifetime and liveness idle time for the upkeep runs.
  if (const char *v = std::getenv("KOVA_LAB_IKE_LIFE"))
    s->ikeLifetime = static_cast<uint32_t>(std::atoi(v));
  if (const char *v = std::getenv("KOVA_LAB_IPSEC_LIFE"))
    s->ipsecLifetime = static_cast<uint32_t>(std::atoi(v));
  if (const char *v = std::getenv("KOVA_LAB_DPD"))
    s->dpdIdleTime = static_cast<uint32_t>(std::atoi(v));
  // charon takes only the fixed PPK ID type; the identity layout stays the gateways' own.
  if (const char *t = std::getenv("KOVA_LAB_PPK_ID_TYPE"))
    IKE2_ppkSetIdentityType(static_cast<uint8_t>(std::atoi(t)));
  IKE_setKeyAdd(keyAdd);
  if (IKE_initServer(nullptr, argv[3], static_cast<int32_t>(std::strlen(argv[3])), 0) < 0)
    return 3;
  uint32_t evtId = 0;
  int32_t st = IKE_keyConnect(&gw, 0, 500, 0, &evtId, 1, 0);
  if (st < 0) {
    std::printf("FAILED reason=%d\n", st);
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  auto lastIdle = start;
  bool reported = false;
  std::chrono::steady_clock::time_point connectedAt;
  int rc = 0;
  for (;;) {
    pollfd p[4] = {{g_sock500[0], POLLIN, 0}, {g_sock4500[0], POLLIN, 0}, {g_sock500[1], POLLIN, 0},
                   {g_sock4500[1], POLLIN, 0}};
    poll(p, 4, 200);
    for (int i = 0; i < 4; ++i) {
      if (!(p[i].revents & POLLIN))
        continue;
      uint8_t buf[65536];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
      if (n <= 0)
        continue;
      vsk_ipaddr fa{};
      fa.family = VSK_AF_INET;
      fa.addr.v4 = ntohl(from.sin_addr.s_addr);
      uint32_t inst = static_cast<uint32_t>(i / 2);
      if (i % 2 == 1 && n >= 4 && buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 0)
        IKE2_msgRecv(&fa, ntohs(from.sin_port), buf, static_cast<uint32_t>(n), inst, 1);
      else if (i % 2 == 0)
        IKE2_msgRecv(&fa, ntohs(from.sin_port), buf, static_cast<uint32_t>(n), inst, 0);
    }
    auto now = std::chrono::steady_clock::now();
    if (now - lastIdle >= std::chrono::seconds(1)) {
      IKE_msgIdle();
      lastIdle = now;
    }
    if (g_connected && !reported) {
      std::printf("CONNECTED ip=%s\n", g_ip.c_str());
      reported = true;
      connectedAt = now;
    }
    if (reported && moveIp && !moved && now - connectedAt >= std::chrono::seconds(moveAfter)) {
      in_addr na{};
      inet_pton(AF_INET, moveIp, &na);
      g_local[1].family = VSK_AF_INET;
      g_local[1].addr.v4 = ntohl(na.s_addr);
      g_sock500[1] = openUdp(g_local[1].addr.v4, 500);
      g_sock4500[1] = openUdp(g_local[1].addr.v4, 4500);
      std::printf("MOVED status=%d\n", IKE2_keyUpdate(0, 1));
      moved = true;
    }
    if (g_deleted) {
      std::printf("DELETED reason=%d\n", g_reason);
      break;
    }
    if (reported && now - connectedAt >= std::chrono::seconds(hold)) {
      IKE_keyDelete(&gw, 0, 0, 1);
      break;
    }
    if (g_failed && !reported) {
      std::printf("FAILED reason=%d\n", g_reason);
      rc = 1;
      break;
    }
    if (now - start > std::chrono::seconds(40) && !reported) {
      std::printf("FAILED reason=timeout\n");
      rc = 1;
      break;
    }
  }
  IKE_shutdown();
  return rc;
}
