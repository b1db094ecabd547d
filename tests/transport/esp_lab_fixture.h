// What the packet-path lab tests share: IPv4 UDP sockets on given addresses and their ports,
// datagrams to an address, and a static AES-GCM ESP tunnel SA in the kit's IPsec layer (no IKE).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "ipsec/test_util.h"
#include "kit/ipsec/ipsec.h"

namespace kova::test {

// A UDP socket bound to addr:port (port 0: any); -1 when the bind fails.
inline int udpBound(const char *addr, uint16_t port, bool nonBlocking = false) {
  const int s = socket(AF_INET, SOCK_DGRAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

// The local port a socket is bound to.
inline uint16_t portOf(int s) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
  return ntohs(a.sin_port);
}

inline void sendTo(int s, const char *addr, uint16_t port, const uint8_t *d, size_t n) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  sendto(s, d, n, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

// Installs one direction of an ESP tunnel SA between src and dst with AES-GCM (key with its
// 4-byte salt: 20 bytes for AES-128, 36 for AES-256) and a 16-byte ICV.
inline int32_t addGcmSa(uint32_t spi, bool inbound, const char *src, const char *dst, const uint8_t *key,
                        uint32_t keyLen) {
  ipsecKeyReq r{};
  r.flags = inbound ? uint32_t{IPSEC_KEY_INBOUND} : 0u;
  r.ipProto = 50;
  r.mode = IPSEC_MODE_TUNNEL;
  r.spi = spi;
  r.src = v4(src);
  r.dst = v4(dst);
  r.cipher = 6;
  r.encKey = key;
  r.encKeyLen = keyLen;
  r.icvLen = 16;
  return IPSEC_keyAddEx(&r);
}

// Starts the kit's IPsec layer with one policy (any inner traffic, tunnel 127.0.0.1 <-> 127.0.0.2,
// AES-GCM) and one AES-256 key both ways under one SPI, so a test seals what the gateway would
// send with the outbound SA and opens what the workers send with the inbound one.
inline bool startLoopbackGcmTunnel(uint32_t spi, const uint8_t (&key)[36]) {
  ipsecUpcalls none{};
  IPSEC_init(&none);
  return IPSEC_ParseScript("{ laddr 0.0.0.0 raddr 0.0.0.0 } ipsec { tladdr 127.0.0.1 traddr 127.0.0.2 encr_algs gcm }",
                           nullptr) == 0 &&
         addGcmSa(spi, false, "127.0.0.1", "127.0.0.2", key, sizeof key) == 0 &&
         addGcmSa(spi, true, "127.0.0.2", "127.0.0.1", key, sizeof key) == 0;
}

} // namespace kova::test
