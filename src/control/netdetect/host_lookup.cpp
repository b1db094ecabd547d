#include "control/netdetect/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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

} // namespace kova::control
