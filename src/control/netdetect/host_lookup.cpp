/*
 * Resolves host names to IPv4 within a time limit, finds the local address used toward a peer, and
 * gets a connection's remote end from gatewayEndpoint. Failures come back as an error code or an
 * empty optional. Each name lookup shares state only with its own worker thread.
 */
#include "control/netdetect/host_lookup.h"

#include "support/netaddr/gateway_endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace kova::control {

namespace {
// Owned jointly by the caller and the detached thread, so a lookup that finishes after the
// time-out still writes to live memory.
struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  HostLookup result;
};
} // namespace

HostLookup lookupIPv4(const std::string &host, std::chrono::milliseconds limit) {
  HostLookup out;
  if (host.empty()) {
    out.error = kHostLookupFailed;
    return out;
  }
  if (::inet_pton(AF_INET, host.c_str(), &out.address) == 1) {
    out.ok = true;
    return out;
  }
  auto pending = std::make_shared<Pending>();
  // getaddrinfo takes no time limit, so it runs on a thread the caller can abandon; host is
  // captured by copy for the same reason.
  std::thread([pending, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    HostLookup r;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc == 0 && list != nullptr && list->ai_addr != nullptr && list->ai_addrlen >= sizeof(sockaddr_in)) {
      r.ok = true;
      r.address = reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr;
    } else {
      // errno is meaningful only with EAI_SYSTEM; other failures, including an unusable result
      // list, become kHostLookupFailed.
      r.error = (rc == EAI_SYSTEM && errno != 0) ? errno : kHostLookupFailed;
    }
    if (list) ::freeaddrinfo(list);
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->result = r;
    pending->finished = true;
    pending->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(pending->mutex);
  // The predicate covers a result stored before the wait begins, as well as spurious wake-ups.
  if (!pending->done.wait_for(lock, limit, [&] { return pending->finished; })) {
    out.error = kHostLookupTimedOut;
    return out;
  }
  return pending->result;
}

std::optional<in_addr> localAddressToward(in_addr to) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(443);
  peer.sin_addr = to;
  std::optional<in_addr> local;
  sockaddr_in self{};
  socklen_t len = sizeof self;
  // Connecting a datagram socket sends no packet; it makes the kernel choose a route and source
  // address, which getsockname then reads.
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len) == 0)
    local = self.sin_addr;
  ::close(fd);
  return local;
}

std::optional<in_addr> destinationAddressOf(in_addr to, std::chrono::milliseconds perPortLimit) {
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &to, text, sizeof text)) return std::nullopt;
  const std::string remote = support::netaddr::gatewayEndpoint(text, support::netaddr::End::kRemote, perPortLimit);
  in_addr out{};
  if (remote.empty() || ::inet_pton(AF_INET, remote.c_str(), &out) != 1) return std::nullopt;
  return out;
}

} // namespace kova::control
