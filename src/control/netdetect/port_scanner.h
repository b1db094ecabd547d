// PortScanner: does a TCP connection to one IPv4 host and port complete within the time limit
// ("PortCheckingTimeout", read at each check)? One scanner serves one check on one thread and
// owns its socket, which it closes after the check (or when released). The optional cancel
// descriptor (an eventfd, borrowed) ends a running wait early: the port then counts as closed.
#pragma once

#include <netinet/in.h>

#include <QString>

#include <cstdint>

#include "control/netdetect/netdetect_settings.h"

namespace kova::control {

inline constexpr int32_t kPortScannerInvalidServer = -11002;

class PortScanner {
public:
  PortScanner(uint64_t port, QString server, const NetDetectSettings &settings, int cancelFd = -1);
  ~PortScanner();
  PortScanner(const PortScanner &) = delete;
  PortScanner &operator=(const PortScanner &) = delete;

  // Prepares the socket and the address; 0, or the error (also kept in lastErrorCode).
  int32_t initialize();
  // True when the connection completed; updates lastErrorCode (0 when open or timed out).
  bool isPortOpen();

  int32_t lastErrorCode() const { return lastErrorCode_; }
  void setLastErrorCode(int32_t code) { lastErrorCode_ = code; }
  uint64_t port() const { return port_; }
  const QString &server() const { return server_; }

private:
  void closeSocket();

  uint64_t port_;
  QString server_;
  const NetDetectSettings &settings_;
  int cancelFd_;
  int32_t lastErrorCode_ = 0;
  int socket_ = -1;
  sockaddr_in address_{};
};

} // namespace kova::control
