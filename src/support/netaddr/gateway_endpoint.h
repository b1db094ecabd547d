// Which addresses a connection toward a gateway uses: UDP 4500 first (a connected datagram
// socket; no packet leaves, so the route alone decides), then a TCP connection to 443 within a
// time limit per port. Addresses are numeric text (IPv4 or IPv6); nothing here looks up names.
// Plain C++, safe from any thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kova::support::netaddr {

enum class End { kLocal, kRemote };

// The numeric address of one end of the first connection that opens toward `address`, UDP 4500
// then TCP 443, each within `perPortLimit`; empty when neither opens.
std::string gatewayEndpoint(const std::string &address, End end, std::chrono::milliseconds perPortLimit);

// A socket of `type` (SOCK_DGRAM or SOCK_STREAM) connected to address:port by `deadline`, or -1
// with *err set: the POSIX error, EINVAL for an address that is not numeric, kErrDeadline when
// the time ran out. The caller closes the descriptor.
int connectWithin(const std::string &address, uint16_t port, int type, std::chrono::steady_clock::time_point deadline,
                  int *err);
constexpr int kErrDeadline = 60; // the product's "timed out" number

// The numeric address of one end of a connected socket; empty when it has none.
std::string endpointOf(int fd, End end);
// A socket address as numeric text, without an IPv6 zone; empty when it cannot be written.
std::string numericAddress(const sockaddr *address, socklen_t length);

} // namespace kova::support::netaddr
