// A TCP listener on loopback that takes connections and never answers them: the kernel's
// backlog completes each handshake, nothing is ever read or written. It closes at its end, or
// after `holdFor` when one is given (its connections then end too). port() is 0 when the
// listener could not be made.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace kova::test {

class SilentListener {
public:
  explicit SilentListener(std::optional<std::chrono::milliseconds> holdFor = std::nullopt) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    if (!holdFor) return;
    closer_ = std::thread([this, bound = *holdFor] {
      std::unique_lock<std::mutex> lock(mutex_);
      ended_.wait_for(lock, bound, [this] { return ending_; });
      ::close(fd_);
    });
  }
  ~SilentListener() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    ended_.notify_all();
    if (closer_.joinable())
      closer_.join();
    else if (fd_ >= 0)
      ::close(fd_);
  }
  SilentListener(const SilentListener &) = delete;
  SilentListener &operator=(const SilentListener &) = delete;

  uint16_t port() const { return port_; }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool ending_ = false;
  std::thread closer_;
};

} // namespace kova::test
