// Address conversions and comparisons, and the bridge's small answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "platform/core/shared_defaults.h"
#include "tunnel/address/qvip_address.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/test_env.h"

namespace {

vsk_ipaddr parse(const char *text) {
  vsk_ipaddr a;
  GetVskAddrFromStringWithOutDNSRes(&a, text);
  return a;
}

TEST(TunnelAddress, TextConversions) {
  vsk_ipaddr a = parse("10.0.0.1");
  EXPECT_EQ(a.family, VSK_AF_INET);
  EXPECT_EQ(a.addr.v4, 0x0a000001u);
  EXPECT_EQ(parse("::1").family, VSK_AF_INET6);
  vsk_ipaddr none = parse("gateway.example");
  vsk_ipaddr zero{};
  EXPECT_EQ(std::memcmp(&none, &zero, sizeof zero), 0);

  char buf[64] = "untouched";
  vsk_ipaddr odd{};
  odd.family = 7;
  EXPECT_EQ(GetIpAddrStringFromVsk(&odd, buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_STREQ(GetIpAddrStringFromVsk(&a, buf, sizeof buf), "10.0.0.1");
  vsk_ipaddr v6 = parse("fe80::1");
  EXPECT_STREQ(GetIpAddrStringFromVsk(&v6, buf, sizeof buf), "fe80::1");

  vsk_ipaddr resolved;
  GetVskAddrFromString(&resolved, "127.0.0.1");
  EXPECT_EQ(resolved.addr.v4, 0x7f000001u);
  EXPECT_TRUE(CompareVskWithString(&resolved, "127.0.0.1"));
  EXPECT_FALSE(CompareVskWithString(nullptr, "127.0.0.1"));
}

TEST(TunnelAddress, SocketAddressesKeepNetworkOrder) {
  vsk_ipaddr a = parse("10.0.0.1");
  struct sockaddr_storage ss;
  std::memset(&ss, 0xee, sizeof ss);
  EXPECT_EQ(CONVERT_VSK_ADDR_TO_SOCK_ADDR(&a, reinterpret_cast<sockaddr *>(&ss), 4500), 1);
  auto *sin = reinterpret_cast<const uint8_t *>(&ss);
  EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&ss)->sin_family, AF_INET);
  EXPECT_EQ(std::memcmp(sin + 2, "\x11\x94", 2), 0);
  EXPECT_EQ(std::memcmp(sin + 4, "\x0a\x00\x00\x01", 4), 0);
  EXPECT_TRUE(CompareVskWithSOCKADDR_STORAGE(&a, &ss));

  vsk_ipaddr v6 = parse("2001:db8::5");
  v6.scope = 3;
  CONVERT_VSK_ADDR_TO_SOCK_ADDR(&v6, reinterpret_cast<sockaddr *>(&ss), 500);
  vsk_ipaddr back;
  GetVskAddrFromSOCKADDR(&back, reinterpret_cast<sockaddr *>(&ss));
  EXPECT_EQ(Compare_VSK_ADDR(&back, &v6), 0);
  EXPECT_EQ(back.scope, 3u);
  char buf[64] = {0};
  EXPECT_STREQ(Get_IPString_FromSocketAddr(reinterpret_cast<sockaddr *>(&ss), buf, sizeof buf), "2001:db8::5");
}

TEST(TunnelAddress, Comparisons) {
  vsk_ipaddr a = parse("10.0.0.1"), b = parse("10.0.0.2"), v6 = parse("::1"), v6b = parse("::2");
  EXPECT_EQ(Compare_VSK_ADDR(&a, &b), -1);
  EXPECT_EQ(Compare_VSK_ADDR(&b, &a), 1);
  EXPECT_EQ(Compare_VSK_ADDR(&v6, &a), 2);
  EXPECT_EQ(Compare_VSK_ADDR(&a, &v6), -2);
  EXPECT_EQ(Compare_VSK_ADDR(&v6, &v6b), -1);
  EXPECT_EQ(qvCmpIpAddr6(nullptr, v6.addr.v6), -1);
  EXPECT_EQ(qvCmpIpAddr6(v6.addr.v6, nullptr), 1);
  EXPECT_EQ(qvCmpIpAddr6(v6.addr.v6, v6.addr.v6), 0);
  EXPECT_EQ(qvCmpIpAddr6(v6b.addr.v6, v6.addr.v6), 1);
  const uint8_t be[] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(qv_VSK_NTOHL(be), 0x12345678u);
  EXPECT_EQ(qv_VSK_NTOHS(be), 0x1234);
  vsk_ipaddr list[] = {v6, a};
  EXPECT_EQ(CompareIpAgainstList(&b, list, 2), 1);
  EXPECT_EQ(CompareIpAgainstList(&b, list, 1), 0) << "the count bounds the scan";
  struct in_addr in4;
  inet_pton(AF_INET, "10.0.0.1", &in4);
  EXPECT_TRUE(CompareVskWithADDR4(&a, &in4));
  EXPECT_FALSE(CompareVskWithADDR4(&b, &in4));
}

TEST(TunnelBridge, SmallAnswers) {
  auto &bridge = PacketTunnelBridge::sharedInstance();
  EXPECT_TRUE(bridge.validateIpAddress("10.0.0.1"));
  EXPECT_TRUE(bridge.validateIpAddress("fe80::1"));
  EXPECT_FALSE(bridge.validateIpAddress("gw.example"));
  EXPECT_FALSE(bridge.validateIpAddress("10.0.0"));

  test_env::Home home;
  auto defaults = kova::platform::SharedDefaults::open();
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(bridge.isTokenAuth());
  struct Case {
    const char *value;
    bool token;
  } cases[] = {{"1", true}, {"+1", true}, {"001", true}, {"2", false}, {"", false}, {"1a", false}, {"yes", false}};
  for (const auto &c : cases) {
    defaults->setValue("doXAuthPrompt", std::string(c.value));
    EXPECT_EQ(bridge.isTokenAuth(), c.token) << c.value;
  }
  EXPECT_FALSE(bridge.aesDecryptedString("not the protected form"));
}

} // namespace
