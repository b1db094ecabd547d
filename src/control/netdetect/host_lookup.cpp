#include "control/netdetect/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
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
      r.error = (rc == EAI_SYSTEM && errno != 0) ? errno : kHostLookupFailed;
    }
    if (list) ::freeaddrinfo(list);
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->result = r;
    pending->finished = true;
    pending->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(pending->mutex);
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
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len) == 0)
    local = self.sin_addr;
  ::close(fd);
  return local;
}

namespace {
// The peer address of a socket of `type` connected to to:port, waiting at most until `deadline`.
std::optional<in_addr> peerAfterConnect(in_addr to, uint16_t port, int type,
                                        std::chrono::steady_clock::time_point deadline) {
  const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr = to;
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0;
  if (!connected && errno == EINPROGRESS) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        int soError = 0;
        socklen_t l = sizeof soError;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &l) == 0 && soError == 0;
      }
      break;
    }
  }
  std::optional<in_addr> remote;
  sockaddr_in other{};
  socklen_t len = sizeof other;
  if (connected && ::getpeername(fd, reinterpret_cast<sockaddr *>(&other), &len) == 0 && other.sin_family == AF_INET)
    remote = other.sin_addr;
  ::close(fd);
  return remote;
}
} // namespace

std::optional<in_addr> destinationAddressOf(in_addr to, std::chrono::milliseconds perPortLimit) {
  if (auto udp = peerAfterConnect(to, 4500, SOCK_DGRAM, std::chrono::steady_clock::now() + perPortLimit)) return udp;
  return peerAfterConnect(to, 443, SOCK_STREAM, std::chrono::steady_clock::now() + perPortLimit);
}

} // namespace kova::control
