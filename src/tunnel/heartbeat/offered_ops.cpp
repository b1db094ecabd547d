/*
 * Passes two events to the current transport's handlers, answers status and log requests with
 * fixed-size records, and sends a version request to the gateway's inner address. Each call reads
 * the connection from g_vpnconnection; without one, the two events and the version query do
 * nothing. A log request consumes what it returns from the buffer given to set_engine_log_buffer.
 * The version query does its blocking socket work on a worker.
 */
#include "tunnel/heartbeat/offered_ops.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/core/event_loop.h"
#include "support/buffer/qv_buffer.h"
#include "support/log/logger.h"
#include "tunnel/engine/vpn_connection.h"

#define OLOG(level, ...) QVLOG((level), kLogModuleTunnel, __VA_ARGS__)

uint32_t g_ipcSessionRef = 0;

namespace {
QVBuffer *g_logBuffer = nullptr;
}

void set_engine_log_buffer(QVBuffer *buffer) { g_logBuffer = buffer; }

void Plugin_VPNTunnelEnvironmentEvent() {
  OLOG(kLogDebug, "VPNTunelEnvironmentEvent\n");
  VpnConnection *c = g_vpnconnection;
  // m_transport indexes the operation table, and a transport that leaves this slot null is
  // skipped.
  if (c && g_tunnelSuite[c->m_transport].m_envhdlr) g_tunnelSuite[c->m_transport].m_envhdlr(c);
}

void Plugin_VPNTunnelDisconnect() {
  VpnConnection *c = g_vpnconnection;
  if (c && g_tunnelSuite[c->m_transport].m_close) g_tunnelSuite[c->m_transport].m_close(c);
}

std::vector<std::vector<uint8_t>> Plugin_VPNTunnelIPCReceivedMessage(void *, uint32_t sessionNumber, int64_t type) {
  g_ipcSessionRef = sessionNumber;
  std::vector<std::vector<uint8_t>> records;
  // The type fills the first 8 bytes, which leaves 1024 zeroed bytes of a 1032-byte record for
  // text.
  auto blank = [type]() {
    std::vector<uint8_t> r(kQVVPNIPCCmdSize, 0);
    std::memcpy(r.data(), &type, sizeof type);
    return r;
  };
  switch (type) {
    case 1:
    case 2:
    case 8:
      if (auto r = getQVVPNIPCInfo(type)) records.push_back(std::move(*r));
      break;
    case 3:
      records.push_back(blank());
      break;
    case 6: {
      QVLOG(6, kLogModuleTunnel, "Received IPC Message kZarvoVPNLog - IPC Session ID : %u", sessionNumber);
      // Each turn copies the front of the buffer and then deletes it, so 2500 bytes give pieces of
      // 1023, 1023 and 454.
      while (g_logBuffer != nullptr && QVGetUsedBufSize(g_logBuffer) > 0) {
        uint64_t used = 0;
        const uint8_t *data = QVGetData(g_logBuffer, &used);
        const size_t piece = used > 1023 ? 1023 : static_cast<size_t>(used);
        auto r = blank();
        std::memcpy(r.data() + 8, data, piece);  // zero-terminated by the blank record
        records.push_back(std::move(r));
        if (QVDeleteData(g_logBuffer, 0, piece) != 0) break;  // never loop on a buffer that cannot shrink
      }
      break;
    }
    default:
      break;
  }
  return records;
}

void update_plugin() {
  VpnConnection *c = g_vpnconnection;
  if (c == nullptr || !c->m_internal_addr) return;
  const std::string host = *c->m_internal_addr;
  OLOG(kLogInfo, "Version check url - %s", ("http://" + host + "/kova/version?os=ios").c_str());
  // The lambda owns a copy of the host text, so the worker does not depend on the connection
  // record still existing.
  kova::platform::runOnWorker([host] {
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    sa.sin_addr = a;
    if (::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
      const std::string req = "GET /kova/version?os=ios HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
      // A short send counts as a failure, and MSG_NOSIGNAL turns a closed peer into an error
      // return instead of SIGPIPE.
      if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[1024];
        while (::recv(s, buf, 1023, 0) > 0) {
        }
      }
    }
    OLOG(kLogError, "status = %s event = %d", "KOVA_ERROR_RSTREAM_CLOSED", 16);
    ::close(s);
  });
}
