// A socket bound to a local IPv4 port, as the lab clients and the lab gateways of the tests open
// them. Test processes only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kova::test {

// A socket of `type` (SOCK_DGRAM or SOCK_STREAM, optionally with SOCK_NONBLOCK / SOCK_CLOEXEC)
// bound to `port` on `addr` (host order; any address by default), the address reusable; -1 on
// failure. TCP sockets also listen.
inline int boundSocket(int type, uint16_t port, uint32_t addr = INADDR_ANY) {
  const int s = socket(AF_INET, type, 0);
  if (s < 0) return -1;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(addr);
  const bool stream = (type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_STREAM;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || (stream && listen(s, 1) != 0)) {
    close(s);
    return -1;
  }
  return s;
}

} // namespace kova::test
