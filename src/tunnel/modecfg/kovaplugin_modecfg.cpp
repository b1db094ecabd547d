// Mode configuration: the request, the gateway's answer turned into policies, and the tunnel
// configuration handed to the provider.
#include "tunnel/modecfg/modecfg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/ipsec/ipsec.h"
#include "platform/netext/utun.h"
#include "support/log/line_limiter.h"
#include "support/log/logger.h"
#include "tunnel/address/qvip_address.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/errors/vpn_errors.h"
#include "profile/algorithms/algorithm_names.h"

// Negotiates the tunnel's inner settings with the gateway and moves decrypted packets to the
// tunnel device. ikeInitCfg encodes the request with addie; ikeRespCfg parses the answer into
// g_vpnconnection, then installs the block policies and the tunnel policy and starts IPsec keying.
// configure_tunnel reads what ikeRespCfg stored, so it has to run after it. Once keys exist,
// ipsec_permit and ipsec_permit_v6 decrypt received packets in place and update the liveness
// counters on the connection. IPv4 addresses are held as host-order numbers, top octet first, and
// turned into bytes or text only at the edges.
#define MLOG(level, ...) QVLOG(level, kLogModuleTunnel, __VA_ARGS__)

namespace {

// Attribute types as they appear on the wire. ikeInitCfg names all of them in the request; the
// switch in ikeRespCfg has no case for DHCP and SUBNET, so an answer carrying those is stepped
// over.
enum : uint16_t {
  INTERNAL_IP4_ADDRESS = 1, INTERNAL_IP4_NETMASK = 2, INTERNAL_IP4_DNS = 3,
  INTERNAL_IP4_NBNS = 4, INTERNAL_IP4_DHCP = 6, APPLICATION_VERSION = 7,
  INTERNAL_IP4_SUBNET = 13,
};

const char kAppVersion[] = "Zarvo VPN Client Version = 1.0";

std::string v4Text(uint32_t a) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return b;
}

// Gives an empty string when the address can't be formatted, and at most 63 characters otherwise;
// modecfg_tunnelScript relies on that bound.
std::string addrText(const vsk_ipaddr &a) {
  char b[64] = "";
  if (!GetIpAddrStringFromVsk(&a, b, sizeof b))
    return "";
  return b;
}

bool isV4(const vsk_ipaddr &a) { return a.family == VSK_AF_INET; }

// True for a Suite B connection, or when a transform bit set in m_transforms belongs to a table
// row with ESP encryption 6. Rows whose transformBit is zero can't match.
bool gcmSelected(const VpnConnection *c) {
  if (c->m_suiteb)
    return true;
  for (const auto &row : kova::profile::g_sup_saInfo)
    if (row.transformBit && (row.transformBit & c->m_transforms) && row.espEncryption == 6)
      return true;
  return false;
}

// The far end of the ESP tunnel: the gateway's own address over UDP, the configured internal
// address on other transports. ikeRespCfg passes this one result to both the policy and the key
// initiation, so the two name the same peer.
vsk_ipaddr remoteEnd(const VpnConnection *c) {
  vsk_ipaddr r{};
  if (c->m_transport == kTransportUdp)
    return c->m_gateway_addr;
  if (!c->m_internal_addr || !GetVskAddrFromStringWithOutDNSRes(&r, c->m_internal_addr->c_str()) ||
      r.family == 0) {
    MLOG(kLogError, "invalid internal address");
    std::memset(&r, 0, sizeof r);
    r.family = VSK_AF_INET;
  }
  return r;
}

// Finishes the text that modecfg_tunnelScript leaves open after "encr_algs ". Without GCM it ends
// "any encr_auth_algs any }"; with GCM no authentication algorithm is named.
void completeScript(std::string &s, bool gcm) {
  s += gcm ? "gcm " : "any ";
  if (!gcm)
    s += "encr_auth_algs any";
  s += " }";
}

uint32_t parseV4(const std::string &text, bool *ok) {
  in_addr a{};
  *ok = inet_pton(AF_INET, text.c_str(), &a) == 1;
  return ntohl(a.s_addr);
}

}  // namespace

int addrtoint(uint32_t mask) { return __builtin_popcount(mask); }

void addie(std::vector<uint8_t> &buf, uint16_t type, uint16_t length, const void *value) {
  buf.push_back(static_cast<uint8_t>(type >> 8));
  buf.push_back(static_cast<uint8_t>(type));
  buf.push_back(static_cast<uint8_t>(length >> 8));
  buf.push_back(static_cast<uint8_t>(length));
  const auto *v = static_cast<const uint8_t *>(value);
  switch (type) {
  case INTERNAL_IP4_ADDRESS: case INTERNAL_IP4_NETMASK: case INTERNAL_IP4_DNS:
  case INTERNAL_IP4_NBNS: case INTERNAL_IP4_DHCP: {
    uint32_t a = 0;
    // Address values are read as a host-order uint32_t, four bytes at a time whatever the length,
    // so the pointer must cover them. memcpy avoids any alignment demand on it.
    if (v)
      std::memcpy(&a, v, 4);
    uint8_t be[4] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                     static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
    buf.insert(buf.end(), be, be + (length < 4 ? length : 4));
    break;
  }
  case INTERNAL_IP4_SUBNET:
    // The value must be two host-order uint32_t words. Both are written high byte first, eight
    // bytes in total, so the length passed with a non-null value has to be 8.
    if (v) {
      uint32_t am[2];
      std::memcpy(am, v, 8);
      for (uint32_t x : am)
        for (int sh = 24; sh >= 0; sh -= 8)
          buf.push_back(static_cast<uint8_t>(x >> sh));
    }
    break;
  default:
    if (v && length)
      buf.insert(buf.end(), v, v + length);
    break;
  }
}

// Builds the request in a vector, then copies it into a malloc'd buffer the caller owns until it
// goes to ikeReleaseCfg. The output parameters are set only on success.
int32_t ikeInitCfg(uint8_t **out, uint16_t *outLen, uint8_t *cfgType, uint16_t, uint32_t, ikeSa *) {
  if (!out || !outLen || !cfgType)
    return -6000;
  VpnConnection *c = g_vpnconnection;
  std::vector<uint8_t> b;
  b.reserve(255);
  // An address held from an earlier answer is sent along as a request for the same one; otherwise
  // the empty attribute asks for any address.
  if (c && isV4(c->m_assigned_ip) && c->m_assigned_ip.addr.v4 != 0)
    addie(b, INTERNAL_IP4_ADDRESS, 4, &c->m_assigned_ip.addr.v4);
  else
    addie(b, INTERNAL_IP4_ADDRESS, 0, nullptr);
  for (uint16_t t : {INTERNAL_IP4_NETMASK, INTERNAL_IP4_DNS, INTERNAL_IP4_NBNS, INTERNAL_IP4_DHCP})
    addie(b, t, 0, nullptr);
  addie(b, INTERNAL_IP4_SUBNET, 0, nullptr);
  // sizeof counts the terminating zero, so the value is 31 bytes. With the six other attributes
  // empty the request is 24 + 35 = 59 bytes, or 63 when an address is included.
  addie(b, APPLICATION_VERSION, sizeof kAppVersion, kAppVersion);
  auto *buf = static_cast<uint8_t *>(std::malloc(b.size()));
  if (!buf) {
    MLOG(kLogError, " ikeInitCfg failed. Error - Failed to allocate memory of size = %d", 255);
    return -6000;
  }
  std::memcpy(buf, b.data(), b.size());
  *out = buf;
  *outLen = static_cast<uint16_t>(b.size());
  *cfgType = 1;
  return 0;
}

// Pairs with the malloc in ikeInitCfg; allocator and release must change together.
void ikeReleaseCfg(uint8_t *buf) { std::free(buf); }

int32_t ikeGetCfg(uint8_t **, uint16_t *, const uint8_t *, uint16_t, const uint8_t *, uint16_t,
                  uint8_t, void *, int32_t, const vsk_ipaddr *, uint16_t, uint32_t, ikeSa *) {
  return 0;
}

int32_t ikePutCfg(uint8_t **, uint16_t *, const uint8_t *, uint16_t, const uint8_t *, uint16_t,
                  uint8_t, const vsk_ipaddr *, uint32_t, ikeSa *) {
  return 0;
}

std::string modecfg_blockScript(uint32_t addr, uint32_t mask) {
  char b[255];
  std::snprintf(b, sizeof b, "{ saddr %u.%u.%u.%u/%d dir in_mirrored } drop { }", addr >> 24,
                (addr >> 16) & 255, (addr >> 8) & 255, addr & 255, addrtoint(mask));
  return b;
}

// Policy that sends traffic of the inner address through ESP between local and remote. The inner
// address is printed as IPv4 in both branches; only the outer ends may be IPv6, and they then go
// through addrText.
std::string modecfg_tunnelScript(const vsk_ipaddr &inner, const vsk_ipaddr &local,
                                 const vsk_ipaddr &remote, bool gcm) {
  char b[255];
  if (isV4(inner) && isV4(remote) && isV4(local)) {
    uint32_t i = inner.addr.v4, l = local.addr.v4, r = remote.addr.v4;
    std::snprintf(b, sizeof b,
                  "{ laddr %u.%u.%u.%u } ipsec { tladdr %u.%u.%u.%u traddr %u.%u.%u.%u encr_algs ",
                  i >> 24, (i >> 16) & 255, (i >> 8) & 255, i & 255, l >> 24, (l >> 16) & 255,
                  (l >> 8) & 255, l & 255, r >> 24, (r >> 16) & 255, (r >> 8) & 255, r & 255);
  } else {
    uint32_t i = inner.addr.v4;
    std::snprintf(b, sizeof b, "{ laddr %u.%u.%u.%u } ipsec { tladdr %s traddr %s encr_algs ",
                  i >> 24, (i >> 16) & 255, (i >> 8) & 255, i & 255, addrText(local).c_str(),
                  addrText(remote).c_str());
  }
  std::string s = b;
  completeScript(s, gcm);
  // With addrText limited to 63 characters per end, the finished text stays near 210 at most, so
  // this cap does not cut a policy's closing brace.
  if (s.size() > 254)
    s.resize(254);
  return s;
}

// Runs in two stages: parse the attributes into the connection, then install policies and start
// keying. It returns 0 only when keying was initiated; a negative status from the tunnel policy or
// the initiation is passed on unchanged.
int32_t ikeRespCfg(const uint8_t *attrs, uint16_t len, uint16_t, uint32_t, ikeSa *) {
  MLOG(kLogDebug, "called ikeRespCfg\n");
  IKE_ikeSettings()->exchangeTimeout = 20;
  VpnConnection *c = g_vpnconnection;
  if (!c)
    return ERR_IKE_NO_CALLBACK;
  // The counts restart with every answer, so a later one replaces the server lists instead of
  // adding to them.
  c->m_wins_cnt = 0;
  c->m_dns_cnt = 0;
  if (!attrs || len == 0) {
    MLOG(kLogError, " status = %s", "KOVA_ERROR_IKE_INVALID_ATTRIBS");
    return ERR_IKE_NO_CALLBACK;
  }
  bool gotAddress = false;
  uint32_t off = 0;
  // off must never pass len: the subtraction is unsigned and would wrap to a huge remainder. It
  // therefore grows by the four header bytes just checked for, and by alen only after alen was
  // compared with what is left. An 8-byte answer moves it 0, 4, 8 and the loop ends.
  while (len - off >= 4) {
    uint16_t type = static_cast<uint16_t>(attrs[off] << 8 | attrs[off + 1]);
    uint16_t alen = static_cast<uint16_t>(attrs[off + 2] << 8 | attrs[off + 3]);
    const uint8_t *v = attrs + off + 4;
    off += 4;
    if (type & 0x8000)
      continue;  // a fixed-form attribute carries no address
    if (alen == 0 || alen > len - off || alen > 4096)
      continue;
    off += alen;
    auto addr4 = [&](uint32_t *out) {
      // Address attributes are exactly four bytes; anything else is not an IPv4 address.
      if (alen != 4)
        return false;
      *out = static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 |
             static_cast<uint32_t>(v[2]) << 8 | v[3];
      return true;
    };
    uint32_t a;
    switch (type) {
    case INTERNAL_IP4_ADDRESS:
      if (!addr4(&a) || a == 0)
        break;
      // Keeps the address being replaced. If an answer holds several addresses, the last one stays
      // assigned and the one before it ends up here.
      c->m_prev_assigned_ip = c->m_assigned_ip;
      std::memset(&c->m_assigned_ip, 0, sizeof c->m_assigned_ip);
      c->m_assigned_ip.family = VSK_AF_INET;
      c->m_assigned_ip.addr.v4 = a;
      gotAddress = true;
      MLOG(kLogInfo, "Assigned IP Address is %s\n", v4Text(a).c_str());
      break;
    case INTERNAL_IP4_NETMASK:
      if (!addr4(&a))
        break;
      c->m_client_netmask = v4Text(a);
      MLOG(kLogInfo, "Assigned IP Mask is %s\n", v4Text(a).c_str());
      break;
    case INTERNAL_IP4_DNS:
      // m_dns_servers is filled for two entries at most; further servers are dropped. The WINS
      // case below has the same limit.
      if (!addr4(&a) || c->m_dns_cnt >= 2)
        break;
      std::memset(&c->m_dns_servers[c->m_dns_cnt], 0, sizeof(vsk_ipaddr));
      c->m_dns_servers[c->m_dns_cnt].family = VSK_AF_INET;
      c->m_dns_servers[c->m_dns_cnt].addr.v4 = a;
      c->m_dns_cnt++;
      MLOG(kLogInfo, "Assigned DNS Server is %s\n", v4Text(a).c_str());
      break;
    case INTERNAL_IP4_NBNS:
      if (!addr4(&a) || c->m_wins_cnt >= 2)
        break;
      c->m_wins_servers[c->m_wins_cnt++] = a;
      MLOG(kLogInfo, "Assigned WINS is %s", v4Text(a).c_str());
      break;
    case APPLICATION_VERSION: {
      std::string text(reinterpret_cast<const char *>(v), alen);
      text = text.c_str();  // stop at an embedded zero
      MLOG(kLogInfo, "Application version is %s", text.c_str());
      setLastLogon(text.c_str());
      break;
    }
    default:
      break;
    }
  }
  if (!gotAddress) {
    // Without an inner address there is nothing to build policies for.
    MLOG(kLogError, " status = %s", "KOVA_ERROR_IKE_INVALID_ATTRIBS");
    return ERR_IKE_NO_CALLBACK;
  }
  if (!arrayBlockTrafficSelectors.empty()) {
    MLOG(kLogInfo, "CFArrayGetCount - Num of Block Selectors %ld",
         static_cast<long>(arrayBlockTrafficSelectors.size()));
    for (const auto &sel : arrayBlockTrafficSelectors) {
      // A selector lacking either key yields an empty string, which parseV4 rejects, so that entry
      // is skipped and the rest still go in.
      auto ai = sel.find(kBlockSelectorAddressKey);
      auto mi = sel.find(kBlockSelectorMaskKey);
      std::string at = ai != sel.end() ? ai->second : "";
      std::string mt = mi != sel.end() ? mi->second : "";
      MLOG(kLogInfo, "BlockSelectorAddress & Mask - %s,%s", at.c_str(), mt.c_str());
      bool ok1, ok2;
      uint32_t ba = parseV4(at, &ok1), bm = parseV4(mt, &ok2);
      if (!ok1 || !ok2)
        continue;
      std::string script = modecfg_blockScript(ba, bm);
      MLOG(kLogInfo, "Adding discard Security Policy %s", script.c_str());
      int32_t st = IPSEC_ParseScript(script.c_str(), nullptr);
      MLOG(kLogInfo, "IPSEC_ParseScript Status %d", st);
    }
  } else {
    MLOG(kLogInfo, "No arrayBlockTrafficSelectors");
  }
  vsk_ipaddr remote = remoteEnd(c);
  bool gcm = gcmSelected(c);
  std::string script = modecfg_tunnelScript(c->m_assigned_ip, c->m_local_addr, remote, gcm);
  MLOG(kLogInfo, "spdScript is %s", script.c_str());
  // The policy has to be in place before IPSEC_keyInitiate below asks for keys between the same
  // two ends.
  int32_t st = IPSEC_ParseScript(script.c_str(), nullptr);
  if (st < 0) {
    MLOG(kLogError, " status = %s reason = %d", "KOVA_ERROR_IPSEC_KEYINIT_FAILED", st);
    return st;
  }
  uint16_t srcPort = c->m_conn_data ? c->m_conn_data->m_ike_port : 0;
  MLOG(kLogInfo, "srcAdd %s, dstAddr %s", addrText(c->m_assigned_ip).c_str(), addrText(remote).c_str());
  MLOG(kLogInfo, "destPort %d srcPort %d", kIkeNattPort, srcPort);
  st = IPSEC_keyInitiate(&c->m_assigned_ip, &remote, kIkeNattPort, srcPort);
  if (st < 0) {
    MLOG(kLogError, " status = %s", "KOVA_ERROR_IPSEC_KEYINIT_FAILED");
    MLOG(kLogError, "destPort %d srcPort %d", kIkeNattPort, srcPort);
    return st;
  }
  return 0;
}

bool configure_tunnel() {
  MLOG(kLogInfo, "Configure Tunnel Called");
  VpnConnection *c = g_vpnconnection;
  if (!c)
    return false;
  QVVPNConnectionModel m;
  m.m_nTunnels = c->m_split_count;
  m.m_gateway_addr = addrText(c->m_gateway_addr);
  m.m_assigned_ip = addrText(c->m_assigned_ip);
  m.m_splitAddress = c->m_split_addrs;
  m.m_splitMask = c->m_split_masks;
  m.m_internalAddress = c->m_internal_addr.value_or("");
  m.m_dns_cnt = c->m_dns_cnt;
  // Server slots are read only up to the count, since entries beyond it may be left from an
  // earlier answer.
  if (c->m_dns_cnt >= 1)
    m.m_assigned_dns_0 = addrText(c->m_dns_servers[0]);
  if (c->m_dns_cnt >= 2)
    m.m_assigned_dns_1 = addrText(c->m_dns_servers[1]);
  m.m_domain_name = c->m_dns_suffix.value_or("");
  m.m_mtu = c->m_mtu;
  m.m_netmask = c->m_client_netmask;
  m.m_local_ip = addrText(c->m_local_addr);
  bool r = PacketTunnelBridge::sharedInstance().configurePacketTunnelSettings(m);
  MLOG(kLogInfo, "result %d", r ? 1 : 0);
  return r;
}

// Returns true when it has logged the status itself; the packet paths then leave out their own
// rate-limited error line.
bool checkCCLoggignStatus(int32_t status) {
  if (m_bEnableCCLog != 1)
    return false;
  MLOG(kLogInfo, "Kova CCLogging is enabled :%d", m_bEnableCCLog);
  if (status == STATUS_IPSEC_BYPASS)
    MLOG(kLogInfo, "IPSEC SA Packet Status: %d STATUS_IPSEC_BYPASS", status);
  else if (status == ERR_IPSEC_DROP)
    MLOG(kLogInfo, "IPSEC SA Packet Status: %d ERR_IPSEC_DROP", status);
  else
    MLOG(kLogInfo, "IPSEC SA Packet Status: %d", status);
  return true;
}

// The inner packet stays where it was decrypted; its 4-byte utun header goes into the ESP
// header in front of it (the kit leaves at least the outer, UDP and ESP headers there).
void ipsec_permit(VpnConnection *conn, uint8_t *buffer, int32_t length) {
  if (!conn || !buffer || length <= 4)
    return;
  // The length check above keeps this subtraction positive. The kit is given the packet without
  // the utun header, and off comes back relative to buffer + 4.
  uint32_t inner = static_cast<uint32_t>(length - 4), off = 0;
  int32_t st = IPSEC_permitInPlace(buffer + 4, &inner, &off);
  if (st != 0) {
    // Refused ESP (anyone can send it from the gateway's address): limited, not a line each.
    static kova::log::LineLimiter refused;
    if (!checkCCLoggignStatus(st))
      QVLOG_LIMITED(refused, kLogError, kLogModuleTunnel, " status = %s reason = %d", "KOVA_ERROR_IPSECDECRYPT_FAILED", st);
    return;
  }
  // The decrypted packet must lie inside the received bytes. The 64-bit sum can't wrap, as a
  // 32-bit one could.
  if (uint64_t{off} + inner > static_cast<uint32_t>(length - 4))
    return;
  // The inner packet starts at buffer + 4 + off, so its header starts at buffer + off. With off =
  // 36, the header takes bytes 36 to 39 and the packet begins at 40.
  uint8_t *out = buffer + off;  // 4 bytes before the inner packet
  out[0] = out[1] = out[2] = 0;
  out[3] = 2;
  kova::netext::utunWrite(g_tunsocket, out, inner + 4, g_tunVnetHdr);
  // Reached only after a successful decrypt, so refused packets don't count as a sign of life. The
  // time is in seconds, the unit check_controller_availablity works in, and clearing the retries
  // keeps it from reaching its ping limit.
  conn->m_last_rx_time = static_cast<double>(IKE_nowMs()) / 1000.0;
  conn->m_packets_received++;
  conn->m_ping_retries = 0;
}

// Unlike ipsec_permit, the buffer starts directly at the outer IPv6 header, with no utun header
// before it. So the new header goes at packet + off - 4, which is why off must be at least 4.
// Anything no longer than the 40-byte IPv6 header is ignored.
void ipsec_permit_v6(VpnConnection *conn, uint8_t *packet, int32_t length) {
  if (!conn || !packet || length <= 40)
    return;
  uint32_t inner = static_cast<uint32_t>(length), off = 0;
  int32_t st = IPSEC_permitInPlace(packet, &inner, &off);
  if (st != 0) {
    // Refused ESP (anyone can send it from the gateway's address): limited, not a line each.
    static kova::log::LineLimiter refused;
    if (!checkCCLoggignStatus(st))
      QVLOG_LIMITED(refused, kLogError, kLogModuleTunnel, " status = %s reason = %d", "KOVA_ERROR_IPSECDECRYPT_FAILED", st);
    return;
  }
  // The outer IPv6, UDP and ESP headers leave far more than 4 bytes in front.
  if (off < 4 || uint64_t{off} + inner > static_cast<uint32_t>(length))
    return;
  uint8_t *out = packet + off - 4;
  out[0] = out[1] = out[2] = 0;
  out[3] = 2;
  kova::netext::utunWrite(g_tunsocket, out, inner + 4, g_tunVnetHdr);
  conn->m_last_rx_time = static_cast<double>(IKE_nowMs()) / 1000.0;
  conn->m_packets_received++;
  conn->m_ping_retries = 0;
}

void setSocketTosValue(int sock, int dscp) {
  if (dscp < 0 || dscp > 63) {
    MLOG(kLogError, "Wrong tos dscp value supplied: %d", dscp);
    return;
  }
  // DSCP is the upper six bits of the TOS byte, so the value moves up two bits and the ECN bits
  // stay zero: 46 becomes 184, and the maximum 63 becomes 252.
  int tos = dscp * 4;
  if (setsockopt(sock, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0)
    MLOG(kLogError, "Unable to set tos DSCP value: %d", tos);
}

// Deletes one SA of the kit's IPsec layer (IKEv1's informational Delete).
int32_t modecfg_delete_spi(uint8_t ipProto, uint32_t spi, const vsk_ipaddr *peer, uint16_t peerPort) {
  ipsecKeyDel d;
  // Zeroed first so that fields not set here don't carry stack contents into the kit. peer is
  // dereferenced below and must not be null.
  std::memset(&d, 0, sizeof d);
  d.ipProto = ipProto;
  d.spi = spi;
  d.dst = *peer;
  d.peerPort = peerPort;
  return IPSEC_keyDelete(&d);
}
