#include "tunnel/datapath/datapath.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "ike/core/ike.h"
#include "ike/core/ike_print.h"
#include "kit/ipsec/ipsec.h"
#include "platform/core/event_loop.h"
#include "support/log/logger.h"
#include "tunnel/datapath/packet_workers.h"
#include "tunnel/datapath/tun_offload.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/errors/vpn_errors.h"
#include "tunnel/transport/ssl_stream.h"

#define DLOG(level, ...) QVLOG((level), kLogModuleTunnel, __VA_ARGS__)

namespace {

DatapathHooks g_hooks;
std::atomic<uint64_t> g_foreignDrops{0};
int g_lastTos = -1;  // TOS byte last set on the IKE socket (a syscall per change, not per packet)

constexpr uint16_t kNattPort = 4500;
constexpr uint16_t kDiscardPort = 9;
constexpr uint32_t kRxHeadroom = 48;  // room to rebuild the outer IPv6 (40) + UDP (8) headers
constexpr uint32_t kRxMax = 4096;
constexpr auto kFallbackTimeLimit = std::chrono::seconds(10);

// Outbound ESP while the TUN loop has a batch open: each packet is encapsulated into a slot of
// its own (the inner packet copied behind the headroom, so the kit writes the headers in front
// without moving it) and the datagrams leave in one sendmmsg when the batch closes or fills.
struct SendBatch {
  static constexpr int kSlots = kTunPacketsPerWakeup;
  static constexpr uint32_t kHeadroom = 64;  // outer IPv6 (40) + UDP (8) + ESP (8) + IV (up to 16)
  static constexpr uint32_t kSlotSize = kHeadroom + kTunBufferSize;
  bool open = false;
  int count = 0;
  int fd = -1;
  VpnConnection *conn = nullptr;
  sockaddr_storage to{};
  socklen_t toLen = 0;
  alignas(64) uint8_t slots[kSlots][kSlotSize];
  iovec iov[kSlots];
  mmsghdr msgs[kSlots];
};
SendBatch g_batch;

void putBe16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t portOf(const sockaddr_storage &ss) {
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in *>(&ss)->sin_port);
}

bool sameAddress(const vsk_ipaddr &a, const vsk_ipaddr &b) {
  if (a.family != b.family) return false;
  if (a.family == VSK_AF_INET) return a.addr.v4 == b.addr.v4;
  return std::memcmp(a.addr.v6, b.addr.v6, 16) == 0;
}


kova::tunnel::transport::SslStream *streamOf(ConnectionData *d) {
  return d ? static_cast<kova::tunnel::transport::SslStream *>(d->m_read_stream) : nullptr;
}

double nowSeconds() { return static_cast<double>(IKE_nowMs()) / 1000.0; }

void noteReceived(VpnConnection *c) {
  c->m_last_rx_time = nowSeconds();
  ++c->m_packets_received;
  c->m_ping_retries = 0;
}

// The UDP transport's workers while the tunnel is up, and the record they run for: kept over
// an endpoint change (roaming closes and makes the socket), so the new socket gets them again.
std::unique_ptr<kova::tunnel::datapath::PacketWorkers> g_workers;
VpnConnection *g_workersConn = nullptr;
int g_workersFd = -1;

// Moves what the workers counted into the record (on the loop).
void foldWorkerCounters() {
  if (!g_workers) return;
  const auto c = g_workers->takeCounters();
  VpnConnection *conn = g_vpnconnection;
  if (conn == nullptr || conn != g_workersConn) return;
  conn->m_packets_sent += c.sent;
  if (c.received) {
    conn->m_packets_received += c.received;
    conn->m_last_rx_time = static_cast<double>(c.lastRxMs) / 1000.0;
    conn->m_ping_retries = 0;
  }
}

// The path MTU toward the gateway, learnt during the negotiation: one datagram of the tunnel's
// largest ESP size, with DF, toward the gateway's discard port (its kernel answers it, no IKE or
// ESP code sees it). A router of a smaller path answers "fragmentation needed", and the kernel
// keeps that for the gateway's address, where the packet workers read it at their start,
// before the tunnel carries traffic. The kernel takes the answer only while the socket is open:
// it stays so until the workers start or the endpoint closes.
int g_mtuProbeFd = -1;

void closeMtuProbe() {
  if (g_mtuProbeFd >= 0) ::close(g_mtuProbeFd);
  g_mtuProbeFd = -1;
}

// What the probe taught the kernel (0: no probe).
int probedPathMtu(const vsk_ipaddr &gateway) {
  int mtu = 0;
  socklen_t len = sizeof mtu;
  const bool v6 = gateway.family == VSK_AF_INET6;
  if (g_mtuProbeFd < 0 || ::getsockopt(g_mtuProbeFd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &len) != 0)
    return 0;
  return mtu > 0 ? mtu : 0;
}

void probePathMtu(const VpnConnection &conn) {
  closeMtuProbe();
  const bool v6 = conn.m_gateway_addr.family == VSK_AF_INET6;
  if (!v6 && conn.m_gateway_addr.family != VSK_AF_INET) return;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return;
  const int dof = v6 ? IPV6_PMTUDISC_DO : IP_PMTUDISC_DO;
  sockaddr_storage to{};
  const socklen_t toLen = toSockaddr(conn.m_gateway_addr, kDiscardPort, to);
  if (::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER, &dof, sizeof dof) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr *>(&to), toLen) != 0) {
    ::close(fd);
    return;
  }
  const int mtu = conn.m_mtu > 0 ? conn.m_mtu : 1500;
  std::string dgram(static_cast<size_t>(mtu + kova::tunnel::datapath::kEspMostOverhead), '\0');
  // Refused at once when the first hop is already smaller: the kernel knows then, too.
  if (::send(fd, dgram.data(), dgram.size(), 0) < 0 && errno != EMSGSIZE)
    DLOG(kLogDebug, "Path MTU probe toward the gateway not sent: %s", std::strerror(errno));
  g_mtuProbeFd = fd;
}

void stopWorkers() {
  if (!g_workers) return;
  g_workers->stop();
  foldWorkerCounters();
  g_foreignDrops.fetch_add(g_workers->foreignDrops(), std::memory_order_relaxed);
  g_workers.reset();
  g_workersFd = -1;
  // The loop carries the TUN device again (the TCP 443 transport, or until new workers start).
  VpnConnection *conn = g_workersConn;
  if (conn != nullptr && conn == g_vpnconnection && conn->m_tun_socket == 0) setup_tun_sock_interface(conn);
}

void flushBatch();

void startWorkers(VpnConnection *conn) {
  ConnectionData *d = conn ? conn->m_conn_data : nullptr;
  if (g_workers || d == nullptr || d->m_ike_fd < 0 || g_tunsocket < 0 || conn->m_transport != kTransportUdp) return;
  kova::tunnel::datapath::PacketWorkerConfig cfg;
  cfg.tunFd = g_tunsocket;
  cfg.tunVnetHdr = g_tunVnetHdr;
  cfg.udpFd = d->m_ike_fd;
  cfg.local = conn->m_local_addr;
  cfg.localPort = d->m_ike_port;
  cfg.gateway = conn->m_gateway_addr;
  cfg.gatewayPort = kNattPort;
  cfg.fixedTos = conn->m_tos > 0 ? (conn->m_tos & 0x3f) << 2 : -1;
  cfg.knownPathMtu = probedPathMtu(conn->m_gateway_addr);
  const int fd = d->m_ike_fd;
  kova::tunnel::datapath::PacketWorkerHooks hooks;
  hooks.ike = [conn, fd](const vsk_ipaddr &from, uint16_t port, std::vector<uint8_t> dgram) {
    kova::platform::mainLoop().post([conn, fd, from, port, dgram = std::move(dgram)]() mutable {
      ConnectionData *data = conn == g_vpnconnection ? conn->m_conn_data : nullptr;
      if (data == nullptr || data->m_ike_fd != fd || g_hooks.ikeRecv == nullptr) return;
      g_hooks.ikeRecv(&from, port, dgram.data(), static_cast<uint32_t>(dgram.size()),
                      getServerInstanceFromVskAddress(conn->m_local_addr), 1);
    });
  };
  hooks.countersChanged = [] { kova::platform::mainLoop().post(foldWorkerCounters); };
  flushBatch();  // nothing queued on the loop's side leaves after the workers' packets
  auto workers = std::make_unique<kova::tunnel::datapath::PacketWorkers>(cfg, std::move(hooks));
  g_workersConn = conn;
  // The workers own both descriptors' reading from here on.
  auto &loop = kova::platform::mainLoop();
  if (conn->m_tun_socket) loop.unwatchFd(conn->m_tun_socket);
  conn->m_tun_socket = 0;
  if (d->m_ike_socket) loop.unwatchFd(d->m_ike_socket);
  d->m_ike_socket = 0;
  if (!workers->start()) {
    DLOG(kLogError, "Packet workers could not start; the event loop carries the packets");
    d->m_ike_socket = loop.watchFd(fd, kova::platform::FdEvent::Readable, [](int, kova::platform::FdEvent) {
      if (g_vpnconnection) ike_fd_handler(g_vpnconnection);
    });
    setup_tun_sock_interface(conn);
    return;
  }
  g_workers = std::move(workers);
  g_workersFd = fd;
  closeMtuProbe();  // the workers have read what it taught the kernel
}

} // namespace

void set_datapath_hooks(const DatapathHooks &hooks) { g_hooks = hooks; }
DatapathHooks &datapath_hooks() { return g_hooks; }
uint64_t ike_ep_foreign_drops() {
  return g_foreignDrops.load() + (g_workers ? g_workers->foreignDrops() : 0);
}

void packet_workers(VpnConnection *conn, bool start) {
  if (start) {
    if (conn != nullptr && conn == g_vpnconnection) startWorkers(conn);
    return;
  }
  stopWorkers();
  g_workersConn = nullptr;
}

bool packet_workers_running() { return g_workers != nullptr; }

void follow_gateway(VpnConnection *conn, const vsk_ipaddr &to) {
  if (conn == nullptr || conn != g_vpnconnection || to.family != conn->m_gateway_addr.family ||
      sameAddress(to, conn->m_gateway_addr))
    return;
  DLOG(kLogInfo, "The gateway moved from %s to %s", ike_format_ip(conn->m_gateway_addr).c_str(), ike_format_ip(to).c_str());
  conn->m_gateway_addr = to;
  if (g_workers == nullptr || g_workersConn != conn) return;
  // Their sender check, their socket's connection and their sends all name the gateway.
  stopWorkers();
  startWorkers(conn);
}

uint16_t checksum(const uint8_t *data, uint32_t len) {
  return kova::tunnel::datapath::foldChecksum(kova::tunnel::datapath::addChecksumWords(data, len, 0));
}

int init_ipv4_header(uint8_t *h, uint8_t proto, uint16_t payloadLen, const vsk_ipaddr &src, const vsk_ipaddr &dst) {
  std::memset(h, 0, 20);
  h[0] = 0x45;
  putBe16(h + 2, static_cast<uint16_t>(payloadLen + 20));
  h[8] = 8;
  h[9] = proto;
  const uint32_t s = htonl(src.addr.v4), d = htonl(dst.addr.v4);
  std::memcpy(h + 12, &s, 4);
  std::memcpy(h + 16, &d, 4);
  const uint16_t c = checksum(h, 20);
  std::memcpy(h + 10, &c, 2);
  return 20;
}

int init_ipv6_header(uint8_t *h, uint8_t nextHeader, uint16_t payloadLen, const vsk_ipaddr &src, const vsk_ipaddr &dst) {
  std::memset(h, 0, 40);
  h[0] = 0x60;
  putBe16(h + 4, payloadLen);
  h[6] = nextHeader;
  h[7] = 8;
  std::memcpy(h + 8, src.addr.v6, 16);
  std::memcpy(h + 24, dst.addr.v6, 16);
  return 40;
}

int init_udp_header(uint8_t *h, uint16_t srcPortNet, uint16_t dstPortNet, uint16_t payloadLen) {
  std::memcpy(h, &srcPortNet, 2);
  std::memcpy(h + 2, &dstPortNet, 2);
  putBe16(h + 4, static_cast<uint16_t>(payloadLen + 8));
  h[6] = h[7] = 0;
  return 8;
}

uint32_t getServerInstanceFromVskAddress(vsk_ipaddr addr) {
  return addr.family == VSK_AF_INET ? addr.addr.v4 : 30;
}

bool isLoopBackAddress(const sockaddr_storage &ss) {
  if (ss.ss_family == AF_INET)
    return ntohl(reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr.s_addr) == INADDR_LOOPBACK;
  if (ss.ss_family == AF_INET6) {
    const auto &a = reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr;
    static const uint8_t v4lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    return IN6_IS_ADDR_LOOPBACK(&a) || std::memcmp(&a, v4lo, 16) == 0;
  }
  return false;
}

bool create_ike_ep(VpnConnection *conn, ConnectionData *data, int create) {
  if (create != 1 || conn == nullptr || data == nullptr) return false;
  const int family = conn->m_local_addr.family == VSK_AF_INET6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  // While the packet workers keep the socket connected to the gateway, a side socket on the
  // same port hears other senders' IKE (a gateway that moved); the port is shared for that.
  const int on = 1;
  if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    DLOG(kLogInfo, "SO_REUSEPORT refused (%s): a gateway that moves is not heard while the tunnel is up", std::strerror(errno));
  vsk_ipaddr wildcard{};
  wildcard.family = family == AF_INET6 ? VSK_AF_INET6 : VSK_AF_INET;
  sockaddr_storage ss{};
  socklen_t sl = toSockaddr(wildcard, 0, ss);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&ss), sl) != 0) {
    DLOG(kLogError, " status = %s", kova_error_label(KOVA_ERROR_UDP_BIND_FAILED));
    if (fd >= 0) ::close(fd);
    return false;
  }
  sl = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl);
  // A port the kernel picked is given up again when the socket is disconnected (the packet
  // workers connect it to the gateway while they run and undo that when they stop), and the
  // next send would take a new one. Bound again by its number it stays the endpoint's: every
  // message of the IKE SA, the closing Delete too, leaves from the port the gateway knows.
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  if (::connect(fd, &unspec, sizeof unspec) != 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&ss), sl) != 0) {
    // Taken meanwhile: any port, as before (it may move when the workers stop).
    DLOG(kLogError, "IKE port %d could not be held (%s); the endpoint takes another", int(portOf(ss)), std::strerror(errno));
    sockaddr_storage any{};
    const socklen_t anyLen = toSockaddr(wildcard, 0, any);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&any), anyLen) != 0 && errno != EINVAL) {
      DLOG(kLogError, " status = %s", kova_error_label(KOVA_ERROR_UDP_BIND_FAILED));
      ::close(fd);
      return false;
    }
    sl = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl);
  }
  data->m_ike_fd = fd;
  data->m_ike_port = portOf(ss);
  g_lastTos = -1;
  data->m_ike_socket = kova::platform::mainLoop().watchFd(
      fd, kova::platform::FdEvent::Readable, [](int, kova::platform::FdEvent) {
        if (g_vpnconnection) ike_fd_handler(g_vpnconnection);
      });
  if (data->m_ike_socket == 0) return false;
  probePathMtu(*conn);
  // A new endpoint of a tunnel that is up (roaming) gets its workers again.
  if (g_workersConn == conn && conn->m_conn_data == data) startWorkers(conn);
  return true;
}

void close_ike_ep(VpnConnection *, ConnectionData *data) {
  if (data == nullptr) return;
  if (data->m_ike_fd >= 0 && data->m_ike_fd == g_batch.fd) g_batch.count = 0;  // never sent on a closed socket
  if (data->m_ike_fd >= 0 && data->m_ike_fd == g_workersFd) stopWorkers();
  if (data->m_ike_socket) kova::platform::mainLoop().unwatchFd(data->m_ike_socket);
  data->m_ike_socket = 0;
  if (data->m_ike_fd >= 0) ::close(data->m_ike_fd);
  data->m_ike_fd = -1;
  closeMtuProbe();
  close_ssl_stream(data);
}

void await_ike_answers(VpnConnection *conn, int limitMs, bool (*done)()) {
  ConnectionData *d = conn ? conn->m_conn_data : nullptr;
  if (d == nullptr || d->m_ike_fd < 0 || done == nullptr || done()) return;
  if (d->m_ike_fd == g_workersFd) stopWorkers();  // from here this thread reads the socket
  const int fd = d->m_ike_fd;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done() && g_vpnconnection == conn && conn->m_conn_data == d && d->m_ike_fd == fd) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) ike_fd_handler(conn);
  }
}

void ike_fd_handler(VpnConnection *conn) {
  ConnectionData *d = conn ? conn->m_conn_data : nullptr;
  if (d == nullptr || d->m_ike_fd < 0) return;
  // Up to kRxBatch datagrams per recvmmsg, at most 64 per wake-up; each keeps the headroom the
  // outer headers are rebuilt in. Aligned so the datagram, and the ESP payload the kit decrypts
  // in place, start on 16 bytes.
  constexpr int kRxBatch = 16;
  alignas(64) static uint8_t bufs[kRxBatch][kRxHeadroom + kRxMax];
  static mmsghdr msgs[kRxBatch];
  static iovec iov[kRxBatch];
  static sockaddr_storage froms[kRxBatch];
  const int fd = d->m_ike_fd;
  for (int round = 0; round < 64 / kRxBatch; ++round) {
    for (int i = 0; i < kRxBatch; ++i) {
      std::memset(bufs[i] + kRxHeadroom, 0, 4);
      iov[i].iov_base = bufs[i] + kRxHeadroom;
      iov[i].iov_len = kRxMax;
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &froms[i];
      msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(fd, msgs, kRxBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    for (int i = 0; i < got; ++i) {
      // A handler may have ended the connection or replaced its socket: stop reading then.
      if (g_vpnconnection != conn || conn->m_conn_data != d || d->m_ike_fd != fd) return;
      uint8_t *dgram = bufs[i] + kRxHeadroom;
      const uint32_t len = msgs[i].msg_len;
      if (len == 0) continue;
      uint16_t port = 0;
      const vsk_ipaddr sender = fromSockaddr(froms[i], &port);
      // Only the configured gateway speaks to this socket, but for an IKEv2 message of an SA
      // that exists (a gateway that moved), which the engine's sender check and ICV judge.
      // Local processes cannot inject key events or the fallback trigger: those travel inside
      // the process.
      const uint32_t serverInst = getServerInstanceFromVskAddress(conn->m_local_addr);
      if (!sameAddress(sender, conn->m_gateway_addr)) {
        if (kova::tunnel::datapath::ikeFromElsewhere(dgram, len) && g_hooks.ikeRecv)
          g_hooks.ikeRecv(&sender, port, dgram, len, serverInst, 1);
        else
          g_foreignDrops.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (len >= 4 && dgram[0] == 0 && dgram[1] == 0 && dgram[2] == 0 && dgram[3] == 0) {
        if (g_hooks.ikeRecv) g_hooks.ikeRecv(&sender, port, dgram, len, serverInst, 1);
        continue;
      }
      if (len < 8) continue;  // a keep-alive (0xff) or too short for ESP
      if (sender.family == VSK_AF_INET) {
        uint8_t *pkt = dgram - 32;
        pkt[0] = pkt[1] = pkt[2] = 0;
        pkt[3] = 2;
        init_ipv4_header(pkt + 4, 17, static_cast<uint16_t>(len + 8), sender, conn->m_local_addr);
        init_udp_header(pkt + 24, htons(port), htons(d->m_ike_port), static_cast<uint16_t>(len));
        if (g_hooks.permit) g_hooks.permit(conn, pkt, static_cast<int32_t>(32 + len));
      } else {
        uint8_t *pkt = dgram - 48;
        init_ipv6_header(pkt, 17, static_cast<uint16_t>(len + 8), sender, conn->m_local_addr);
        init_udp_header(pkt + 40, htons(port), htons(d->m_ike_port), static_cast<uint16_t>(len));
        if (g_hooks.permitV6) g_hooks.permitV6(conn, pkt, static_cast<int32_t>(48 + len));
      }
    }
    if (got < kRxBatch) return;  // drained
  }
}

namespace {

// Encapsulates in place; false (logged) when the kit refused.
bool encapsulate(uint8_t *packet, int32_t count, uint32_t *outLen) {
  uint32_t len = static_cast<uint32_t>(count);
  const int32_t st = IPSEC_applyEx(packet, static_cast<uint32_t>(kTunBufferSize - 4), &len, nullptr, nullptr);
  if (st != 0) {
    DLOG(kLogError, " status = %s reason = %d", kova_error_label(KOVA_ERROR_IPSECENCRYPT_FAILED), st);
    return false;
  }
  *outLen = len;
  return true;
}

} // namespace

namespace {


void logSendFailure(VpnConnection *conn, ConnectionData *d) {
  DLOG(kLogError, conn->m_gateway_addr.family == VSK_AF_INET ? " status = %s dstPort = %d srcPort = %d"
                                                              : " status = %s dstport = %d srcPort = %d",
       kova_error_label(KOVA_ERROR_UDP_SEND_FAILED), kNattPort, d->m_ike_port);
}

// Sends what the batch holds. A datagram the socket refuses is dropped like a failed sendto
// (logged); the rest of the batch is still tried.
void flushBatch() {
  SendBatch &b = g_batch;
  const int n = b.count;
  b.count = 0;
  if (n == 0 || b.fd < 0 || b.conn == nullptr || b.conn != g_vpnconnection) return;
  ConnectionData *d = b.conn->m_conn_data;
  if (d == nullptr || d->m_ike_fd != b.fd) return;  // the socket changed under us: drop, never misdirect
  for (int i = 0; i < n; ++i) {
    b.msgs[i] = mmsghdr{};
    b.msgs[i].msg_hdr.msg_name = &b.to;
    b.msgs[i].msg_hdr.msg_namelen = b.toLen;
    b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
    b.msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int done = 0, again = 0;
  while (done < n) {
    const int r = ::sendmmsg(b.fd, b.msgs + done, static_cast<unsigned>(n - done), 0);
    if (r > 0) {
      b.conn->m_packets_sent += static_cast<uint64_t>(r);
      done += r;
      again = 0;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // The report of an ICMP "fragmentation needed" (the path MTU fell): the kernel now knows the
    // path and fragments the datagram, so it goes again.
    if (r < 0 && errno == EMSGSIZE && again++ == 0) continue;
    logSendFailure(b.conn, d);
    ++done;  // this datagram is dropped; try the ones behind it
  }
}

// The outer TOS follows the inner packet unless the profile fixes it; the socket option is set
// only when it changes.
void applyTos(VpnConnection *conn, ConnectionData *d, int innerTos) {
  if (conn->m_gateway_addr.family != VSK_AF_INET) return;
  const int tos = conn->m_tos > 0 ? (conn->m_tos & 0x3f) << 2 : innerTos;
  if (tos == g_lastTos) return;
  flushBatch();  // datagrams queued before the change leave with the old TOS
  ::setsockopt(d->m_ike_fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  g_lastTos = tos;
}

} // namespace

void ipsec_batch(VpnConnection *conn, bool open) {
  if (open) {
    g_batch.open = true;
    return;
  }
  flushBatch();
  g_batch.open = false;
  (void)conn;
}

void ipsec_apply(VpnConnection *conn, uint8_t *packet, int32_t count) {
  ConnectionData *d = conn ? conn->m_conn_data : nullptr;
  if (d == nullptr || d->m_ike_fd < 0 || count <= 0 || count > static_cast<int32_t>(kTunMaxPacket)) return;
  const int innerTos = (packet[0] >> 4) == 4 ? packet[1] : 0;
  const uint32_t outer = kova::kit::ipsec::outerHeaderLen(conn->m_gateway_addr.family);
  if (g_batch.open) {
    SendBatch &b = g_batch;
    if (b.count > 0 && (b.conn != conn || b.fd != d->m_ike_fd)) flushBatch();
    applyTos(conn, d, innerTos);
    uint8_t *slot = b.slots[b.count];
    std::memcpy(slot + SendBatch::kHeadroom, packet, static_cast<size_t>(count));
    uint32_t len = static_cast<uint32_t>(count), off = 0;
    const int32_t st = IPSEC_applyHeadroom(slot, SendBatch::kSlotSize, SendBatch::kHeadroom, &len, &off);
    if (st != 0) {
      DLOG(kLogError, " status = %s reason = %d", kova_error_label(KOVA_ERROR_IPSECENCRYPT_FAILED), st);
      return;
    }
    if (len <= outer) return;
    if (b.count == 0) {
      b.conn = conn;
      b.fd = d->m_ike_fd;
      b.toLen = toSockaddr(conn->m_gateway_addr, kNattPort, b.to);
    }
    b.iov[b.count].iov_base = slot + off + outer;
    b.iov[b.count].iov_len = len - outer;
    if (++b.count == SendBatch::kSlots) flushBatch();
    return;
  }
  uint32_t len = 0;
  if (!encapsulate(packet, count, &len)) return;
  sockaddr_storage ss{};
  const socklen_t sl = toSockaddr(conn->m_gateway_addr, kNattPort, ss);
  if (len <= outer) return;
  applyTos(conn, d, innerTos);
  ssize_t n = ::sendto(d->m_ike_fd, packet + outer, len - outer, 0, reinterpret_cast<sockaddr *>(&ss), sl);
  if (n < 0 && errno == EMSGSIZE)  // as in flushBatch
    n = ::sendto(d->m_ike_fd, packet + outer, len - outer, 0, reinterpret_cast<sockaddr *>(&ss), sl);
  if (n < 0) {
    logSendFailure(conn, d);
    return;
  }
  ++conn->m_packets_sent;
}

void ipsecssl_apply(VpnConnection *conn, uint8_t *packet, int32_t count) {
  ConnectionData *d = conn ? conn->m_conn_data : nullptr;
  if (d == nullptr || count <= 0 || count > static_cast<int32_t>(kTunMaxPacket)) return;
  if (conn->m_gateway_addr.family != VSK_AF_INET) {
    DLOG(kLogInfo, "Discarding SSL Packet for IPv6");
    return;
  }
  auto *s = streamOf(d);
  if (s == nullptr || !s->isOpen()) return;
  const int innerTos = (packet[0] >> 4) == 4 ? packet[1] : 0;
  uint32_t len = 0;
  if (!encapsulate(packet, count, &len)) return;
  if (conn->m_tos <= 0) s->setDscp(innerTos >> 2);
  if (!s->send(packet, len)) {
    DLOG(kLogError, " status = %s", kova_error_label(KOVA_ERROR_WSTREAM_CLOSED));
    return;
  }
  ++conn->m_packets_sent;
}

void send_ping_packet() {
  VpnConnection *c = g_vpnconnection;
  if (c == nullptr || c->m_conn_data == nullptr) return;
  static uint8_t buf[kTunBufferSize];
  uint8_t *pkt = buf + 4;
  std::memset(buf, 0, 4 + 28);
  uint8_t *icmp = pkt + 20;
  icmp[0] = 8;  // echo request, code 0, identifier and sequence 0
  const uint16_t ck = checksum(icmp, 8);
  std::memcpy(icmp + 2, &ck, 2);
  vsk_ipaddr dst{};
  if (c->m_internal_addr) {
    in_addr a{};
    if (inet_pton(AF_INET, c->m_internal_addr->c_str(), &a) == 1) {
      dst.family = VSK_AF_INET;
      dst.addr.v4 = ntohl(a.s_addr);
    }
  }
  init_ipv4_header(pkt, 1, 8, c->m_assigned_ip, dst);
  QVLOG(6, kLogModuleTunnel, "Send ICMP Packet");
  if (c->m_transport == kTransportTcp443) ipsecssl_apply(c, pkt, 28);
  else ipsec_apply(c, pkt, 28);
}

void handle_vpn_error(int32_t status) {
  // A pending status (XAuth waiting for the user) ends nothing; a failure the table leaves
  // unmapped still publishes a failure code, never 0.
  int32_t code = 0;
  if (!kova_publish_code_for_status(status, &code)) return;
  if (code >= -15000 && code <= -14961)
    DLOG(kLogError, " %s: MError-%d KovaErrorCode-%d KovaErrorString-%s", __func__, status, code, vpn_error_name(code));
  else
    DLOG(kLogError, " %s: MError-%d KovaErrorCode-%d", __func__, status, code);
  DLOG(kLogDebug, " Setting VPN disconnect status. Reason - %d", code);
  setDisconnectStatus(code, nullptr);
}

void request_ssl_fallback() { kova::platform::mainLoop().post([] { try_ssl_fallback(); }); }

namespace {

// What became of the TCP 443 connection, in a person's words.
std::string fallbackFailure(int rc) {
  switch (rc) {
  case ECONNREFUSED: return "the connection was refused";
  case ECONNRESET:
  case EPIPE: return "the connection was reset";
  case ETIMEDOUT: return "it timed out";
  default: return std::strerror(rc);
  }
}

// The fallback only runs after IKE over UDP went unanswered: that stays the cause published,
// and the fallback's own failure goes with it.
void publishFallbackFailure(const char *why) {
  const VpnConnection *c = g_vpnconnection;
  const std::string detail =
      kova_unanswered_detail(c && c->m_server ? *c->m_server : std::string(),
                             PacketTunnelBridge::sharedInstance().credentialsRequested(),
                             std::string("IKE over UDP; the TCP 443 fallback failed: ") + why);
  setDisconnectStatusWithDetail(kErrIKETimeout, detail);
}

} // namespace

namespace {
// Each fallback attempt has a number; closing the transport or disarming the fallback moves
// it on, so a connect that finishes on its worker after that is let go unused.
uint64_t g_fallbackAttempt = 0;
void finishSslFallback(std::unique_ptr<kova::tunnel::transport::SslStream> stream, int rc, uint64_t attempt);
} // namespace

void close_ssl_stream(ConnectionData *data) {
  ++g_fallbackAttempt;
  auto *s = streamOf(data);
  if (s == nullptr) return;
  data->m_read_stream = nullptr;
  data->m_write_stream = nullptr;
  s->close();  // unwatches: no callback of it runs any more
  // The close may come from inside one of the stream's own callbacks (IKE failing on a packet
  // the stream delivered), so the object itself goes on a later turn of the loop.
  std::shared_ptr<kova::tunnel::transport::SslStream> holder(s);
  kova::platform::mainLoop().post([holder] {});
}

void cancel_fallback() {
  VpnConnection *c = g_vpnconnection;
  if (c == nullptr || c->m_conn_data == nullptr) return;
  if (g_tunnelSuite[c->m_transport].m_transport != kTunnelKindUdp) return;
  c->m_conn_data->m_fallback_allowed = 0;
  ++g_fallbackAttempt;  // a connect still on its way is not used
  DLOG(kLogInfo, " Disable SSLFall and cancel the timers");
}

int32_t sslWriteAndCachePacket(ConnectionData *data, const uint8_t *record, uint32_t len, const char *caller) {
  auto *s = streamOf(data);
  if (s == nullptr || !s->isOpen() || len < 8) return -1;
  // The caller framed it; the stream frames again, so hand it the packet inside.
  if (!s->send(record + 8, len - 8)) {
    DLOG(kLogDebug, "%s: ssl write of %u bytes dropped", caller ? caller : "", len);
    return -1;
  }
  return static_cast<int32_t>(len);
}

std::optional<kova::tunnel::transport::HttpProxy> sslProxyFromSettings(const kova::tunnel::ConfigDict &proxies) {
  for (const char *kind : {"HTTPS", "HTTP"}) {
    const std::string k(kind);
    if (auto on = kova::tunnel::configNumber(proxies, k + "Enable"); on && *on == 0) continue;
    auto host = kova::tunnel::configText(proxies, k + "Proxy");
    if (!host || host->empty()) host = kova::tunnel::configText(proxies, k + "Server");
    if (!host || host->empty()) continue;
    // "<kind>ProxyScheme": how the proxy itself is reached ("http", or "https" over TLS); absent: plain.
    const auto scheme = kova::tunnel::configText(proxies, k + "ProxyScheme");
    if (scheme && !scheme->empty() && *scheme != "http" && *scheme != "https") continue;
    const bool tls = scheme && *scheme == "https";
    const int64_t defaultPort = scheme && !scheme->empty() ? (tls ? 443 : 80) : (k == "HTTPS" ? 443 : 80);
    const int64_t port = kova::tunnel::configNumber(proxies, k + "Port").value_or(defaultPort);
    if (port <= 0 || port > 65535) continue;
    return kova::tunnel::transport::HttpProxy{*host, static_cast<uint16_t>(port), tls};
  }
  return std::nullopt;
}

void try_ssl_fallback() {
  VpnConnection *c = g_vpnconnection;
  if (c == nullptr || c->m_conn_data == nullptr) return;
  ConnectionData *d = c->m_conn_data;
  DLOG(kLogInfo, "Trying SSL Fallback. InternalAddress - %s ExternalAddress - %s",
       c->m_internal_addr ? c->m_internal_addr->c_str() : "", c->m_server ? c->m_server->c_str() : "");
  if (d->m_fallback_allowed == 0) {
    QVLOG(1, kLogModuleTunnel, "Can't start SSL tunnel. Enable SSL tunnel flag is disabled.");
    return;
  }
  auto failed = [&](const char *why, const char *detail) {
    QVLOG(1, kLogModuleTunnel, "%s", why);
    QVLOG(1, kLogModuleTunnel, "Failed to start SSL fallback");
    publishFallbackFailure(detail);
  };
  if (!c->m_server || c->m_server->empty())
    return failed("Failed to start SSL connection. Controller external address is NULL", "no gateway address");
  if (!c->m_internal_addr || c->m_internal_addr->empty())
    return failed("Failed to start SSL connection. Controller internal address is NULL", "no inner gateway address");
  DLOG(kLogError, "Remote server address - %s", c->m_server->c_str());
  close_ssl_stream(d);
  DLOG(kLogDebug, "Creating read and write stream for ssl socket");
  // Name resolution, connect and handshake wait on the network for up to kFallbackTimeLimit:
  // they run on a worker, so timers, liveness and the manager channel go on meanwhile. The
  // result comes back to the loop.
  std::optional<kova::tunnel::transport::HttpProxy> proxy;
  if (c->m_proxies) proxy = sslProxyFromSettings(*c->m_proxies);
  if (proxy)
    DLOG(kLogInfo, "TCP 443 stream through HTTP proxy %s:%u%s", proxy->host.c_str(), unsigned(proxy->port),
         proxy->tls ? " over TLS" : "");
  const uint64_t attempt = ++g_fallbackAttempt;
  auto box = std::make_shared<std::unique_ptr<kova::tunnel::transport::SslStream>>(
      std::make_unique<kova::tunnel::transport::SslStream>());
  kova::platform::runOnWorker([box, server = *c->m_server, proxy, attempt] {
    const int rc = (*box)->open(server, 443, kFallbackTimeLimit, proxy ? &*proxy : nullptr);
    kova::platform::mainLoop().post([box, rc, attempt] { finishSslFallback(std::move(*box), rc, attempt); });
  });
}

namespace {

void finishSslFallback(std::unique_ptr<kova::tunnel::transport::SslStream> stream, int rc, uint64_t attempt) {
  VpnConnection *c = g_vpnconnection;
  ConnectionData *d = c ? c->m_conn_data : nullptr;
  if (attempt != g_fallbackAttempt || d == nullptr || c->m_transport != kTransportUdp || !stream) {
    DLOG(kLogInfo, "SSL fallback attempt %llu no longer wanted", static_cast<unsigned long long>(attempt));
    return;  // the stream closes as it goes
  }
  if (rc != 0) {
    DLOG(kLogError, " status = %s error = %d", stream->error() ? stream->error() : "", rc);
    QVLOG(1, kLogModuleTunnel, "%s", "Failed to setup zarvo ssl tunnel");
    QVLOG(1, kLogModuleTunnel, "Failed to start SSL fallback");
    publishFallbackFailure(fallbackFailure(rc).c_str());
    return;
  }
  stream->attach(
      kova::platform::mainLoop(),
      [](const kova::tunnel::transport::DataPacket &p) {
        VpnConnection *conn = g_vpnconnection;
        if (conn == nullptr || conn->m_conn_data == nullptr) return;
        if (p.kind == kova::tunnel::transport::DataPacket::Esp) {
          static uint8_t pkt[4 + kova::tunnel::transport::kMaxRecordBody];
          pkt[0] = pkt[1] = pkt[2] = 0;
          pkt[3] = 2;
          std::memcpy(pkt + 4, p.ip, p.ipLen);
          if (g_hooks.permit) g_hooks.permit(conn, pkt, static_cast<int32_t>(p.ipLen + 4));
        } else {
          vsk_ipaddr from{};
          from.family = VSK_AF_INET;
          from.addr.v4 = p.srcAddr;
          if (g_hooks.ikeRecv)
            g_hooks.ikeRecv(&from, p.srcPort, const_cast<uint8_t *>(p.udpPayload),
                            static_cast<uint32_t>(p.udpPayloadLen), getServerInstanceFromVskAddress(conn->m_local_addr), 1);
          noteReceived(conn);
        }
      },
      [](int32_t, const char *label) {
        // The liveness check finds the tunnel dead; the record only loses its stream.
        DLOG(kLogError, " status = %s event = %d", label ? label : "", 0);
      });
  if (c->m_tos > 0) stream->setDscp(c->m_tos & 0x3f);
  d->m_read_stream = stream.release();
  d->m_write_stream = d->m_read_stream;
  DLOG(kLogInfo, "Successfully setup zarvo ssl tunnel");
  c->m_transport = kTransportTcp443;
  in_addr a{};
  in6_addr a6{};
  if (inet_pton(AF_INET, c->m_internal_addr->c_str(), &a) == 1) {
    vsk_ipaddr inner{};
    inner.family = VSK_AF_INET;
    inner.addr.v4 = ntohl(a.s_addr);
    const int32_t st = g_hooks.keyConnect
                           ? g_hooks.keyConnect(&inner, getServerInstanceFromVskAddress(c->m_local_addr), kNattPort)
                           : 0;
    if (st < 0) {
      DLOG(kLogError, "SSL FALLBACK status = %s", kova_error_label(KOVA_ERROR_IKEKEYCONNECT_FAILED));
      DLOG(kLogError, " %s: IKE_keyConnect error - %d", __func__, st);
      setDisconnectStatus(kErrNegotiationError, nullptr);
    }
  } else if (inet_pton(AF_INET6, c->m_internal_addr->c_str(), &a6) == 1) {
    DLOG(kLogInfo, "SSL Fallback for IPv6 Internal IP is not supported");
  } else {
    DLOG(kLogError, "invalid internal address");
    setDisconnectStatus(kErrURLResolutionFailed, nullptr);
  }
}

} // namespace
