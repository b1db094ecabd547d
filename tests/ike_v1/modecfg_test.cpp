// The tunnel engine's side of Mode-Config and XAuth: the request, the gateway's answer with
// its length checks, the policy texts, and the credential callback's ask-or-answer rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/ipsec/ipsec.h"
#include "tunnel/credentials/credentials.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/engine/vpn_connection.h"
#include "tunnel/ikeglue/ike_glue.h"
#include "tunnel/modecfg/modecfg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the address as a plain number with the first octet highest: 0x0A1E0005 is 10.30.0.5.
vsk_ipaddr v4(uint32_t a) {
  vsk_ipaddr r{};
  r.family = VSK_AF_INET;
  r.addr.v4 = a;
  return r;
}

void attr(Bytes &b, uint16_t type, Bytes value) {
  b.push_back(static_cast<uint8_t>(type >> 8));
  b.push_back(static_cast<uint8_t>(type));
  b.push_back(static_cast<uint8_t>(value.size() >> 8));
  b.push_back(static_cast<uint8_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
}

struct Acquires {
  int count = 0;
  vsk_ipaddr src{}, dst{};
};
// The engine's upcalls are plain functions without a context, so what they saw is kept in a global
// that SetUp resets.
Acquires g_acq;

// Counts the request for a child SA and keeps its addresses. The destination comes before the
// source in the parameter list, which is easy to swap since both have the same type.
int32_t onAcquire(const vsk_ipaddr *dst, const vsk_ipaddr *src, uint8_t, uint16_t, uint16_t,
                  const ipsecPolicyInfo *) {
  ++g_acq.count;
  g_acq.dst = *dst;
  g_acq.src = *src;
  return 0;
}
int32_t onExpire(const ipsecSaInfo *, int) { return 0; }
int32_t onInform(const vsk_ipaddr *, const vsk_ipaddr *, uint16_t, uint32_t, uint8_t, uint32_t,
                 uint32_t, int) {
  return 0;
}

// Stands in for the tunnel provider: it records the published code and the number of credential
// prompts, and applyResult decides whether settings count as applied.
struct Prompts final : PacketTunnelProviderHooks {
  int asked = 0;
  bool configureQVTunnelSettings(const QVVPNConnectionModel &) override { return applyResult; }
  void sendDisconnectStatusToUI(long code, const std::string &) override { published = code; }
  long published = 0;
  void askXAuthCredentailsToUI(const std::optional<std::string> &) override { ++asked; }
  bool applyResult = true;
};
Prompts g_prompts;

class ModeCfg : public ::testing::Test {
protected:
  void SetUp() override {
    conn_ = new VpnConnection();
    conn_->m_local_addr = v4(0xC0000202);
    conn_->m_gateway_addr = v4(0xC0000201);
    conn_->m_transforms = 0x8000;
    // The code under test finds its connection through this global, so it is set before the IPsec
    // engine starts.
    g_vpnconnection = conn_;
    // Static, so the table outlives SetUp even if the engine keeps the pointer.
    static const ipsecUpcalls up{onAcquire, onExpire, onInform};
    ASSERT_GE(IPSEC_init(&up), 0);
    g_acq = Acquires{};
    PacketTunnelBridge::setTunnelSharedInstance(&g_prompts);
    // Only the prompt count is reset. applyResult and published carry over between tests, so a
    // test that relies on them sets them itself and puts applyResult back to true.
    g_prompts.asked = 0;
  }
  // The engine stops while the connection still exists, and the global is cleared before the
  // object it points to is deleted.
  void TearDown() override {
    IPSEC_shutdown();
    g_vpnconnection = nullptr;
    delete conn_;
  }
  VpnConnection *conn_ = nullptr;
};

TEST_F(ModeCfg, RequestAsksForAddressAndKeepsAnEarlierOne) {
  uint8_t *buf = nullptr;
  uint16_t len = 0;
  uint8_t type = 0;
  ASSERT_EQ(ikeInitCfg(&buf, &len, &type, 1, 1, nullptr), 0);
  EXPECT_EQ(type, 1);
  ASSERT_GE(len, 4);
  EXPECT_EQ(buf[0] << 8 | buf[1], 1);
  EXPECT_EQ(buf[2] << 8 | buf[3], 0);  // first request: empty address
  std::string all(reinterpret_cast<char *>(buf), len);
  // The count of 31 takes in the 30 visible characters and the NUL after them; without it the
  // string would end before that NUL and the terminator would go unchecked.
  EXPECT_NE(all.find(std::string("Zarvo VPN Client Version = 1.0\0", 31)), std::string::npos);
  ikeReleaseCfg(buf);

  // With an address already assigned, the next request carries it, 4 bytes with the first octet
  // first, so the gateway can give the same one again.
  conn_->m_assigned_ip = v4(0x0A1E0005);
  ASSERT_EQ(ikeInitCfg(&buf, &len, &type, 2, 1, nullptr), 0);
  EXPECT_EQ(buf[2] << 8 | buf[3], 4);
  EXPECT_EQ(Bytes(buf + 4, buf + 8), (Bytes{10, 30, 0, 5}));
  ikeReleaseCfg(buf);
  // A null output buffer is refused with -6000.
  EXPECT_EQ(ikeInitCfg(nullptr, &len, &type, 1, 1, nullptr), -6000);
}

TEST_F(ModeCfg, AnswerTakesAddressTwoDnsServersAndStartsTheChild) {
  Bytes a;
  attr(a, 1, {10, 30, 0, 1});
  attr(a, 2, {255, 255, 255, 0});
  attr(a, 3, {10, 20, 0, 53});
  attr(a, 3, {10, 20, 0, 54});
  attr(a, 3, {10, 20, 0, 55});
  ASSERT_EQ(ikeRespCfg(a.data(), static_cast<uint16_t>(a.size()), 1, 1, nullptr), 0);
  EXPECT_EQ(conn_->m_assigned_ip.addr.v4, 0x0A1E0001u);
  EXPECT_EQ(conn_->m_dns_cnt, 2);
  EXPECT_EQ(conn_->m_dns_servers[1].addr.v4, 0x0A140036u);
  EXPECT_EQ(conn_->m_client_netmask, "255.255.255.0");
  // Taking the address also starts the child SA: exactly one acquire, from the new inner address
  // to the gateway's outer one.
  EXPECT_EQ(g_acq.count, 1);
  EXPECT_EQ(g_acq.src.addr.v4, 0x0A1E0001u);
  EXPECT_EQ(g_acq.dst.addr.v4, 0xC0000201u);
}

// A host the profile blocks is not reachable over the tunnel: the entry as the configuration
// reader stores it becomes a discard policy ahead of the tunnel policy.
TEST_F(ModeCfg, BlockSelectorsFromTheConfigurationAreApplied) {
  // The selectors are read while the gateway's answer is handled, so they must be in place before
  // ikeRespCfg and are cleared after it for the sake of later tests.
  arrayBlockTrafficSelectors = {{{"blockSelectorAddress", "10.20.0.2"}, {"blockSelectorMask", "255.255.255.255"}}};
  Bytes a;
  attr(a, 1, {10, 30, 0, 1});
  ASSERT_EQ(ikeRespCfg(a.data(), static_cast<uint16_t>(a.size()), 1, 1, nullptr), 0);
  arrayBlockTrafficSelectors.clear();
  // Sends a bare 28-byte packet, 20 bytes of IPv4 header and 8 of UDP, from the assigned address
  // to 10.20.0.x and returns the running count of policy drops.
  auto send = [](uint8_t lastOctet) {
    uint8_t pkt[256] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 30, 0, 1, 10, 20, 0, lastOctet};
    uint32_t len = 28;
    // The result is not looked at, because neither packet can leave without an SA; the drop
    // counter is what tells a discard policy from a missing SA.
    IPSEC_applyEx(pkt, sizeof pkt, &len, nullptr, nullptr);
    ipsecStats st{};
    IPSEC_getStats(&st);
    return st.dropPolicy;
  };
  // The counter only adds up, so the value after the allowed host is the baseline and the blocked
  // host must raise it by exactly one.
  uint64_t before = send(3);  // another inner host: the tunnel policy (no SA yet), not a discard
  EXPECT_EQ(send(2), before + 1) << "the blocked host was not discarded";
}

// Each answer lacks a usable address for its own reason, and all must end in the same error with
// nothing stored.
TEST_F(ModeCfg, AddressesOfTheWrongLengthAreNotTaken) {
  struct Case {
    const char *name;
    Bytes attrs;
  };
  Bytes five, none, zero, truncated;
  attr(five, 1, {10, 30, 0, 1, 9});
  attr(none, 3, {10, 20, 0, 53});
  attr(zero, 1, {0, 0, 0, 0});
  attr(truncated, 1, {10, 30, 0, 1});
  // Byte 3 is the low byte of the attribute's length: it now claims 9 bytes where only 4 follow.
  truncated[3] = 9;  // longer than what remains
  const Case cases[] = {{"five-byte address", five}, {"only DNS", none}, {"0.0.0.0", zero},
                        {"truncated", truncated}};
  for (const auto &c : cases) {
    // Cleared for each case, so the zero check below speaks for this answer and not for an earlier
    // one.
    conn_->m_assigned_ip = vsk_ipaddr{};
    EXPECT_EQ(ikeRespCfg(c.attrs.data(), static_cast<uint16_t>(c.attrs.size()), 1, 1, nullptr),
              ERR_IKE_NO_CALLBACK)
        << c.name;
    EXPECT_EQ(conn_->m_assigned_ip.addr.v4, 0u) << c.name;
  }
  EXPECT_EQ(ikeRespCfg(nullptr, 0, 1, 1, nullptr), ERR_IKE_NO_CALLBACK);
  EXPECT_EQ(g_acq.count, 0);  // no policy for 0.0.0.0, no child SA
}

// The texts are compared character for character, spaces included, since the IPsec policy parser
// takes them as its input. The mask 0xFFFF0000 turns into /16, and the last argument narrows the
// algorithms from any to gcm.
TEST_F(ModeCfg, PolicyTexts) {
  EXPECT_EQ(modecfg_blockScript(0x0A010000, 0xFFFF0000), "{ saddr 10.1.0.0/16 dir in_mirrored } drop { }");
  vsk_ipaddr inner = v4(0x0A1E0001), local = v4(0xC0000202), remote = v4(0xC0000201);
  EXPECT_EQ(modecfg_tunnelScript(inner, local, remote, false),
            "{ laddr 10.30.0.1 } ipsec { tladdr 192.0.2.2 traddr 192.0.2.1 encr_algs any encr_auth_algs any }");
  EXPECT_EQ(modecfg_tunnelScript(inner, local, remote, true),
            "{ laddr 10.30.0.1 } ipsec { tladdr 192.0.2.2 traddr 192.0.2.1 encr_algs gcm  }");
  EXPECT_EQ(addrtoint(0xFFFFFF00), 24);
  EXPECT_EQ(addrtoint(0), 0);
}

TEST_F(ModeCfg, TosByteFromDscp) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  setSocketTosValue(fd, 46);
  int tos = 0;
  socklen_t l = sizeof tos;
  getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &l);
  // DSCP fills the upper six bits of the TOS byte, so 46 becomes 46 * 4 = 184.
  EXPECT_EQ(tos, 184);
  // Six bits end at 63, so 64 is the first value that does not fit.
  setSocketTosValue(fd, 64);  // out of range: nothing changes
  getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &l);
  EXPECT_EQ(tos, 184);
  close(fd);
}

TEST_F(ModeCfg, ConfigureTunnelReportsTheProvidersAnswer) {
  conn_->m_assigned_ip = v4(0x0A1E0001);
  g_prompts.applyResult = true;
  EXPECT_TRUE(configure_tunnel());
  g_prompts.applyResult = false;
  EXPECT_FALSE(configure_tunnel());
  g_prompts.applyResult = true;
}

// Follows a refusal all the way through: the child SA comes up, the status callback asks the host
// to configure the tunnel, the provider says no, and the connection ends with a published code and
// dead-peer detection switched off.
TEST_F(ModeCfg, SettingsThatCannotBeAppliedEndTheConnection) {
  conn_->m_conn_data = new ConnectionData();
  conn_->m_assigned_ip = v4(0x0A1E0001);
  IkeGlueHost host{};
  // Static so that the lambda can reach it without a capture and still convert to a plain function
  // pointer. The start value -1 would show that checkDpd was never called.
  static int dpdOn = -1;
  host.configureTunnel = [](VpnConnection *) { return configure_tunnel(); };
  host.checkDpd = [](bool on) { dpdOn = on ? 1 : 0; };
  set_ike_glue_host(host);
  ipsecSa child{};
  g_prompts.applyResult = false;
  g_prompts.published = 0;
  ikestat_cbh(IKE_STATUS_CAT_CHILD, 1, 1, &child, nullptr);
  EXPECT_EQ(g_prompts.published, -14967);
  EXPECT_EQ(dpdOn, 0);
  EXPECT_EQ(conn_->m_conn_data->m_controller_check, 0);
  g_prompts.applyResult = true;
  // The host callbacks are global, so they are taken out before the connection data is deleted.
  set_ike_glue_host(IkeGlueHost{});
  delete conn_->m_conn_data;
  conn_->m_conn_data = nullptr;
}

// With m_save_password at 0 the stored password is good for one answer and is then dropped. That
// is what sends the second request to the user instead of offering a refused password again.
TEST_F(ModeCfg, StoredCredentialsAnswerOnceThenTheUserIsAsked) {
  conn_->m_xauth_user = "alice";
  conn_->m_xauth_password = "alicepw";
  conn_->m_save_password = 0;
  const char *user = nullptr, *pw = nullptr;
  auto cont = [](void *, const char *, const char *, const char *, const char *, const char *) -> int32_t {
    return 0;
  };
  ikeXauthRequest req{};
  EXPECT_EQ(xauth_cbh(&req, &user, &pw, nullptr, nullptr, nullptr, "", "", cont), 0);
  // Stops the test here if no user name was given, as the string comparison below needs a real
  // pointer.
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user, "alice");
  EXPECT_STREQ(pw, "alicepw");
  EXPECT_FALSE(conn_->m_xauth_password.has_value());
  // A second request (the gateway refused the password) goes to the user.
  EXPECT_EQ(xauth_cbh(&req, &user, &pw, nullptr, nullptr, nullptr, nullptr, "", cont), STATUS_IKE_PENDING);
  EXPECT_EQ(g_prompts.asked, 1);
  EXPECT_EQ(conn_->m_xauth_reply_ctx, &req);
  // Waiting for a person takes longer than waiting for a gateway, so the exchange time-out is
  // raised to 180. The setting is global and is put back to 20 for the tests that follow.
  EXPECT_EQ(IKE_ikeSettings()->exchangeTimeout, 180u);
  IKE_ikeSettings()->exchangeTimeout = 20;
}

// The gateway's request for the credentials is what makes a later time-out a refused password
// rather than a silent gateway; a message-only SET is no such request, and a tunnel that came up
// (its settings handed over) ends the sign-in.
TEST_F(ModeCfg, TheGatewaysCredentialRequestIsRememberedUntilTheTunnelIsUp) {
  PacketTunnelBridge &bridge = PacketTunnelBridge::sharedInstance();
  // The bridge is shared by the whole process, so an earlier test may have left the request flag
  // set; handing over settings clears it.
  bridge.configurePacketTunnelSettings(QVVPNConnectionModel{});
  ASSERT_FALSE(bridge.credentialsRequested());
  conn_->m_xauth_user = "alice";
  conn_->m_xauth_password = "alicepw";
  conn_->m_save_password = 0;
  auto cont = [](void *, const char *, const char *, const char *, const char *, const char *) -> int32_t {
    return 0;
  };
  ikeXauthRequest req{};
  // There is a message but nowhere to put a user name or password, so this is not counted as a
  // request for credentials.
  EXPECT_EQ(xauth_cbh(&req, nullptr, nullptr, nullptr, nullptr, nullptr, "Welcome", "", cont), 0);
  EXPECT_FALSE(bridge.credentialsRequested());
  const char *user = nullptr, *pw = nullptr;
  EXPECT_EQ(xauth_cbh(&req, &user, &pw, nullptr, nullptr, nullptr, "", "", cont), 0);
  EXPECT_TRUE(bridge.credentialsRequested());
  bridge.configurePacketTunnelSettings(QVVPNConnectionModel{});
  EXPECT_FALSE(bridge.credentialsRequested());
}

// The mode turns to 1 only when identifier and value are both there; having just the identifier
// leaves it at 2.
TEST_F(ModeCfg, PpkModeNeedsBothValues) {
  uint32_t mode = 0;
  pq_use_PPK(&mode);
  EXPECT_EQ(mode, 2u);
  conn_->m_ppk_id = "id";
  conn_->m_ppkValue = "";
  pq_use_PPK(&mode);
  EXPECT_EQ(mode, 2u);
  conn_->m_ppkValue = "value";
  pq_use_PPK(&mode);
  EXPECT_EQ(mode, 1u);
}

}  // namespace

namespace {

// An inner IPv4/UDP packet of `payload` bytes from 10.1.1.1 to 10.0.0.2.
std::vector<uint8_t> innerV4(size_t payload) {
  // 28 is the IPv4 header of 20 bytes plus the UDP header of 8. A payload of 300 gives a total
  // length of 328, 0x0148, written as 01 48.
  std::vector<uint8_t> p(28 + payload, 0x33);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  // The fill byte 0x33 would otherwise mark the packet as a fragment, so flags and offset are
  // cleared.
  p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 1, 1, 1}, dst[4] = {10, 0, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  p[24] = 0;
  p[25] = static_cast<uint8_t>(8 + payload);
  return p;
}

// Installs one SA pair (our own output comes back in) between a and b; true on success.
bool installPair(const vsk_ipaddr &a, const vsk_ipaddr &b) {
  static const uint8_t key[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  // Both directions share the SPI and the key while the addresses change places, so a packet
  // encrypted by the outbound SA can be opened by the inbound one.
  for (bool inbound : {false, true}) {
    ipsecKeyReq r{};
    r.flags = inbound ? uint32_t{IPSEC_KEY_INBOUND} : 0u;
    r.ipProto = 50;
    r.mode = IPSEC_MODE_TUNNEL;
    r.spi = 0x77;
    r.src = inbound ? b : a;
    r.dst = inbound ? a : b;
    r.cipher = 6;
    r.encKey = key;
    r.encKeyLen = 20;
    r.icvLen = 16;
    if (IPSEC_keyAddEx(&r) != 0) return false;
  }
  return true;
}

} // namespace

// The receive path decrypts in place and writes the inner packet to the TUN with its 4-byte
// header in front, for an IPv4 and an IPv6 outer packet; a tampered packet writes nothing.
TEST(ModecfgPermit, WritesTheInnerPacketFromWhereItWasDecrypted) {
  int sp[2];
  // A datagram pair stands in for the TUN device: one write arrives as one message, so the length
  // from recv is the length of one packet.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sp), 0);
  const int savedTun = g_tunsocket;
  g_tunsocket = sp[0];
  ipsecUpcalls none{};
  for (bool v6 : {false, true}) {
    IPSEC_init(&none);
    vsk_ipaddr a{}, b{};
    if (v6) {
      a.family = b.family = VSK_AF_INET6;
      inet_pton(AF_INET6, "2001:db8::1", a.addr.v6);
      inet_pton(AF_INET6, "2001:db8::2", b.addr.v6);
      // The selectors stay IPv4 although the outer addresses are IPv6, because the inner packet is
      // IPv4 in both passes.
      ASSERT_EQ(IPSEC_ParseScript("{ laddr 0.0.0.0 raddr 0.0.0.0 } ipsec { tladdr 2001:db8::1 traddr 2001:db8::2 "
                                  "encr_algs gcm }", nullptr), 0);
    } else {
      a.family = b.family = VSK_AF_INET;
      a.addr.v4 = 0xc0000201;
      b.addr.v4 = 0xc0000202;
      ASSERT_EQ(IPSEC_ParseScript("{ laddr 0.0.0.0 raddr 0.0.0.0 } ipsec { tladdr 192.0.2.1 traddr 192.0.2.2 "
                                  "encr_algs gcm }", nullptr), 0);
    }
    ASSERT_TRUE(installPair(a, b));
    const std::vector<uint8_t> inner = innerV4(300);
    // As the endpoint hands it over: IPv4 behind a 4-byte family header, IPv6 as it is.
    std::vector<uint8_t> buf(2048, 0);
    const uint32_t at = v6 ? 0 : 4;
    std::memcpy(buf.data() + at, inner.data(), inner.size());
    // Goes in as the plain length and comes back as the encrypted one, which is larger; the rest
    // of the 2048-byte buffer gives it room to grow.
    uint32_t len = static_cast<uint32_t>(inner.size());
    ASSERT_EQ(IPSEC_applyEx(buf.data() + at, static_cast<uint32_t>(buf.size() - at), &len, nullptr, nullptr), 0);
    const std::vector<uint8_t> wire(buf.begin(), buf.begin() + at + len);
    // The tampered copy goes first. It has the same sequence number as the good one, so the second
    // pass also shows that a packet failing its check does not make the genuine one look like a
    // replay.
    for (bool tamper : {true, false}) {
      // Decryption overwrites its input, so each pass works on its own copy.
      std::vector<uint8_t> pkt = wire;
      // The integrity value takes the last 16 bytes, so the byte 20 from the end is still in the
      // encrypted part.
      if (tamper) pkt[pkt.size() - 20] ^= 1;
      VpnConnection conn;
      if (v6) ipsec_permit_v6(&conn, pkt.data(), static_cast<int32_t>(pkt.size()));
      else ipsec_permit(&conn, pkt.data(), static_cast<int32_t>(pkt.size()));
      uint8_t got[2048];
      // Without MSG_DONTWAIT the tampered pass would hang, as nothing is ever written for it.
      const ssize_t n = recv(sp[1], got, sizeof got, MSG_DONTWAIT);
      if (tamper) {
        EXPECT_LT(n, 0) << v6;  // nothing reached the TUN
        EXPECT_EQ(conn.m_packets_received, 0u);
        continue;
      }
      ASSERT_EQ(n, static_cast<ssize_t>(inner.size())) << v6;  // IFF_NO_PI: the header is not written
      EXPECT_EQ(std::vector<uint8_t>(got, got + n), inner) << v6;
      EXPECT_EQ(conn.m_packets_received, 1u);
    }
  }
  IPSEC_shutdown();
  // The global gets its old descriptor back before the pair is closed, so it does not name a
  // closed socket.
  g_tunsocket = savedTun;
  close(sp[0]);
  close(sp[1]);
}
