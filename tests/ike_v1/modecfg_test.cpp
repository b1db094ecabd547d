// The tunnel engine's side of Mode-Config and XAuth: the request, the gateway's answer with
// its length checks, the policy texts, and the credential callback's ask-or-answer rules.
#include <gtest/gtest.h>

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
Acquires g_acq;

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
    g_vpnconnection = conn_;
    static const ipsecUpcalls up{onAcquire, onExpire, onInform};
    ASSERT_GE(IPSEC_init(&up), 0);
    g_acq = Acquires{};
    PacketTunnelBridge::setTunnelSharedInstance(&g_prompts);
    g_prompts.asked = 0;
  }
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
  EXPECT_NE(all.find(std::string("Zarvo VPN Client Version = 1.0\0", 31)), std::string::npos);
  ikeReleaseCfg(buf);

  conn_->m_assigned_ip = v4(0x0A1E0005);
  ASSERT_EQ(ikeInitCfg(&buf, &len, &type, 2, 1, nullptr), 0);
  EXPECT_EQ(buf[2] << 8 | buf[3], 4);
  EXPECT_EQ(Bytes(buf + 4, buf + 8), (Bytes{10, 30, 0, 5}));
  ikeReleaseCfg(buf);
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
  EXPECT_EQ(g_acq.count, 1);
  EXPECT_EQ(g_acq.src.addr.v4, 0x0A1E0001u);
  EXPECT_EQ(g_acq.dst.addr.v4, 0xC0000201u);
}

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
  truncated[3] = 9;  // longer than what remains
  const Case cases[] = {{"five-byte address", five}, {"only DNS", none}, {"0.0.0.0", zero},
                        {"truncated", truncated}};
  for (const auto &c : cases) {
    conn_->m_assigned_ip = vsk_ipaddr{};
    EXPECT_EQ(ikeRespCfg(c.attrs.data(), static_cast<uint16_t>(c.attrs.size()), 1, 1, nullptr),
              ERR_IKE_NO_CALLBACK)
        << c.name;
    EXPECT_EQ(conn_->m_assigned_ip.addr.v4, 0u) << c.name;
  }
  EXPECT_EQ(ikeRespCfg(nullptr, 0, 1, 1, nullptr), ERR_IKE_NO_CALLBACK);
  EXPECT_EQ(g_acq.count, 0);  // no policy for 0.0.0.0, no child SA
}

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
  EXPECT_EQ(tos, 184);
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

TEST_F(ModeCfg, SettingsThatCannotBeAppliedEndTheConnection) {
  conn_->m_conn_data = new ConnectionData();
  conn_->m_assigned_ip = v4(0x0A1E0001);
  IkeGlueHost host{};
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
  set_ike_glue_host(IkeGlueHost{});
  delete conn_->m_conn_data;
  conn_->m_conn_data = nullptr;
}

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
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user, "alice");
  EXPECT_STREQ(pw, "alicepw");
  EXPECT_FALSE(conn_->m_xauth_password.has_value());
  // A second request (the gateway refused the password) goes to the user.
  EXPECT_EQ(xauth_cbh(&req, &user, &pw, nullptr, nullptr, nullptr, nullptr, "", cont), STATUS_IKE_PENDING);
  EXPECT_EQ(g_prompts.asked, 1);
  EXPECT_EQ(conn_->m_xauth_reply_ctx, &req);
  EXPECT_EQ(IKE_ikeSettings()->exchangeTimeout, 180u);
  IKE_ikeSettings()->exchangeTimeout = 20;
}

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
