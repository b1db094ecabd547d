// A TLS-terminating front for a plain proxy: each TLS client is served in turn, its bytes relayed
// to the proxy behind and back, until either side closes. The certificate and key are PEM files.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <string>

namespace kova::test {

inline int connectPlain(const char *ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Relays until one side ends or stop is set.
inline void relayTls(SSL *tls, int client, int upstream, const std::atomic<bool> &stop) {
  char buf[16384];
  while (!stop) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (SSL_pending(tls) == 0 && ::poll(p, 2, 100) <= 0) continue;
    if (SSL_pending(tls) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const int n = SSL_read(tls, buf, sizeof buf);
      if (n <= 0 || ::send(upstream, buf, size_t(n), MSG_NOSIGNAL) != n) return;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
      if (n <= 0 || SSL_write(tls, buf, int(n)) != n) return;
    }
  }
}

// Serves listener until stop; counts the handshakes that completed.
inline void serveTlsFront(int listener, const std::string &certPem, const std::string &keyPem, const char *upstreamIp,
                          uint16_t upstreamPort, const std::atomic<bool> &stop, std::atomic<int> *handshakes) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, certPem.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, keyPem.c_str(), SSL_FILETYPE_PEM);
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    SSL *tls = SSL_new(ctx);
    SSL_set_fd(tls, client);
    if (SSL_accept(tls) == 1) {
      ++*handshakes;
      const int upstream = connectPlain(upstreamIp, upstreamPort);
      if (upstream >= 0) {
        relayTls(tls, client, upstream, stop);
        ::close(upstream);
      }
      SSL_shutdown(tls);
    }
    SSL_free(tls);
    ::close(client);
  }
  SSL_CTX_free(ctx);
}

} // namespace kova::test
