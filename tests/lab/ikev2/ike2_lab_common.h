// What the two stand-alone IKEv2 lab clients share: the engine's start with their hooks, the UDP
// sockets on ports 500 and 4500 of a local address (a pair per server instance), sending the
// engine's datagrams on them, handing what arrives to the engine, and the configuration request
// buffer. Single-threaded clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ike/core/ike.h"
#include "ike/core/ike2_port.h"
#include "lab/lib/bound_socket.h"
#include "ike/engine_hooks.h"

namespace ike2_lab {

// The sockets of one server instance: IKE on 500, NAT traversal (with the marker) on 4500.
struct SocketPair {
  int ike = -1, natt = -1;
};

// An IPv4 address from its text (0.0.0.0 for a malformed one).
inline vsk_ipaddr ipv4(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  vsk_ipaddr r{};
  r.family = VSK_AF_INET;
  r.addr.v4 = ntohl(a.s_addr);
  return r;
}

// The pair's non-blocking UDP sockets bound on `addr`; a failed bind ends the client with status 2.
inline SocketPair openPair(uint32_t addr) {
  const SocketPair p{kova::test::boundSocket(SOCK_DGRAM | SOCK_NONBLOCK, 500, addr),
                     kova::test::boundSocket(SOCK_DGRAM | SOCK_NONBLOCK, 4500, addr)};
  if (p.ike < 0 || p.natt < 0) {
    std::perror("bind");
    std::exit(2);
  }
  return p;
}

// One datagram of the engine, from the pair's socket the marker names.
inline int32_t sendDatagram(const SocketPair &s, const vsk_ipaddr *peer, uint16_t port, const uint8_t *data,
                            uint32_t len, uint8_t marker) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(peer->addr.v4);
  return static_cast<int32_t>(
      sendto(marker ? s.natt : s.ike, data, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to));
}

// Waits up to `ms` on the pairs (index = server instance, at most two; a socket of -1 is not
// watched). With `deliver`, each datagram goes to the engine: from port 500 as it is, from 4500
// only behind the non-ESP marker (ESP is not the engine's here).
inline void pollPairs(const SocketPair *pairs, uint32_t count, int ms, bool deliver = true) {
  pollfd p[4];
  uint32_t n = count > 2 ? 2 : count;
  for (uint32_t i = 0; i < n; ++i) {
    p[2 * i] = {pairs[i].ike, POLLIN, 0};
    p[2 * i + 1] = {pairs[i].natt, POLLIN, 0};
  }
  poll(p, 2 * n, ms);
  if (!deliver)
    return;
  for (uint32_t i = 0; i < 2 * n; ++i) {
    if (!(p[i].revents & POLLIN))
      continue;
    uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t got = recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (got <= 0)
      continue;
    vsk_ipaddr fa{};
    fa.family = VSK_AF_INET;
    fa.addr.v4 = ntohl(from.sin_addr.s_addr);
    uint32_t inst = i / 2;
    bool natt = i % 2 == 1;
    if (natt && got >= 4 && buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 0)
      IKE2_msgRecv(&fa, ntohs(from.sin_port), buf, static_cast<uint32_t>(got), inst, 1);
    else if (!natt)
      IKE2_msgRecv(&fa, ntohs(from.sin_port), buf, static_cast<uint32_t>(got), inst, 0);
  }
}

// The engine's configuration request hook: a copy of `req` (attributes), released by
// releaseCfg.
inline int32_t cfgRequest(const uint8_t *req, uint16_t reqLen, uint8_t **buf, uint16_t *len, uint8_t *type) {
  *buf = static_cast<uint8_t *>(std::malloc(reqLen));
  if (!*buf)
    return -6000;
  std::memcpy(*buf, req, reqLen);
  *len = reqLen;
  *type = 1;
  return 0;
}
inline void releaseCfg(uint8_t *buf) { std::free(buf); }

using RespCfgFn = int32_t (*)(const uint8_t *attrs, uint16_t len, uint16_t transId, uint32_t saId, ikeSa *sa);

// The hooks of a client.
struct Hooks {
  funcPtrIkeXchgSend_t send;
  funcPtrIkeGetHostAddr_t hostAddr;
  funcPtrIkeInitCfg_t initCfg;
  RespCfgFn respCfg;
  funcPtrIkeStatus_t status;
  ikeKeyAddFn keyAdd;
};

// The engine as an IKEv2 client with the hooks, retransmitting after 2 s; null when it does not
// start. The caller may change the settings before connect.
inline ikeSettings *startEngine(const Hooks &h, const IkeCustomHooks &custom = ike_test::plainEngineHooks()) {
  IKE_setCustomHooks(custom);
  if (IKE_init() < 0)
    return nullptr;
  ikeSettings *s = IKE_ikeSettings();
  s->ikeVersion = 2;
  s->funcPtrIkeXchgSend = h.send;
  s->funcPtrIkeGetHostAddr = h.hostAddr;
  s->funcPtrIkeInitCfg = h.initCfg;
  s->funcPtrIkeReleaseCfg = releaseCfg;
  s->funcPtrIkeRespCfg = reinterpret_cast<void *>(h.respCfg);
  s->funcPtrIkeStatus = h.status;
  s->retransmitInterval = 2000;
  IKE_setKeyAdd(h.keyAdd);
  return s;
}

// Takes the preshared key and asks for the connection to the gateway on port 500. Returns the
// client's exit status on failure (3: the key refused; 1, with "FAILED reason=": the connection
// refused), 0 once asked.
inline int connect(const vsk_ipaddr &gw, const char *psk) {
  if (IKE_initServer(nullptr, psk, static_cast<int32_t>(std::strlen(psk)), 0) < 0)
    return 3;
  uint32_t evtId = 0;
  int32_t st = IKE_keyConnect(&gw, 0, 500, 0, &evtId, 1, 0);
  if (st < 0) {
    std::printf("FAILED reason=%d\n", st);
    return 1;
  }
  return 0;
}

}  // namespace ike2_lab
