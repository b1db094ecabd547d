/*
 * Runs the record stream over one TCP connection, reached directly or through an HTTP proxy.
 * open() works through connect, optional TLS to the proxy, CONNECT and the record handshake, with
 * one deadline handed to each stage. attach() then registers with the event loop: onReadable()
 * feeds the RecordReader and drain() delivers its packets, while send() writes directly or queues
 * in cache_ for flush(). rawSend() and rawRecv() hide whether a TLS session lies in between, so
 * the code above them handles only byte counts and errno. Fatal errors after attach() go through
 * fail(), which closes the stream before it reports.
 */
#include "tunnel/transport/ssl_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/certificates/x509_helpers.h"

namespace kova::tunnel::transport {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kErrSslFailed = -14975;  // the product's "TCP 443 transport failed"

// The cast truncates, so less than one millisecond left counts as 0, which waitFor() treats as
// expired.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for the descriptor within the deadline; 0 ready, else an errno value.
int waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so interrupted polls cannot stretch the deadline.
    const int ms = remainingMs(deadline);
    if (ms == 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, ms);
    // Error and hang-up conditions also count as ready; the caller's next socket call brings out
    // the actual error.
    if (rc > 0) return 0;
    if (rc == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

} // namespace

SslStream::~SslStream() { close(); }

ssize_t SslStream::rawSend(const uint8_t *p, size_t n) {
  // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
  // end the process.
  if (tls_ == nullptr) return ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  // SSL_get_error() also looks at the thread's error queue, so an old entry would distort the
  // verdict on this call.
  ERR_clear_error();
  const int w = SSL_write(tls_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
  if (w > 0) return w;
  const int e = SSL_get_error(tls_, w);
  if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
    errno = EAGAIN;
  } else if (e != SSL_ERROR_SYSCALL || errno == 0 || errno == EAGAIN || errno == EINTR) {
    // A dead session must not leave a retryable or empty errno behind, or the callers would go on
    // trying. A real errno from a failed system call is kept.
    errno = EPIPE;
  }
  return -1;
}

ssize_t SslStream::rawRecv(uint8_t *p, size_t n) {
  if (tls_ == nullptr) return ::recv(fd_, p, n, MSG_DONTWAIT);
  ERR_clear_error();
  const int r = SSL_read(tls_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
  if (r > 0) return r;
  const int e = SSL_get_error(tls_, r);
  // The peer closed the TLS session in an orderly way, which is reported like the 0 of recv().
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
  } else if (e != SSL_ERROR_SYSCALL || errno == 0 || errno == EAGAIN || errno == EINTR) {
    errno = ECONNRESET;
  }
  return -1;
}

int SslStream::writeAll(const uint8_t *p, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    const ssize_t w = rawSend(p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (int e = waitFor(fd_, POLLOUT, deadline)) return e;
      continue;
    }
    // A return of 0 with bytes still to send counts as a broken connection, which keeps the loop
    // from spinning.
    return w < 0 ? errno : EPIPE;
  }
  return 0;
}

// The session may hold decrypted bytes the socket no longer shows.
int SslStream::waitReadable(Clock::time_point deadline) {
  if (tls_ != nullptr && SSL_pending(tls_) > 0) return 0;
  return waitFor(fd_, POLLIN, deadline);
}

// On failure tls_ and tlsCtx_ may stay set; open() calls close(), which frees them.
int SslStream::startTls(const std::string &name, Clock::time_point deadline) {
  tlsCtx_ = SSL_CTX_new(TLS_client_method());
  if (tlsCtx_ == nullptr) {
    error_ = "TLS to the proxy could not be set up";
    return ENOMEM;
  }
  SSL_CTX_set_min_proto_version(tlsCtx_, TLS1_2_VERSION);
  // The context takes ownership of the store. Without one it keeps the empty store it was created
  // with, and no chain verifies.
  if (X509_STORE *store = kova::certs::newTrustStore()) SSL_CTX_set_cert_store(tlsCtx_, store);
  SSL_CTX_set_verify(tlsCtx_, SSL_VERIFY_PEER, nullptr);
  tls_ = SSL_new(tlsCtx_);
  if (tls_ == nullptr || SSL_set_fd(tls_, fd_) != 1) {
    error_ = "TLS to the proxy could not be set up";
    return ENOMEM;
  }
  // A record the socket took in part is finished from the send cache, which may have grown.
  SSL_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  in6_addr any{};
  // An address literal is compared with the certificate's IP entries and sent without SNI, which
  // carries host names only. A name is used for both the certificate check and SNI.
  const bool literal = inet_pton(AF_INET, name.c_str(), &any) == 1 || inet_pton(AF_INET6, name.c_str(), &any) == 1;
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_), name.c_str());
  } else {
    // Refuses patterns such as gw*.example.com, where the wildcard covers only part of a label.
    SSL_set_hostflags(tls_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(tls_, name.c_str());
    SSL_set_tlsext_host_name(tls_, name.c_str());
  }
  // The socket does not block, so SSL_connect() is repeated after each wait, in the direction the
  // session asked for, until it finishes or the deadline passes.
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(tls_);
    if (rc == 1) return 0;
    const int e = SSL_get_error(tls_, rc);
    int waited = 0;
    if (e == SSL_ERROR_WANT_READ) {
      waited = waitFor(fd_, POLLIN, deadline);
    } else if (e == SSL_ERROR_WANT_WRITE) {
      waited = waitFor(fd_, POLLOUT, deadline);
    } else {
      // Separates a refused certificate from other handshake failures, so that error() can tell
      // the two apart.
      const long verify = SSL_get_verify_result(tls_);
      if (verify != X509_V_OK) {
        error_ = "The proxy's certificate is not trusted";
        return EACCES;
      }
      error_ = "TLS to the proxy failed";
      return e == SSL_ERROR_SYSCALL && errno != 0 ? errno : ECONNRESET;
    }
    if (waited) {
      error_ = "TLS to the proxy failed";
      return waited;
    }
  }
}

// Tries the resolved addresses in turn. *fdOut is written only on success, and the descriptor then
// belongs to the caller; descriptors of failed attempts are closed here.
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
        // Writable means only that the connect has ended. SO_ERROR holds its result and replaces
        // the 0 in `err`, for instance with ECONNREFUSED.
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
    // The addresses share one deadline; once it has passed, waitFor() would give the others no
    // time.
    if (err == ETIMEDOUT) break;
  }
  freeaddrinfo(res);
  error_ = "Failed to create read and write stream";
  return err;
}

// Asks the proxy for a tunnel to host:port and reads its answer up to the end of the
// header, never further: what follows belongs to the gateway. 0 when the proxy said 2xx.
int SslStream::proxyConnect(const std::string &host, uint16_t port, Clock::time_point deadline) {
  // The colons of an IPv6 address would run into the port, so 2001:db8::1 becomes
  // [2001:db8::1]:443.
  const bool v6 = host.find(':') != std::string::npos;
  const std::string authority = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                              "\r\nProxy-Connection: keep-alive\r\n\r\n";
  if (int e = writeAll(reinterpret_cast<const uint8_t *>(request.data()), request.size(), deadline)) {
    error_ = "HTTP proxy CONNECT failed";
    return e;
  }
  constexpr size_t kHeaderLimit = 8192;
  std::string head;
  // The size test comes first because the subtraction would wrap on a shorter string.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kHeaderLimit) {
      error_ = "HTTP proxy CONNECT failed";
      return EPROTO;
    }
    if (int e = waitReadable(deadline)) {
      error_ = "HTTP proxy CONNECT failed";
      return e;
    }
    uint8_t c;
    // One byte at a time, because a larger read could swallow gateway bytes behind the blank line,
    // and the handshake would miss them.
    const ssize_t n = rawRecv(&c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      error_ = "HTTP proxy CONNECT failed";
      return n < 0 ? errno : ECONNRESET;
    }
    head.push_back(static_cast<char>(c));
  }
  // "HTTP/1.x 2yz ..." is the only answer that opens the tunnel.
  if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || head[8] != ' ' || head[9] != '2') {
    // In "HTTP/1.1 200" the space is at index 8 and the first status digit at 9. A 407 asking for
    // credentials therefore ends here.
    error_ = "HTTP proxy refused CONNECT";
    return ECONNREFUSED;
  }
  return 0;
}


int SslStream::open(const std::string &host, uint16_t port, std::chrono::milliseconds limit, const HttpProxy *proxy) {
  close();
  const auto deadline = Clock::now() + limit;
  int fd = -1;
  if (proxy == nullptr) {
    if (int e = connectTo(host, port, deadline, &fd)) return e;
    // Stored before the proxy steps because rawSend(), rawRecv() and startTls() work on fd_.
    fd_ = fd;
  } else {
    if (int e = connectTo(proxy->host, proxy->port, deadline, &fd)) return e;
    fd_ = fd;
    int e = proxy->tls ? startTls(proxy->host, deadline) : 0;
    if (e == 0) e = proxyConnect(host, port, deadline);
    if (e != 0) {
      // close() leaves error_ alone, so the text set by the failed step is still there for the
      // caller.
      close();
      return e;
    }
  }
  return handshake(deadline);
}

// The descriptor is closed when the handshake fails, so the caller must not close it in either
// case.
int SslStream::openOnSocket(int fd, std::chrono::milliseconds limit) {
  close();
  fd_ = fd;
  return handshake(Clock::now() + limit);
}

int SslStream::handshake(Clock::time_point deadline) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // Turns off Nagle's algorithm, so small records do not wait for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SslHandshakeState st;
  uint8_t hello[kClientHelloLen];
  QVBuildClientHello(st, gmt_time(), hello);
  if (int e = writeAll(hello, sizeof hello, deadline)) {
    error_ = "KOVA_ERROR_SSL_HELLO_FAILED";
    close();
    return e;
  }
  std::vector<uint8_t> toSend, leftover;
  uint8_t buf[1024];
  while (st.state != kSslComplete && st.state != kSslFailed) {
    if (int e = waitReadable(deadline)) {
      error_ = "KOVA_ERROR_SSL_HANDSHAKE_FAILED";
      close();
      return e;
    }
    const ssize_t n = rawRecv(buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      error_ = "KOVA_ERROR_RSTREAM_READ_ERROR";
      // Saved first because close() makes system calls that may overwrite errno.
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
  // The loop also ends on success with the client's closing records only queued, so they have to
  // be written here before the stream counts as open.
  if (int e = writeAll(toSend.data(), toSend.size(), deadline)) {
    error_ = "KOVA_ERROR_WSTREAM_CLOSED";
    close();
    return e;
  }
  // Starts clean: bytes and the skip count of an earlier connection are dropped. The leftover is
  // only buffered here and parsed in attach(), once there is a callback to receive the packets.
  reader_ = RecordReader{};
  if (!leftover.empty()) reader_.feed(leftover.data(), leftover.size());
  error_ = nullptr;
  return 0;
}

// onPacket and onFail may already run inside this call, when buffered records are drained, so
// whatever they use must be ready beforehand.
void SslStream::attach(platform::EventLoop &loop, PacketFn onPacket, FailFn onFail) {
  loop_ = &loop;
  onPacket_ = std::move(onPacket);
  onFail_ = std::move(onFail);
  if (fd_ < 0) return;
  readWatch_ = loop.watchFd(fd_, platform::FdEvent::Readable, [this](int, platform::FdEvent) { onReadable(); });
  // Bytes that came with the end of the handshake.
  if (reader_.buffered() > 0) drain();  // records that came with the end of the handshake
  // If drain() closed the stream, the cache is empty and flush() is not entered.
  if (cached() > 0) flush();
}

void SslStream::onReadable() {
  if (fd_ < 0) return;
  // A plain socket gets at most 8 reads per event, 8 * 16384 = 131072 bytes, so a busy peer cannot
  // hold the loop.
  uint8_t buf[16384];
  // What the TLS session already decrypted is taken now: the socket will not signal it again.
  for (int round = 0; round < 8 || (tls_ != nullptr && SSL_pending(tls_) > 0); ++round) {
    const ssize_t n = rawRecv(buf, sizeof buf);
    if (n > 0) {
      reader_.feed(buf, static_cast<size_t>(n));
      // A short read means the plain socket is empty for now. This does not hold for TLS, where
      // one read returns at most one record's data.
      if (tls_ == nullptr && static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of stream or error: take what is complete, then give up the transport.
    DataPacket pkt{};
    // Packets that arrived whole before the end are still delivered. fd_ is tested on each pass
    // because the callback may close the stream.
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

// The callback may close the stream, which ends the loop. The packet stays readable until the
// callback returns, because close() does not touch the reader's buffer.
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

// True means the record was written or queued, not that it arrived. scratch_ is a member so that
// its memory is reused from packet to packet.
bool SslStream::send(const uint8_t *packet, size_t len) {
  if (fd_ < 0) return false;
  scratch_.clear();
  if (buildDataRecord(packet, len, scratch_) == 0) {
    ++dropped_;
    return false;
  }
  if (cached() == 0) {
    // Nothing queued: write directly and cache only what the socket did not take.
    const ssize_t w = rawSend(scratch_.data(), scratch_.size());
    // Stays 0 when the socket would block, and the whole record then goes to the cache.
    size_t sent = 0;
    if (w > 0) {
      sent = static_cast<size_t>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      fail(kErrSslFailed, "KOVA_ERROR_WSTREAM_CLOSED");
      return false;
    }
    if (sent == scratch_.size()) return true;
    // The receiver counts bytes by the record header, so the tail has to follow before anything
    // else: if 1000 of 1408 bytes were taken, 408 are cached.
    cache_.assign(scratch_.begin() + static_cast<std::ptrdiff_t>(sent), scratch_.end());
    cacheOff_ = 0;
  } else {
    if (cached() + scratch_.size() > kCacheLimit) {
      ++dropped_;  // a whole record is dropped, never a part of one
      return false;
    }
    cache_.insert(cache_.end(), scratch_.begin(), scratch_.end());
  }
  // One watch serves the whole queue. Before attach() there is no loop, and the bytes wait in the
  // cache.
  if (loop_ && writeWatch_ == 0)
    writeWatch_ = loop_->watchFd(fd_, platform::FdEvent::Writable, [this](int, platform::FdEvent) { flush(); });
  return true;
}

void SslStream::flush() {
  if (fd_ < 0) return;
  while (cached() > 0) {
    // After a write that would block, cacheOff_ has not moved, so the same bytes are offered first
    // again, as SSL_write() requires of a retry.
    const ssize_t w = rawSend(cache_.data() + cacheOff_, cached());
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
  // A socket with room stays writable, so the watch is removed as soon as nothing is left to
  // write.
  if (loop_ && writeWatch_ != 0) {
    loop_->unwatchFd(writeWatch_);
    writeWatch_ = 0;
  }
}

bool SslStream::setDscp(int dscp) {
  if (fd_ < 0 || dscp < 0 || dscp > 63) return false;
  // DSCP takes the upper six bits of the TOS byte: 46 becomes 184, with the two ECN bits zero.
  const int tos = dscp << 2;
  return ::setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
}

// Closes before calling back, so the callback finds isOpen() false. `label` is kept as a pointer
// and must outlive the stream's use of it, as the literals passed here do.
void SslStream::fail(int32_t code, const char *label) {
  error_ = label;
  close();
  if (onFail_) onFail_(code, label);
}

// Can be called repeatedly, since each resource is reset after release. The watches go before the
// descriptor, whose number the system may hand out again at once. SSL_free() does not close a
// descriptor set with SSL_set_fd(), so that happens here. Unsent cached bytes are discarded.
void SslStream::close() {
  if (loop_) {
    if (readWatch_) loop_->unwatchFd(readWatch_);
    if (writeWatch_) loop_->unwatchFd(writeWatch_);
  }
  readWatch_ = writeWatch_ = 0;
  if (tls_ != nullptr) SSL_free(tls_);
  if (tlsCtx_ != nullptr) SSL_CTX_free(tlsCtx_);
  tls_ = nullptr;
  tlsCtx_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  cache_.clear();
  cacheOff_ = 0;
}

} // namespace kova::tunnel::transport
