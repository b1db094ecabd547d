/*
 * Tests a TCP port by starting a non-blocking connect and waiting for its outcome with a time
 * limit. Construction resolves the server and prepares the socket; isPortOpen() then uses that
 * socket up and closes it. The stored error code links the two steps: a failed preparation makes
 * the check return false without trying to connect.
 */
#include "control/netdetect/port_scanner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "control/netdetect/host_lookup.h"
#include "support/log/logger.h"

namespace kova::control {

namespace {
constexpr int32_t kModule = kLogModuleProduct;
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

// The name lookup runs in here, so construction itself may block. The settings are held by
// reference and must outlive the scanner; the cancel descriptor is not closed by it.
PortScanner::PortScanner(uint64_t port, QString server, const NetDetectSettings &settings, int cancelFd)
    : port_(port), server_(std::move(server)), settings_(settings), cancelFd_(cancelFd) {
  QVLOG(kLogDebug, kModule, "Port - %lu Server - %s", static_cast<unsigned long>(port_), qPrintable(server_));
  lastErrorCode_ = initialize();
}

PortScanner::~PortScanner() { closeSocket(); }

void PortScanner::closeSocket() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

int32_t PortScanner::initialize() {
  QVLOG(kLogDebug, kModule, "Initializing socket and host addr");
  // Drops a socket left from an earlier call, so that preparing again does not leak a descriptor.
  closeSocket();
  if (server_.isEmpty()) {
    QVLOG(kLogDebug, kModule, "Provided server ip/address is invalid. Error code - %d", kPortScannerInvalidServer);
    return kPortScannerInvalidServer;
  }
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (socket_ < 0) {
    const int e = errno;
    QVLOG(1, kModule, "Failed to create tcp socket. Error - %s(code=%d)", std::strerror(e), e);
    return e;
  }
  std::memset(&address_, 0, sizeof address_);
  address_.sin_family = AF_INET;
  address_.sin_port = htons(static_cast<uint16_t>(port_));
  // Without O_NONBLOCK, connect() would wait for the system's own limit, and neither the
  // configured time-out nor the cancel descriptor would have an effect.
  const int flags = ::fcntl(socket_, F_GETFL, 0);
  if (flags < 0 || ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int e = errno;
    QVLOG(1, kModule, "Failed to set non blocking socket option. Error - %s(code=%d)", std::strerror(e), e);
    closeSocket();
    return e;
  }
  const HostLookup found = lookupIPv4(server_.toStdString());
  if (!found.ok) {
    const int e = found.error;
    QVLOG(1, kModule, "Failed to resolve host address - %s. Error - %s(code=%d)", qPrintable(server_),
          e > 0 ? std::strerror(e) : "lookup failed", e);
    closeSocket();
    // A failed lookup must not return 0, which isPortOpen() reads as ready.
    return e != 0 ? e : kHostLookupFailed;
  }
  address_.sin_addr = found.address;
  return 0;
}

bool PortScanner::isPortOpen() {
  QVLOG(kLogDebug, kModule, "Checking port %lu of server %s is open or not", static_cast<unsigned long>(port_),
        qPrintable(server_));
  if (lastErrorCode_ != 0 || socket_ < 0) {
    QVLOG(1, kModule, "Not performing port scanning. Error - Initialization failed with error - %s(code=%d)",
          std::strerror(errno), errno);
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  QVLOG(6, kModule, "Connecting server");
  const int rc = ::connect(socket_, reinterpret_cast<const sockaddr *>(&address_), sizeof address_);
  // Saved at once, because the logging call that follows may change errno.
  const int connectErrno = errno;
  QVLOG(6, kModule, "Response from connect() - %d", rc);
  bool open = false;
  int32_t code = 0;
  if (rc == 0) {
    open = true;
  } else if (connectErrno != EINPROGRESS) {
    // Refused at once (no route, no address): never "open", whatever the socket says later.
    QVLOG(kLogError, kModule, "Error connecting server. Expected status EINPROGRESS, but got different. Error - %s(code=%d)",
          std::strerror(connectErrno), connectErrno);
    code = connectErrno;
  } else {
    const long seconds = settings_.portCheckingTimeout();
    QVLOG(6, kModule, "Port check timeout - %ld sec", seconds);
    // Slot 1 is passed to poll() only when there is a cancel descriptor. If both become ready
    // together, the socket's result counts, because only its revents are examined.
    pollfd fds[2] = {{socket_, POLLOUT, 0}, {cancelFd_, POLLIN, 0}};
    // poll() takes milliseconds: the default of 3 seconds becomes 3000, and a setting of 0 makes
    // it return at once with whatever is known by then.
    const int waited = ::poll(fds, cancelFd_ >= 0 ? 2 : 1, static_cast<int>(seconds * 1000));
    const int waitErrno = errno;
    QVLOG(6, kModule, "Response from select() - %d", waited);
    if (waited < 0 && waitErrno != EINTR) {
      QVLOG(1, kModule, "Error connecting server. Error - %s(code=%d)", std::strerror(waitErrno), waitErrno);
      code = waitErrno;
    } else if (waited <= 0 || (fds[0].revents == 0)) {
      // Time-out, interruption or cancellation: closed, without an error.
      QVLOG(1, kModule, "Timeout in select(). Error - %s(code=%d)", std::strerror(waitErrno), waited < 0 ? waitErrno : 0);
    } else {
      // A failed connect also wakes poll(), so readiness alone does not mean open. SO_ERROR tells
      // them apart: 0 for a completed connection, otherwise the error, such as ECONNREFUSED.
      int pending = 0;
      socklen_t len = sizeof pending;
      if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
        const int e = errno;
        QVLOG(1, kModule, "Error in getsockopt(). Error - %s(code=%d)", std::strerror(e), e);
        code = e;
      } else if (pending != 0) {
        QVLOG(1, kModule, "Error in delayed connection(). Error - %s(code=%d)", std::strerror(pending), pending);
        code = pending;
      } else {
        QVLOG(kLogDebug, kModule, "Port %lu is open on server %s", static_cast<unsigned long>(port_), qPrintable(server_));
        open = true;
      }
    }
  }
  // The code stays 0 after a time-out or a cancellation, so callers must use the return value, not
  // the code, to learn whether the port is open.
  lastErrorCode_ = code;
  // A connected or half-finished socket cannot serve another check; a second call finds no socket
  // and returns false until initialize() has run again.
  closeSocket();
  QVLOG(kLogDebug, kModule, "Total time required for port checking - %f", secondsSince(start));
  return open;
}

} // namespace kova::control
