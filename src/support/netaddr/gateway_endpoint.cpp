/*
 * Learns which address a route to a gateway uses by opening a short-lived connection and asking
 * the kernel about it. gatewayEndpoint walks the ports, connectWithin yields a connected
 * descriptor, endpointOf reads one end of it and numericAddress turns that into text. Nothing is
 * kept between calls, and the probe descriptor is closed before the text is returned.
 */
#include "support/netaddr/gateway_endpoint.h"

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kova::support::netaddr {

using Clock = std::chrono::steady_clock;

std::string numericAddress(const sockaddr *address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  std::string s(host);
  if (const auto zone = s.find('%'); zone != std::string::npos) s.erase(zone);
  return s;
}

int connectWithin(const std::string &address, uint16_t port, int type, Clock::time_point deadline, int *err) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = type;
  addrinfo *res = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(address.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
    *err = EINVAL;
    return -1;
  }
  const int fd = ::socket(res->ai_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    ::freeaddrinfo(res);
    return -1;
  }
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  // errno is copied here because freeaddrinfo may change it before it is looked at.
  int failure = rc == 0 ? 0 : errno;
  ::freeaddrinfo(res);
  if (rc < 0 && failure == EINPROGRESS) {
    for (;;) {
      // The time left is worked out again on each pass, so an interrupted poll does not stretch
      // the wait; less than a millisecond rounds down to 0 and counts as expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::close(fd);
        *err = kErrDeadline;
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) {
        *err = errno;
        ::close(fd);
        return -1;
      }
    }
    // A writable socket only means the attempt has ended; SO_ERROR tells whether it connected or,
    // say, was refused.
    int soError = 0;
    socklen_t l = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &l) != 0) soError = errno;
    failure = soError;
  }
  if (failure != 0) {
    *err = failure;
    ::close(fd);
    return -1;
  }
  *err = 0;
  // The descriptor is still non-blocking when the caller gets it.
  return fd;
}

std::string endpointOf(int fd, End end) {
  sockaddr_storage ss{};
  socklen_t l = sizeof ss;
  const int rc = end == End::kRemote ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &l)
                                     : ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &l);
  return rc == 0 ? numericAddress(reinterpret_cast<const sockaddr *>(&ss), l) : std::string{};
}

std::string gatewayEndpoint(const std::string &address, End end, std::chrono::milliseconds perPortLimit) {
  for (const uint16_t port : {uint16_t{4500}, uint16_t{443}}) {
    int err = 0;
    // Each port gets a fresh deadline, so a limit of 3000 ms can add up to about 6000 ms.
    const int fd = connectWithin(address, port, port == 4500 ? SOCK_DGRAM : SOCK_STREAM, Clock::now() + perPortLimit, &err);
    if (fd < 0) continue;
    std::string out = endpointOf(fd, end);
    ::close(fd);
    if (!out.empty()) return out;
  }
  return {};
}

} // namespace kova::support::netaddr
