#include "tunnel/transport/ssl_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kova::tunnel::transport {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kErrSslFailed = -14975;  // the product's "TCP 443 transport failed"

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for the descriptor within the deadline; 0 ready, else an errno value.
int waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int ms = remainingMs(deadline);
    if (ms == 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0) return 0;
    if (rc == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

int writeAll(int fd, const uint8_t *p, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (int e = waitFor(fd, POLLOUT, deadline)) return e;
      continue;
    }
    return w < 0 ? errno : EPIPE;
  }
  return 0;
}

} // namespace

SslStream::~SslStream() { close(); }

int SslStream::connectTo(const std::string &host, uint16_t port, Clock::time_point deadline, int *fdOut) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *res = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
    error_ = "Failed to create CFHost. CFHostCreateWithName() failed";
    return EHOSTUNREACH;
  }
  int err = ECONNREFUSED;
  for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      err = waitFor(fd, POLLOUT, deadline);
      if (err == 0) {
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
      rc = err == 0 ? 0 : -1;
    } else if (rc < 0) {
      err = errno;
    }
    if (rc == 0) {
      freeaddrinfo(res);
      *fdOut = fd;
      return 0;
    }
    ::close(fd);
    if (err == ETIMEDOUT) break;
  }
  freeaddrinfo(res);
  error_ = "Failed to create read and write stream";
  return err;
}

namespace {

// Asks the proxy on fd for a tunnel to host:port and reads its answer up to the end of the
// header, never further: what follows belongs to the gateway. 0 when the proxy said 2xx.
int proxyConnect(int fd, const std::string &host, uint16_t port, Clock::time_point deadline, const char **error) {
  const bool v6 = host.find(':') != std::string::npos;
  const std::string authority = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                              "\r\nProxy-Connection: keep-alive\r\n\r\n";
  if (int e = writeAll(fd, reinterpret_cast<const uint8_t *>(request.data()), request.size(), deadline)) {
    *error = "HTTP proxy CONNECT failed";
    return e;
  }
  constexpr size_t kHeaderLimit = 8192;
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kHeaderLimit) {
      *error = "HTTP proxy CONNECT failed";
      return EPROTO;
    }
    if (int e = waitFor(fd, POLLIN, deadline)) {
      *error = "HTTP proxy CONNECT failed";
      return e;
    }
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      *error = "HTTP proxy CONNECT failed";
      return n < 0 ? errno : ECONNRESET;
    }
    head.push_back(c);
  }
  // "HTTP/1.x 2yz ..." is the only answer that opens the tunnel.
  if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || head[8] != ' ' || head[9] != '2') {
    *error = "HTTP proxy refused CONNECT";
    return ECONNREFUSED;
  }
  return 0;
}

} // namespace

int SslStream::open(const std::string &host, uint16_t port, std::chrono::milliseconds limit, const HttpProxy *proxy) {
  close();
  const auto deadline = Clock::now() + limit;
  int fd = -1;
  if (proxy == nullptr) {
    if (int e = connectTo(host, port, deadline, &fd)) return e;
  } else {
    if (int e = connectTo(proxy->host, proxy->port, deadline, &fd)) return e;
    if (int e = proxyConnect(fd, host, port, deadline, &error_)) {
      ::close(fd);
      return e;
    }
  }
  return openOnSocket(fd, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

int SslStream::openOnSocket(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  fd_ = fd;
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SslHandshakeState st;
  uint8_t hello[kClientHelloLen];
  QVBuildClientHello(st, gmt_time(), hello);
  if (int e = writeAll(fd_, hello, sizeof hello, deadline)) {
    error_ = "KOVA_ERROR_SSL_HELLO_FAILED";
    close();
    return e;
  }
  std::vector<uint8_t> toSend, leftover;
  uint8_t buf[1024];
  while (st.state != kSslComplete && st.state != kSslFailed) {
    if (int e = waitFor(fd_, POLLIN, deadline)) {
      error_ = "KOVA_ERROR_SSL_HANDSHAKE_FAILED";
      close();
      return e;
    }
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      error_ = "KOVA_ERROR_RSTREAM_READ_ERROR";
      const int e = errno;
      close();
      return e;
    }
    if (n == 0) {
      error_ = "KOVA_ERROR_SSL_HANDSHAKE_FAILED";
      close();
      return ECONNRESET;
    }
    QVClientSSLHandler(st, buf, static_cast<size_t>(n), toSend, leftover);
  }
  if (st.state == kSslFailed) {
    error_ = st.error ? st.error : "KOVA_ERROR_SSL_HANDSHAKE_FAILED";
    close();
    return EPROTO;
  }
  if (int e = writeAll(fd_, toSend.data(), toSend.size(), deadline)) {
    error_ = "KOVA_ERROR_WSTREAM_CLOSED";
    close();
    return e;
  }
  reader_ = RecordReader{};
  if (!leftover.empty()) reader_.feed(leftover.data(), leftover.size());
  error_ = nullptr;
  return 0;
}

void SslStream::attach(platform::EventLoop &loop, PacketFn onPacket, FailFn onFail) {
  loop_ = &loop;
  onPacket_ = std::move(onPacket);
  onFail_ = std::move(onFail);
  if (fd_ < 0) return;
  readWatch_ = loop.watchFd(fd_, platform::FdEvent::Readable, [this](int, platform::FdEvent) { onReadable(); });
  // Bytes that came with the end of the handshake.
  if (reader_.buffered() > 0) drain();  // records that came with the end of the handshake
  if (cached() > 0) flush();
}

void SslStream::onReadable() {
  if (fd_ < 0) return;
  uint8_t buf[16384];
  for (int round = 0; round < 8; ++round) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      reader_.feed(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of stream or error: take what is complete, then give up the transport.
    DataPacket pkt{};
    while (fd_ >= 0) {
      const auto r = reader_.next(&pkt);
      if (r == RecordReader::Packet && onPacket_) onPacket_(pkt);
      else if (r != RecordReader::Skipped) break;
    }
    fail(kErrSslFailed, "KOVA_ERROR_RSTREAM_CLOSED");
    return;
  }
  drain();
}

void SslStream::drain() {
  DataPacket pkt{};
  while (fd_ >= 0) {
    const auto r = reader_.next(&pkt);
    if (r == RecordReader::Packet) {
      if (onPacket_) onPacket_(pkt);
    } else if (r == RecordReader::Skipped) {
      continue;
    } else if (r == RecordReader::FramingError) {
      fail(kErrSslFailed, "KOVA_ERROR_SSL_INVALID_RECORD");
      return;
    } else {
      break;
    }
  }
}

bool SslStream::send(const uint8_t *packet, size_t len) {
  if (fd_ < 0) return false;
  scratch_.clear();
  if (buildDataRecord(packet, len, scratch_) == 0) {
    ++dropped_;
    return false;
  }
  if (cached() == 0) {
    // Nothing queued: write directly and cache only what the socket did not take.
    const ssize_t w = ::send(fd_, scratch_.data(), scratch_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    size_t sent = 0;
    if (w > 0) {
      sent = static_cast<size_t>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      fail(kErrSslFailed, "KOVA_ERROR_WSTREAM_CLOSED");
      return false;
    }
    if (sent == scratch_.size()) return true;
    cache_.assign(scratch_.begin() + static_cast<std::ptrdiff_t>(sent), scratch_.end());
    cacheOff_ = 0;
  } else {
    if (cached() + scratch_.size() > kCacheLimit) {
      ++dropped_;  // a whole record is dropped, never a part of one
      return false;
    }
    cache_.insert(cache_.end(), scratch_.begin(), scratch_.end());
  }
  if (loop_ && writeWatch_ == 0)
    writeWatch_ = loop_->watchFd(fd_, platform::FdEvent::Writable, [this](int, platform::FdEvent) { flush(); });
  return true;
}

void SslStream::flush() {
  if (fd_ < 0) return;
  while (cached() > 0) {
    const ssize_t w = ::send(fd_, cache_.data() + cacheOff_, cached(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      cacheOff_ += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the watch calls again
    fail(kErrSslFailed, "KOVA_ERROR_WSTREAM_CLOSED");
    return;
  }
  cache_.clear();
  cacheOff_ = 0;
  if (loop_ && writeWatch_ != 0) {
    loop_->unwatchFd(writeWatch_);
    writeWatch_ = 0;
  }
}

bool SslStream::setDscp(int dscp) {
  if (fd_ < 0 || dscp < 0 || dscp > 63) return false;
  const int tos = dscp << 2;
  return ::setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
}

void SslStream::fail(int32_t code, const char *label) {
  error_ = label;
  close();
  if (onFail_) onFail_(code, label);
}

void SslStream::close() {
  if (loop_) {
    if (readWatch_) loop_->unwatchFd(readWatch_);
    if (writeWatch_) loop_->unwatchFd(writeWatch_);
  }
  readWatch_ = writeWatch_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  cache_.clear();
  cacheOff_ = 0;
}

} // namespace kova::tunnel::transport
