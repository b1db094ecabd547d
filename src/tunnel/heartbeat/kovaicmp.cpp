/*
 * Watches whether the controller behind the tunnel is still there and ends the connection when it
 * is not. A worker thread waits for a quiet period in which the receive counter does not move,
 * then pings the controller over ICMP; an answer or new tunnel traffic clears the suspicion. The
 * counter belongs to the event loop, so a timer there copies it once a second into an atomic the
 * thread can read, and the verdict is posted back to the loop. Starting first stops an earlier
 * run, and stopping joins the thread.
 */
#include "tunnel/heartbeat/kovaicmp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/core/event_loop.h"
#include "support/log/logger.h"
#include "tunnel/engine/vpn_connection.h"

#define HLOG(level, ...) QVLOG((level), kLogModuleTunnel, __VA_ARGS__)

namespace {

std::atomic<uint32_t> controllerInternalIP{0};
std::atomic<bool> exitThread{false};
// Guards the change of exitThread against the thread's wait on cond; the counters and the address
// are atomics and do not need it.
std::mutex mutex;
std::condition_variable cond;
std::thread g_thread;
uint16_t g_seq = 0;
std::atomic<uint64_t> g_rxMirror{0};
kova::platform::TimerId g_mirrorTimer = 0;
HeartbeatTiming g_timing;
void (*g_onFailure)() = nullptr;

uint64_t rxCount() { return g_rxMirror.load(); }

// The lock is held except while waiting and pinging. A verdict does not end the loop: the thread
// starts another quiet period and runs until it is told to stop.
void heartbeatThread() {
  const int sock = icmp_open();
  std::unique_lock<std::mutex> lk(mutex);
  for (;;) {
    const uint64_t before = rxCount();
    // Returns true only when a stop was requested; a plain time-out means the quiet period has
    // passed. The period must be longer than the one-second refresh of the mirror, or an unchanged
    // counter would prove nothing.
    if (cond.wait_for(lk, g_timing.quiet, [] { return exitThread.load(); })) {
      HLOG(kLogDebug, "Controller reachability thread.");
      break;
    }
    if (rxCount() == before) {
      HLOG(kLogDebug, "old recv pkt counter %lu new pkt counter %lu", static_cast<unsigned long>(before),
           static_cast<unsigned long>(rxCount()));
      bool answered = false;
      for (int i = 0; i < g_timing.pings && !exitThread; ++i) {
        // A ping can block for the whole receive time-out. Releasing the lock lets
        // stopControllerAvailabilityTest set exitThread meanwhile, and the loop condition sees it
        // before the next ping.
        lk.unlock();
        answered = sock >= 0 && pingController(sock);
        lk.lock();
        // Tunnel packets that arrive during the pings are as good a sign of life as an echo reply.
        if (answered || rxCount() != before) {
          HLOG(kLogDebug, "ping worked old recv pkt counter %lu new pkt counter %lu",
               static_cast<unsigned long>(before), static_cast<unsigned long>(rxCount()));
          break;
        }
      }
      if (exitThread) break;
      if (!answered && rxCount() == before) {
        HLOG(kLogError, "ping didnot work old recv pkt counter %lu new pkt counter %lu",
             static_cast<unsigned long>(before), static_cast<unsigned long>(rxCount()));
        HLOG(kLogError, "ping didnot work stop vpn connection");
        disconnectedDueToHeartbeatFailure();
      }
    }
  }
  if (sock >= 0) ::close(sock);
}

} // namespace

// The thread reads these values without a lock against this write, so set them before the test
// starts. The receive time-out is applied once, when the thread opens its socket.
void setHeartbeatTiming(const HeartbeatTiming &t) { g_timing = t; }
void setHeartbeatFailureHandler(void (*handler)()) { g_onFailure = handler; }
uint64_t heartbeatRxMirror() { return g_rxMirror.load(); }
void setControllerInternalIP(uint32_t addrNet) { controllerInternalIP = addrNet; }

// Runs on the event loop, since it reads the connection record. A host that does not resolve to an
// IPv4 address returns before the stop, so a test already running goes on with its old address.
void startControllerAvailabilityTest(const char *host) {
  uint32_t addr = 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo *res = nullptr;
  if (host && getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
    addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
  }
  if (addr == 0) {
    HLOG(kLogError, "internal ip %x is not valid so controller reachability not started.", addr);
    return;
  }
  // Must come before the new thread is assigned: assigning to a std::thread that is still joinable
  // terminates the process.
  stopControllerAvailabilityTest();
  exitThread = false;
  setControllerInternalIP(addr);
  // The loop keeps a copy of the receive counter that the thread may read.
  auto &loop = kova::platform::mainLoop();
  auto refresh = [] {
    if (g_vpnconnection) g_rxMirror = g_vpnconnection->m_packets_received;
  };
  // Copies the counter once by hand, so the thread's first comparison does not start from a value
  // left by an earlier run.
  refresh();
  g_mirrorTimer = loop.repeat(std::chrono::seconds(1), refresh);
  g_thread = std::thread(heartbeatThread);
}

// Blocks the caller until the thread has ended, which can take as long as one receive time-out. It
// must not be called from the heartbeat thread, which cannot join itself.
void stopControllerAvailabilityTest() {
  if (controllerInternalIP == 0 && !g_thread.joinable()) {
    HLOG(kLogError, "not internal ip is assigned so failed to stop reachability thread.");
    return;
  }
  controllerInternalIP = 0;
  {
    // Setting the flag under the mutex closes the gap between the thread's test of it and its
    // going to sleep; without that the notification could be lost and the join would last a full
    // quiet period.
    std::lock_guard<std::mutex> lk(mutex);
    exitThread = true;
  }
  cond.notify_all();
  if (g_thread.joinable()) g_thread.join();
  if (g_mirrorTimer) kova::platform::mainLoop().cancel(g_mirrorTimer);
  g_mirrorTimer = 0;
}

int icmp_open() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0) s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);  // with CAP_NET_RAW
  if (s < 0) {
    HLOG(kLogError, "failed socket(type=SOCK_DGRAM, protocol=IPROTO_ICMP) error %d", errno);
    return -1;
  }
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. A time-out of 0
  // would make recvfrom wait without limit, and the join in the stop with it.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(g_timing.recvTimeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((g_timing.recvTimeout.count() % 1000) * 1000);
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Internet checksum over words taken in memory order, so the result is stored without a byte swap.
// The carry is folded repeatedly because one fold can produce another: 0x2fffe becomes 0x10000,
// then 1, and the result is 0xfffe.
uint16_t cksum(const uint8_t *p, int n) {
  uint32_t sum = 0;
  int i = 0;
  for (; i + 1 < n; i += 2) {
    uint16_t w;
    std::memcpy(&w, p + i, 2);
    sum += w;
  }
  if (n & 1) sum += p[n - 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

int icmp_sendto(int sock, const sockaddr_in &dst, uint16_t id, uint16_t seq, int dataLen) {
  uint8_t pkt[8 + 64] = {};
  // A length that does not fit the buffer is replaced by 10, which makes a packet of 18 bytes.
  if (dataLen < 0 || dataLen > 64) dataLen = 10;
  pkt[0] = ICMP_ECHO;
  std::memcpy(pkt + 4, &id, 2);  // host byte order, as the gateway expects it
  const uint16_t s = htons(seq);
  std::memcpy(pkt + 6, &s, 2);
  // Computed last, over the finished packet with its checksum field still zero, as ICMP requires.
  const uint16_t c = cksum(pkt, 8 + dataLen);
  std::memcpy(pkt + 2, &c, 2);
  const ssize_t n = ::sendto(sock, pkt, 8 + static_cast<size_t>(dataLen), 0, reinterpret_cast<const sockaddr *>(&dst), sizeof dst);
  if (n < 0) {
    HLOG(kLogError, "icmp send failed error %d", errno);
    return errno;
  }
  return static_cast<int>(n);
}

int icmp_recvfrom(int sock, uint16_t *id, uint16_t *seq, sockaddr_in *from) {
  uint8_t buf[285];
  socklen_t fl = sizeof *from;
  const ssize_t n = ::recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(from), &fl);
  if (n <= 0) {
    HLOG(kLogError, "icmp received failed error %d", errno);
    return 35;
  }
  size_t off = 0;
  // 0x45 is IPv4 with a header of five 32-bit words, 20 bytes. An echo reply begins with type 0,
  // so the two cannot be confused.
  if (buf[0] == 0x45) off = 20;  // a raw socket hands over the IPv4 header too
  if (static_cast<size_t>(n) < off + 8) return 1;
  if (buf[off] != ICMP_ECHOREPLY) return 1;
  std::memcpy(id, buf + off + 4, 2);
  uint16_t s;
  std::memcpy(&s, buf + off + 6, 2);
  *seq = ntohs(s);
  return 0;
}

// Sends one echo request and reads one datagram. The target is loaded once, so the sender is
// compared with the address that was pinged even if a stop clears it meanwhile.
bool pingController(int sock) {
  const uint32_t target = controllerInternalIP.load();
  if (target == 0) return false;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = target;
  if (icmp_sendto(sock, dst, 1024, g_seq++, 10) < 0) return false;
  uint16_t id = 0, seq = 0;
  sockaddr_in from{};
  return icmp_recvfrom(sock, &id, &seq, &from) == 0 && from.sin_addr.s_addr == target;
}

// Called on the heartbeat thread with its mutex held, so it only posts. Stopping the test directly
// from here would wait for the very thread that is asking.
void disconnectedDueToHeartbeatFailure() {
  // The connection record belongs to the loop: the verdict travels there.
  kova::platform::mainLoop().post([] {
    if (g_onFailure) g_onFailure();
    else setDisconnectStatus(-14969, nullptr);
  });
}
