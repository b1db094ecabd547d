/*
 * Carries a lab client's traffic between a TUN device and one UDP socket that IKE and ESP share. A
 * readable socket leads to the installed intake, which takes IKE messages; what it refuses is
 * handed to the IPsec layer as ESP under rebuilt outer headers. A readable TUN device leads
 * through encryption and out of that same socket. The state is held in globals without locks, so
 * all of it belongs to the loop's thread. A client parses its options, calls start, sets the
 * intake and the glue, and then lets runEngine drive the connection and tear it down.
 */
#include "lab_client_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "kit/ipsec/ipsec.h"
#include "platform/netext/utun.h"
#include "support/secrets/aes256_crypter.h"
#include "tunnel/assembly/provider_assembly.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/modecfg/modecfg.h"

namespace kova::lab {

// Null until start sets it; the socket, signal and hook code below uses it without a check, so
// start has to come first.
kova::platform::PollEventLoop *loop = nullptr;
std::string user, password, route = "10.20.0.0/24", statusFile;
bool prompt = false, signalled = false, quitConnected = false;
int exitCode = 0;
FILE *record = nullptr;
std::vector<int> drop;

namespace {

int g_tun = -1;
bool g_quitOnConnect = false;
char g_ifname[16] = "";
uint64_t g_espOut = 0, g_espIn = 0;
// Called without a null check for each datagram that is not a keepalive, so setIkeIntake must run
// before the IKE socket is watched.
IkeIntake g_intake = nullptr;
funcPtrIkeXchgSend_t g_realSend = nullptr;
int g_sentCount = 0;
int g_sigPipe[2] = {-1, -1};

// Runs `ip` with a fixed argument list (no shell).
bool ip(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("ip"));
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("ip", argv.data());
    // _exit rather than exit: the child shares copies of the parent's stdio buffers and exit
    // handlers, and must neither flush nor run them. The status 127 makes a failed exec come back
    // as false.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

class LabHooks final : public PacketTunnelProviderHooks {
public:
  bool configureQVTunnelSettings(const QVVPNConnectionModel &m) override {
    // Both "replace" forms succeed when the address or route is already there, so a repeated
    // configuration does not trip over the previous one. ip waits for its child, so CONNECTED is
    // printed only after the three commands have ended.
    ip({"addr", "replace", m.m_assigned_ip + "/32", "dev", g_ifname});
    ip({"link", "set", g_ifname, "mtu", std::to_string(m.m_mtu > 0 ? m.m_mtu : 1400), "up"});
    ip({"route", "replace", route, "dev", g_ifname, "src", m.m_assigned_ip});
    say("CONNECTED " + m.m_assigned_ip + " dns " + m.m_assigned_dns_0);
    if (quitConnected) {
      // Tells runEngine that this quit was the client's own wish and that the tunnel is still up,
      // so it must be ended actively.
      g_quitOnConnect = true;
      loop->quit();
    }
    return true;
  }
  void sendDisconnectStatusToUI(long code, const std::string &) override {
    say("STATUS " + std::to_string(code));
    // Any nonzero code becomes exit status 3, whatever its value; the code itself is only in the
    // STATUS line.
    exitCode = code == 0 ? 0 : 3;
    loop->quit();
  }
  void askXAuthCredentailsToUI(const std::optional<std::string> &message) override {
    say("PROMPT " + message.value_or(""));
    // The user answers a moment later, through the same feed the application uses.
    loop->postAfter(std::chrono::milliseconds(300), [] {
      auto prot = kova::secrets::aesEncryptedString(password);
      feedXAuthValues(user, prot);
    });
  }
};
LabHooks g_hooks;

int32_t recordingSend(const vsk_ipaddr *peer, uint16_t port, const uint8_t *data, uint32_t len, uint32_t inst,
                      uint8_t marker) {
  // Counts every attempt, lost ones included, so a retransmission has a number of its own. With
  // drop = {2}, the first message goes out, the second is lost, and its repeat is number 3 and
  // goes out.
  ++g_sentCount;
  for (int d : drop)
    if (d == g_sentCount) {
      say("DROPPED " + std::to_string(d));
      // Reports the full length as sent, so that the engine takes the loss for one on the network
      // and not for a send error. A lost message is not recorded either.
      return static_cast<int32_t>(len);
    }
  recordLine('O', data, len);
  return g_realSend(peer, port, data, len, inst, marker);
}

// Drains the socket until recvfrom has nothing more. The payload starts at buf + 32, which leaves
// 4 bytes of prefix, 20 of IPv4 header and 8 of UDP header in front of it, so ESP is passed on
// without moving it.
void onIkeSocket(int fd) {
  uint8_t buf[4096];
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    // 28 bytes of room in front for the outer IPv4 and UDP headers the ESP check wants.
    ssize_t n = recvfrom(fd, buf + 32, sizeof buf - 32, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n <= 0)
      return;
    vsk_ipaddr src{};
    src.family = VSK_AF_INET;
    src.addr.v4 = ntohl(from.sin_addr.s_addr);
    uint16_t port = ntohs(from.sin_port);
    uint8_t *d = buf + 32;
    // A single 0xFF byte is a NAT keepalive; it is dropped here because the intake would otherwise
    // have to tell it from ESP.
    if (n == 1 && d[0] == 0xFF)
      continue;
    if (g_intake(&src, port, d, static_cast<uint32_t>(n)))
      continue;
    // ESP: rebuild the outer headers, then the inbound path.
    VpnConnection *c = g_vpnconnection;
    if (!c)
      continue;
    uint8_t *ipH = d - 28;
    std::memset(ipH, 0, 28);
    // The IPv4 total length covers both headers: for n = 100 it is 128, stored as the bytes 0x00
    // 0x80. The UDP length below leaves out the IP header and is 108.
    uint16_t total = static_cast<uint16_t>(n + 28);
    // Version 4 with a header of five 32-bit words, 20 bytes, which is why the UDP header starts
    // at ipH + 20. Fields not set here, such as the checksums, stay zero from the memset.
    ipH[0] = 0x45;
    ipH[2] = static_cast<uint8_t>(total >> 8);
    ipH[3] = static_cast<uint8_t>(total);
    ipH[8] = 64;
    ipH[9] = 17;
    uint32_t s = htonl(src.addr.v4), t = htonl(c->m_local_addr.addr.v4);
    std::memcpy(ipH + 12, &s, 4);
    std::memcpy(ipH + 16, &t, 4);
    uint8_t *udp = ipH + 20;
    udp[0] = static_cast<uint8_t>(port >> 8);
    udp[1] = static_cast<uint8_t>(port);
    // The port the kernel chose in openIkeSocket, as this is the destination the datagram really
    // had.
    uint16_t lp = c->m_conn_data ? c->m_conn_data->m_ike_port : 0;
    udp[2] = static_cast<uint8_t>(lp >> 8);
    udp[3] = static_cast<uint8_t>(lp);
    udp[4] = static_cast<uint8_t>((n + 8) >> 8);
    udp[5] = static_cast<uint8_t>(n + 8);
    ++g_espIn;
    // The pointer goes back to the start of buf, so the length counts the 4 prefix bytes as well:
    // n + 32 in all.
    ipsec_permit(c, ipH - 4, static_cast<int32_t>(n + 28 + 4));
  }
}

void onTun(int) {
  VpnConnection *c = g_vpnconnection;
  for (;;) {
    uint8_t buf[2048];
    // Reads at most 1504 of the 2048 bytes, prefix included; the remaining 544 are room for the
    // packet to grow in place when it is encapsulated.
    ssize_t n = kova::netext::utunRead(g_tun, buf, 4 + 1500, g_tunVnetHdr);
    if (n <= 4 || !c || !c->m_conn_data)
      return;
    uint32_t len = static_cast<uint32_t>(n - 4);
    // len goes in as the plain packet's length and comes back as the encapsulated one. A packet
    // the IPsec layer does not take is dropped and the next one is read.
    if (IPSEC_applyEx(buf + 4, sizeof buf - 4, &len, nullptr, nullptr) != 0)
      continue;
    // The result is outer IPv4 + UDP + ESP; the socket adds its own headers.
    uint8_t *pkt = buf + 4;
    // The header length is counted in 32-bit words: a first byte of 0x45 gives 5 * 4 = 20, so ESP
    // starts at offset 28. The check below keeps the unsigned subtraction in sendto from wrapping.
    uint32_t ihl = (pkt[0] & 0x0F) * 4u;
    if (len < ihl + 8)
      continue;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(4500);
    to.sin_addr.s_addr = htonl(c->m_gateway_addr.addr.v4);
    sendto(c->m_conn_data->m_ike_fd, pkt + ihl + 8, len - ihl - 8, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    ++g_espOut;
    c->m_packets_sent++;
  }
}

}  // namespace

// Flushes stdout and reopens the status file for each line, so a script that follows either one
// sees the line at once.
void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (!statusFile.empty()) {
    FILE *f = std::fopen(statusFile.c_str(), "a");
    if (f) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
}

// Stores the address in host order, so users convert it with htonl. Text that does not parse
// leaves 0.0.0.0.
void parseAddr(const char *text, vsk_ipaddr *out) {
  std::memset(out, 0, sizeof *out);
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  out->family = VSK_AF_INET;
  out->addr.v4 = ntohl(a.s_addr);
}

// The caller owns the result until finish deletes it.
VpnConnection *newConnection(int ikeVersion, int authType) {
  auto *c = new VpnConnection();
  c->m_ike_version = ikeVersion;
  c->m_auth_type = authType;
  c->m_p1_dh_group = 14;
  c->m_p1_hash = 4;
  c->m_p1_encryption = 7;
  c->m_transforms = 0x8000;
  c->m_ike_lifetime = 14400;
  c->m_ike_lifetime_max = 86400;
  c->m_ipsec_lifetime = 3600;
  c->m_ipsec_lifetime_max = 86400;
  c->m_mtu = 1400;
  return c;
}

int parseOptions(int argc, char **argv, VpnConnection *c,
                 const std::function<bool(const std::string &key, const std::string &value)> &own) {
  int seconds = 30;
  // An option needs a value after it, so the walk stops before a lone last argument unless that is
  // one of the two flags. With "--gateway A --prompt", the first step consumes A and the second
  // still accepts the flag at the end.
  for (int i = 1; i + 1 < argc || (i < argc && (std::strcmp(argv[i], "--prompt") == 0 ||
                                                    std::strcmp(argv[i], "--quit-connected") == 0)); ++i) {
    std::string k = argv[i];
    if (k == "--prompt") {
      prompt = true;
      continue;
    }
    if (k == "--quit-connected") {
      quitConnected = true;
      continue;
    }
    // The value is consumed even when no branch knows the key, which keeps the walk in step. The
    // flags above never reach `own`.
    std::string v = argv[++i];
    if (own && own(k, v)) continue;
    else if (k == "--gateway") parseAddr(v.c_str(), &c->m_gateway_addr);
    else if (k == "--local") parseAddr(v.c_str(), &c->m_local_addr);
    else if (k == "--user") user = v;
    else if (k == "--password") password = v;
    else if (k == "--dh") c->m_p1_dh_group = std::atoi(v.c_str());
    else if (k == "--hash") c->m_p1_hash = std::atoi(v.c_str());
    else if (k == "--transforms") c->m_transforms = static_cast<int32_t>(std::strtol(v.c_str(), nullptr, 0));
    else if (k == "--route") route = v;
    else if (k == "--status") statusFile = v;
    else if (k == "--seconds") seconds = std::atoi(v.c_str());
    else if (k == "--dpd") c->m_dpd_interval = std::atoi(v.c_str());
    else if (k == "--ipsec-life") c->m_ipsec_lifetime = std::atoi(v.c_str());
  }
  return seconds;
}

void applyCredentials(VpnConnection *c) {
  if (prompt)
    return;
  c->m_xauth_user = user;
  c->m_xauth_password = password;
  c->m_user_text = user;
  c->m_password_text = password;
}

void setIkeIntake(IkeIntake intake) { g_intake = intake; }

bool ikev1Intake(const vsk_ipaddr *src, uint16_t port, uint8_t *d, uint32_t n) {
  // Four zero bytes are the non-ESP marker; ESP starts with its SPI, which is never zero on the
  // wire. The marker stays in the data, and the last argument tells the engine so.
  if (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0) {
    recordLine('I', d, n);
    IKE_msgRecv(src, port, d, n, 0, 1);
    return true;
  }
  return false;
}

bool openIkeSocket(ConnectionData *d) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  // Room for bursts: the tunnel's TCP flows fill the socket faster than one loop turn drains it.
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  // The bind left the port at 0 for the kernel to choose; the number is read back because
  // onIkeSocket writes it into the rebuilt UDP header.
  socklen_t al = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &al);
  d->m_ike_fd = fd;
  d->m_ike_port = ntohs(a.sin_port);
  d->m_ike_socket = loop->watchFd(fd, kova::platform::FdEvent::Readable,
                                  [](int f, kova::platform::FdEvent) { onIkeSocket(f); });
  return true;
}

void closeIkeSocket(VpnConnection *, ConnectionData *d) {
  // Unwatched before the close, so that the loop never polls a descriptor that is closed or
  // already reused.
  if (d->m_ike_socket)
    loop->unwatchFd(d->m_ike_socket);
  if (d->m_ike_fd >= 0)
    close(d->m_ike_fd);
  d->m_ike_fd = -1;
}

void installSendRecorder() {
  if (!record && drop.empty())
    return;
  // Needs the engine's own send function to be in place already, and must run once per setup: a
  // second run would save recordingSend as the real one and make it call itself.
  g_realSend = IKE_ikeSettings()->funcPtrIkeXchgSend;
  IKE_ikeSettings()->funcPtrIkeXchgSend = recordingSend;
}

bool openIkeSocketRecorded(VpnConnection *, ConnectionData *d) {
  if (!openIkeSocket(d))
    return false;
  installSendRecorder();
  return true;
}

void recordLine(char dir, const uint8_t *d, uint32_t n) {
  if (!record)
    return;
  std::fputc(dir, record);
  std::fputc(' ', record);
  for (uint32_t i = 0; i < n; ++i)
    std::fprintf(record, "%02x", d[i]);
  std::fputc('\n', record);
  std::fflush(record);
}

bool start(VpnConnection *c, kova::platform::PollEventLoop &l) {
  g_vpnconnection = c;
  loop = &l;
  kova::platform::setMainLoop(&l);
  PacketTunnelBridge::setTunnelSharedInstance(&g_hooks);
  // The device name is a pattern; g_ifname receives the actual name, which the ip commands use
  // later.
  g_tun = kova::netext::openTunDevice("kova%d", g_ifname);
  if (g_tun < 0) {
    std::perror("tun");
    return false;
  }
  g_tunsocket = g_tun;
  // Settled before the device is watched, since onTun passes it to every read.
  g_tunVnetHdr = kova::netext::tunHasVnetHeader(g_tun);
  l.watchFd(g_tun, kova::platform::FdEvent::Readable, [](int f, kova::platform::FdEvent) { onTun(f); });
  return true;
}

IkeGlueHost glueHost() {
  // The IKE settings callbacks and the per-connect services come from the provider's own list;
  // the lab stands in for the endpoint, the tunnel configuration and the IPsec layer's start.
  IKE_setCustomHooks(kova_provider_ike_hooks());
  IkeGlueHost host = kova_provider_ike_callbacks();
  host.createIkeEp = [](VpnConnection *, ConnectionData *d) { return openIkeSocket(d); };
  host.closeIkeEp = closeIkeSocket;
  host.configureTunnel = [](VpnConnection *) { return configure_tunnel(); };
  host.ipsecInit = [] {
    IKE_setKeyAdd(IKE_kitKeyAdd);
    IKE_setKeyDelete(IKE_kitKeyDelete);
    return IPSEC_init(IKE_ipsecUpcalls());
  };
  return host;
}

void stopOnSignals() {
  if (pipe(g_sigPipe) != 0)
    return;
  struct sigaction sa {};
  // The handler does nothing but write a byte, which is allowed in a signal handler; the loop's
  // side of the pipe then does the quitting in normal context.
  sa.sa_handler = [](int) {
    char b = 1;
    (void)!write(g_sigPipe[1], &b, 1);
  };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  loop->watchFd(g_sigPipe[0], kova::platform::FdEvent::Readable, [](int, kova::platform::FdEvent) {
    char b;
    (void)!read(g_sigPipe[0], &b, 1);
    signalled = true;
    loop->quit();
  });
}

void closeSignalPipe() {
  if (g_sigPipe[0] < 0)
    return;
  close(g_sigPipe[0]);
  close(g_sigPipe[1]);
  g_sigPipe[0] = g_sigPipe[1] = -1;
}

void sayIpsecStats() {
  ipsecStats st{};
  IPSEC_getStats(&st);
  say("STATS packets out " + std::to_string(st.outPackets) + " (" + std::to_string(st.outBytes) +
      " bytes) in " + std::to_string(st.inPackets) + " (" + std::to_string(st.inBytes) +
      " bytes) dropped replay " + std::to_string(st.dropReplay) + " auth " + std::to_string(st.dropAuth) +
      " malformed " + std::to_string(st.dropMalformed));
}

// Inbound datagrams are counted before the IPsec layer judges them, so this number can exceed the
// accepted packets in the STATS line.
void sayEspCounts() { say("ESP out " + std::to_string(g_espOut) + " in " + std::to_string(g_espIn)); }

void finish(VpnConnection *c) {
  isakmp_cleanup(c);
  IPSEC_shutdown();
  close(g_tun);
  kova::platform::setMainLoop(nullptr);
  // Cleared before the delete, so the global never points to a freed connection.
  g_vpnconnection = nullptr;
  delete c;
  if (record)
    std::fclose(record);
  record = nullptr;
}

int runEngine(VpnConnection *c, kova::platform::PollEventLoop &l, int seconds, const std::function<void()> &connected) {
  if (isakmp_init(c) < 0) {
    say("STATUS init-failed");
    return 2;
  }
  l.repeat(std::chrono::milliseconds(1000), [] { IKE_msgIdle(); });
  isakmp_connect(c);
  if (connected)
    connected();
  stopOnSignals();
  bool quitted = l.runFor(std::chrono::seconds(seconds));
  // The counters are printed before the teardown, because finish shuts the IPsec layer down.
  sayIpsecStats();
  sayEspCounts();
  closeSignalPipe();
  // After a time-out, a signal or --quit-connected the engine has not ended the connection itself,
  // so it is told to exit. A run that simply reaches --seconds takes this way and returns an
  // exitCode still at 0.
  if (!quitted || signalled || g_quitOnConnect)
    isakmp_exithdlr(c);
  else
    isakmp_close(c);  // the engine published its end already
  finish(c);
  return exitCode;
}

}  // namespace kova::lab
