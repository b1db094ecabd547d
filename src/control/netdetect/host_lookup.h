// Name lookup with a time limit: getaddrinfo runs on a helper thread of its own, and a caller
// that stops waiting leaves it to finish and clean up alone. IPv4 only; a dotted address
// passes through without a lookup. Safe from any thread.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>

namespace kova::control {

struct HostLookup {
  bool ok = false;
  in_addr address{};  // network byte order
  int error = 0;      // when !ok: errno for a system failure, else kHostLookupFailed / kHostLookupTimedOut
};

inline constexpr int kHostLookupFailed = -11003;
inline constexpr int kHostLookupTimedOut = -11004;

HostLookup lookupIPv4(const std::string &host, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The local address the kernel's route toward `to` would use (a UDP socket is connected, no
// packet leaves); none when there is no route.
std::optional<in_addr> localAddressToward(in_addr to);

// The remote end of a connection opened to `to`: UDP 4500 first (connected, no packet leaves,
// so any route will do), then TCP 443 within `perPortLimit`; none when neither reaches it.
std::optional<in_addr> destinationAddressOf(in_addr to, std::chrono::milliseconds perPortLimit = std::chrono::seconds(5));

} // namespace kova::control
