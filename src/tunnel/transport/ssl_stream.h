// One TCP connection to the gateway's port 443 carrying the record format of ssl_record.h.
// open() connects and runs the handshake with a time limit, blocking its caller (the engine
// runs it on a worker, never on the loop); attach() then hands reading and writing to the
// event loop. Until attach() the object belongs to whichever thread runs open().
// With an HTTP proxy, open() connects to the proxy and asks it for a tunnel to the gateway
// (HTTP CONNECT) before the handshake. A proxy reached over TLS is spoken to through a TLS
// session whose certificate must chain to the system's anchors or the product's trust folder
// and name the proxy's host; the CONNECT and every record then go through that session.
// Records leave in the order they were given: while the send cache holds the tail of a record,
// new records queue behind it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/event_loop.h"
#include "tunnel/transport/ssl_record.h"

struct ssl_st;
struct ssl_ctx_st;

namespace kova::tunnel::transport {

// An HTTP proxy that relays the stream with CONNECT; tls: the proxy itself is reached over TLS.
struct HttpProxy {
  std::string host;
  uint16_t port = 0;
  bool tls = false;
};

class SslStream {
public:
  using PacketFn = std::function<void(const DataPacket &)>;
  // The transport is dead: a product status code and the label for the log.
  using FailFn = std::function<void(int32_t code, const char *label)>;

  static constexpr size_t kCacheLimit = 1024 * 1024;

  SslStream() = default;
  ~SslStream();
  SslStream(const SslStream &) = delete;
  SslStream &operator=(const SslStream &) = delete;

  // Resolves host (numeric or name), connects to port and completes the handshake within
  // `limit`. 0 on success, else a positive errno value (ETIMEDOUT when the time ran out);
  // error() names what failed.
  // With a proxy the limit covers the proxy's connect and its answer as well.
  int open(const std::string &host, uint16_t port, std::chrono::milliseconds limit,
           const HttpProxy *proxy = nullptr);
  // Same over a connected socket (takes ownership).
  int openOnSocket(int fd, std::chrono::milliseconds limit);

  // Starts event-driven reading and writing; the callbacks run on the loop's thread. The loop
  // must outlive the stream (or the stream be closed first).
  void attach(platform::EventLoop &loop, PacketFn onPacket, FailFn onFail);

  // Frames one IPv4 packet and sends it after everything sent before. False when it was
  // dropped (not open, too large, or the cache is full).
  bool send(const uint8_t *packet, size_t len);

  // Sets the IP TOS byte of the socket from a DSCP value (0..63).
  bool setDscp(int dscp);

  void close();
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const char *error() const { return error_; }
  size_t cached() const { return cache_.size() - cacheOff_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t skippedRecords() const { return reader_.skipped(); }

private:
  int connectTo(const std::string &host, uint16_t port, std::chrono::steady_clock::time_point deadline,
                int *fdOut);
  int startTls(const std::string &name, std::chrono::steady_clock::time_point deadline);
  int proxyConnect(const std::string &host, uint16_t port, std::chrono::steady_clock::time_point deadline);
  int handshake(std::chrono::steady_clock::time_point deadline);
  // The socket, or the TLS session to the proxy over it: >0 bytes, 0 end of stream, -1 with
  // errno (EAGAIN while the session waits for the socket).
  ssize_t rawSend(const uint8_t *p, size_t n);
  ssize_t rawRecv(uint8_t *p, size_t n);
  int writeAll(const uint8_t *p, size_t n, std::chrono::steady_clock::time_point deadline);
  int waitReadable(std::chrono::steady_clock::time_point deadline);
  void onReadable();
  void drain();
  void flush();
  void fail(int32_t code, const char *label);

  int fd_ = -1;
  ssl_ctx_st *tlsCtx_ = nullptr;
  ssl_st *tls_ = nullptr;
  const char *error_ = nullptr;
  platform::EventLoop *loop_ = nullptr;
  platform::WatchId readWatch_ = 0, writeWatch_ = 0;
  PacketFn onPacket_;
  FailFn onFail_;
  RecordReader reader_;
  std::vector<uint8_t> cache_;
  size_t cacheOff_ = 0;
  std::vector<uint8_t> scratch_;
  uint64_t dropped_ = 0;
};

} // namespace kova::tunnel::transport
