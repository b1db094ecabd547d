// One libcurl transfer driven to its end: a loopback server that answers, one that accepts and
// stays silent until the transfer is cancelled from another thread, and a closed port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/curl/curl_transfer.h"

namespace {

// A loopback listener serving one connection: it reads the request, then sends `reply` (nothing
// when empty) and keeps the connection open until it is destroyed.
class OneShotServer {
public:
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  std::future<void> requestRead() { return requestRead_.get_future(); }

private:
  void serve() {
    int conn = -1;
    char buf[4096];
    std::string request;
    while (!done_) {
      if (conn < 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      if (request.find("\r\n\r\n") != std::string::npos && !answered_) {
        answered_ = true;
        if (!reply_.empty() && ::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0) break;
        requestRead_.set_value();
      }
    }
    if (conn >= 0) ::close(conn);
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false};
  bool answered_ = false;
  std::promise<void> requestRead_;
};

// A port nothing listens on: bound, then closed.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Transfer {
  CURL *easy = curl_easy_init();
  CURLM *multi = curl_multi_init();
  std::string url;
  explicit Transfer(int port) : url("http://127.0.0.1:" + std::to_string(port) + "/probe") {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Far beyond the test's needs: a cancel that is not honoured shows as a time-out.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char *, size_t s, size_t n, void *) { return s * n; });
    curl_multi_add_handle(multi, easy);
  }
  ~Transfer() {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  long status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

TEST(CurlTransfer, EndsWithTheTransfersOwnResult) {
  OneShotServer answering("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  ASSERT_GT(answering.port(), 0);
  struct Case {
    const char *name;
    int port;
    CURLcode result;
    long status;
  } cases[] = {
      {"an answer", answering.port(), CURLE_OK, 204},
      {"a closed port", closedPort(), CURLE_COULDNT_CONNECT, 0},
  };
  for (const auto &c : cases) {
    Transfer t(c.port);
    const std::atomic<bool> cancelled{false};
    EXPECT_EQ(kova::support::performTransfer(t.multi, cancelled), c.result) << c.name;
    EXPECT_EQ(t.status(), c.status) << c.name;
  }
}

// The server has the request and stays silent: only the cancel can end the transfer.
TEST(CurlTransfer, ACancelFromAnotherThreadEndsAWaitingTransfer) {
  OneShotServer silent("");
  ASSERT_GT(silent.port(), 0);
  Transfer t(silent.port());
  std::atomic<bool> cancelled{false};
  auto requestRead = silent.requestRead();
  std::thread canceller([&] {
    if (requestRead.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
    cancelled = true;
    curl_multi_wakeup(t.multi);
  });
  const CURLcode result = kova::support::performTransfer(t.multi, cancelled);
  canceller.join();
  EXPECT_TRUE(cancelled.load()) << "the server never saw the request";
  EXPECT_EQ(result, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(t.status(), 0);
}

} // namespace
