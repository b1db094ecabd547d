// The test gateway's side of the TLS fallback: finishes the handshake, then echoes whole records.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tunnel/transport/ssl_record.h"

struct TlsEcho {
  kova::tunnel::transport::SslHandshakeState st;
  bool open = false;
  std::vector<uint8_t> pending;

  // Takes the next `n` bytes read from connection `c` and answers on it.
  void feed(int c, const uint8_t *buf, size_t n) {
    if (!open) {
      std::vector<uint8_t> toSend, leftover;
      open = kova::tunnel::transport::QVServerSSLHandler(st, buf, n, toSend, leftover);
      if (!toSend.empty()) send(c, toSend.data(), toSend.size(), MSG_NOSIGNAL);
      pending = leftover;
    } else {
      pending.insert(pending.end(), buf, buf + n);
    }
    while (open && pending.size() >= 5) {
      const size_t len = 5 + ((pending[3] << 8) | pending[4]);
      if (pending.size() < len) break;
      send(c, pending.data(), len, MSG_NOSIGNAL);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(len));
    }
  }
};
