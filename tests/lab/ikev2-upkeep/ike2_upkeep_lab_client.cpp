// Lab client for the upkeep runs: the IKEv2 engine alone over UDP 500/4500, with a post-quantum
// preshared key taken from the environment (KOVA_LAB_PPK_ID, KOVA_LAB_PPK). Prints
//   CONNECTED ip=<addr>      once the first child SA is installed
//   REKEYED / RETIRED id=..  an IKE SA rekey: the successor is up, the old one retired
//   MOVED / ADDRESS UPDATED  the move to KOVA_LAB_MOVE_IP and the gateway's acceptance
//   DELETED reason=<status>  when the IKE SA ends after it was up
//   FAILED reason=<status>   when it never came up
//   ike2_upkeep_lab_client <local-ip> <gateway-ip> <psk> <hold-seconds>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ike/core/ike.h"
#include "ike/core/ike2_port.h"
#include "ike2/ppk/ike2_ppk.h"
#include "ike2_lab_common.h"

namespace {

// Socket pairs per server instance: 0 the first local address, 1 the one moved to.
ike2_lab::SocketPair g_socks[2];
vsk_ipaddr g_local[2]{};
bool g_connected = false, g_failed = false, g_deleted = false;
int32_t g_reason = 0;
std::string g_ip;

int32_t sendHook(const vsk_ipaddr *peer, uint16_t port, const uint8_t *data, uint32_t len, uint32_t inst,
                 uint8_t marker) {
  return ike2_lab::sendDatagram(g_socks[inst ? 1 : 0], peer, port, data, len, marker);
}

int32_t hostHook(vsk_ipaddr *out, uint32_t inst) {
  *out = g_local[inst ? 1 : 0];
  return 0;
}

int32_t initCfg(uint8_t **buf, uint16_t *len, uint8_t *type, uint16_t, uint32_t, ikeSa *) {
  static const uint8_t req[] = {0, 1, 0, 0};  // INTERNAL_IP4_ADDRESS
  return ike2_lab::cfgRequest(req, sizeof req, buf, len, type);
}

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

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s local-ip gateway-ip psk hold-seconds\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int hold = std::atoi(argv[4]);
  g_local[0] = ike2_lab::ipv4(argv[1]);
  // KOVA_LAB_MOVE_IP / KOVA_LAB_MOVE_AFTER: move to another local address that many seconds
  // after connecting, as the engine does after an address change.
  const char *moveIp = std::getenv("KOVA_LAB_MOVE_IP");
  int moveAfter = std::getenv("KOVA_LAB_MOVE_AFTER") ? std::atoi(std::getenv("KOVA_LAB_MOVE_AFTER")) : 0;
  bool moved = false;
  vsk_ipaddr gw = ike2_lab::ipv4(argv[2]);
  g_socks[0] = ike2_lab::openPair(g_local[0].addr.v4);
  ikeSettings *s = ike2_lab::startEngine({sendHook, hostHook, initCfg, respCfg, statusHook, keyAdd});
  if (!s)
    return 3;
  s->funcPtrGetPPKId = reinterpret_cast<void *>(ppkId);
  s->funcPtrGetPPKVal = reinterpret_cast<void *>(ppkVal);
  s->funcPtrUsePPK = reinterpret_cast<void *>(ppkUse);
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
  if (int rc = ike2_lab::connect(gw, argv[3]))
    return rc;
  auto start = std::chrono::steady_clock::now();
  auto lastIdle = start;
  bool reported = false;
  std::chrono::steady_clock::time_point connectedAt;
  int rc = 0;
  for (;;) {
    ike2_lab::pollPairs(g_socks, 2, 200);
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
      g_local[1] = ike2_lab::ipv4(moveIp);
      g_socks[1] = ike2_lab::openPair(g_local[1].addr.v4);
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
