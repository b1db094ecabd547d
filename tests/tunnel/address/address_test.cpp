// Address conversions and comparisons, and the bridge's small answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "platform/core/shared_defaults.h"
#include "tunnel/address/qvip_address.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/test_env.h"

namespace {

// Never asks the resolver: text that is not a numeric address gives an all-zero result, not an
// error, so a mistyped literal in a test shows up only in later comparisons.
vsk_ipaddr parse(const char *text) {
  vsk_ipaddr a;
  GetVskAddrFromStringWithOutDNSRes(&a, text);
  return a;
}

TEST(TunnelAddress, TextConversions) {
  vsk_ipaddr a = parse("10.0.0.1");
  EXPECT_EQ(a.family, VSK_AF_INET);
  // IPv4 addresses are held as a number in host order, with the first octet on top.
  EXPECT_EQ(a.addr.v4, 0x0a000001u);
  EXPECT_EQ(parse("::1").family, VSK_AF_INET6);
  vsk_ipaddr none = parse("gateway.example");
  vsk_ipaddr zero{};
  // The whole structure is compared, and `parse` hands over an uninitialised one, so the
  // conversion must clear every byte itself.
  EXPECT_EQ(std::memcmp(&none, &zero, sizeof zero), 0);

  char buf[64] = "untouched";
  vsk_ipaddr odd{};
  odd.family = 7;
  // An unknown family gives null and must not touch the caller's buffer, hence the text put there
  // beforehand.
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
  // The fill makes any field that the conversion forgets to write stand out.
  std::memset(&ss, 0xee, sizeof ss);
  EXPECT_EQ(toSockaddr(a, 4500, ss), sizeof(sockaddr_in));
  // Looked at as raw bytes, so that the host's byte order cannot hide a missing swap: 4500 must be
  // 0x11, 0x94 at offset 2, and the address follows at offset 4.
  auto *sin = reinterpret_cast<const uint8_t *>(&ss);
  EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&ss)->sin_family, AF_INET);
  EXPECT_EQ(std::memcmp(sin + 2, "\x11\x94", 2), 0);
  EXPECT_EQ(std::memcmp(sin + 4, "\x0a\x00\x00\x01", 4), 0);
  EXPECT_TRUE(CompareVskWithSOCKADDR_STORAGE(&a, &ss));

  vsk_ipaddr v6 = parse("2001:db8::5");
  v6.scope = 3;
  // The returned length depends on the family, and `ss` still holds the IPv4 result from above
  // when it is written again.
  EXPECT_EQ(toSockaddr(v6, 500, ss), sizeof(sockaddr_in6));
  vsk_ipaddr back;
  GetVskAddrFromSOCKADDR(&back, reinterpret_cast<sockaddr *>(&ss));
  EXPECT_EQ(Compare_VSK_ADDR(&back, &v6), 0);
  EXPECT_EQ(back.scope, 3u);
  char buf[64] = {0};
  EXPECT_STREQ(Get_IPString_FromSocketAddr(reinterpret_cast<sockaddr *>(&ss), buf, sizeof buf), "2001:db8::5");
}

// The gateway's text is read once: numeric text without the resolver, a name through it.
TEST(TunnelAddress, NumericTextAndNamesGiveTheGatewaysAddress) {
  // `Either` is for a name that may give IPv4 or IPv6 depending on the host's setup; `None` means
  // the resolver must yield nothing.
  enum Resolved { None, V4, V6, Either, NotAsked };
  struct Case {
    const char *text;
    bool numeric;
    Resolved resolved;
  } cases[] = {{"10.0.0.1", true, V4},
               {"fe80::1", true, V6},
               {"::ffff:10.0.0.1", true, V6},
               {"10.0.0", false, V4}, // not numeric text; the resolver reads it as 10.0.0.0
               {"", false, None},
               {"localhost", false, Either},
               {"gw.example", false, NotAsked}}; // what a resolver answers depends on the host
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(numericAddress(c.text).has_value(), c.numeric);
    if (c.resolved == NotAsked) continue;
    const auto resolved = resolveAddress(c.text);
    // Stops the test on a mismatch, since the family check below reads through `resolved`.
    ASSERT_EQ(resolved.has_value(), c.resolved != None);
    if (c.resolved == V4 || c.resolved == V6) {
      EXPECT_EQ(resolved->family, c.resolved == V4 ? VSK_AF_INET : VSK_AF_INET6);
    }
  }
  // Both calls get numeric text, so the two ways of reading it must agree on the address.
  const vsk_ipaddr byName = *resolveAddress("10.0.0.1"), byText = *numericAddress("10.0.0.1");
  EXPECT_EQ(Compare_VSK_ADDR(&byName, &byText), 0);
}

// A sender's socket address read back: the port in host order, a v4-mapped IPv6 sender as the
// IPv4 address it carries, and the scope of a link-local one.
TEST(TunnelAddress, SocketAddressesReadBack) {
  sockaddr_storage ss;
  uint16_t port = 0;
  const vsk_ipaddr v4 = parse("192.0.2.7");
  toSockaddr(v4, 4500, ss);
  vsk_ipaddr back = fromSockaddr(ss, &port);
  EXPECT_EQ(Compare_VSK_ADDR(&back, &v4), 0);
  EXPECT_EQ(port, 4500);

  // Parsing keeps a mapped address as IPv6, as the table above shows; only reading it back from a
  // socket address turns it into IPv4.
  vsk_ipaddr mapped = parse("::ffff:192.0.2.7");
  toSockaddr(mapped, 500, ss);
  back = fromSockaddr(ss, &port);
  EXPECT_EQ(back.family, VSK_AF_INET);
  EXPECT_EQ(back.addr.v4, v4.addr.v4);
  EXPECT_EQ(port, 500);

  vsk_ipaddr link = parse("fe80::1");
  link.scope = 2;
  toSockaddr(link, 4500, ss);
  back = fromSockaddr(ss, &port);
  EXPECT_EQ(Compare_VSK_ADDR(&back, &link), 0);
  EXPECT_EQ(back.scope, 2u);

  sockaddr_storage unix_{};
  unix_.ss_family = AF_UNIX;
  // A value no earlier step produced, so a port that was overwritten, even with zero, would be
  // noticed.
  port = 7;
  back = fromSockaddr(unix_, &port);
  EXPECT_EQ(back.family, 0);
  EXPECT_EQ(port, 7) << "another family leaves the port alone";
}

TEST(TunnelAddress, Comparisons) {
  vsk_ipaddr a = parse("10.0.0.1"), b = parse("10.0.0.2"), v6 = parse("::1"), v6b = parse("::2");
  // Within one family the result is -1, 0 or 1. Across families it is 2 or -2, with IPv6 counted
  // as the greater, so callers cannot test for 1 and -1 alone.
  EXPECT_EQ(Compare_VSK_ADDR(&a, &b), -1);
  EXPECT_EQ(Compare_VSK_ADDR(&b, &a), 1);
  EXPECT_EQ(Compare_VSK_ADDR(&v6, &a), 2);
  EXPECT_EQ(Compare_VSK_ADDR(&a, &v6), -2);
  EXPECT_EQ(Compare_VSK_ADDR(&v6, &v6b), -1);
  // A null address sorts before a real one.
  EXPECT_EQ(qvCmpIpAddr6(nullptr, v6.addr.v6), -1);
  EXPECT_EQ(qvCmpIpAddr6(v6.addr.v6, nullptr), 1);
  EXPECT_EQ(qvCmpIpAddr6(v6.addr.v6, v6.addr.v6), 0);
  EXPECT_EQ(qvCmpIpAddr6(v6b.addr.v6, v6.addr.v6), 1);
  // The readers take a pointer to big-endian bytes, not a number: the first uses all four, the
  // second just the first two.
  const uint8_t be[] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(qv_VSK_NTOHL(be), 0x12345678u);
  EXPECT_EQ(qv_VSK_NTOHS(be), 0x1234);
  vsk_ipaddr list[] = {v6, a};
  EXPECT_EQ(CompareIpAgainstList(&b, list, 2), 1);
  EXPECT_EQ(CompareIpAgainstList(&b, list, 1), 0) << "the count bounds the scan";
  struct in_addr in4;
  // `in4` is in network order while `a` holds host order, so the comparison has to convert.
  inet_pton(AF_INET, "10.0.0.1", &in4);
  EXPECT_TRUE(CompareVskWithADDR4(&a, &in4));
  EXPECT_FALSE(CompareVskWithADDR4(&b, &in4));
}

TEST(TunnelBridge, SmallAnswers) {
  auto &bridge = PacketTunnelBridge::sharedInstance();
  test_env::Home home;
  auto defaults = kova::platform::SharedDefaults::open();
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(bridge.isTokenAuth());
  // The setting counts as on when the whole text reads as the number 1: a sign or leading zeros
  // are accepted, but "1a" is not.
  struct Case {
    const char *value;
    bool token;
  } cases[] = {{"1", true}, {"+1", true}, {"001", true}, {"2", false}, {"", false}, {"1a", false}, {"yes", false}};
  for (const auto &c : cases) {
    // The same bridge object is asked after every change, so it must read the setting anew and not
    // keep its first answer.
    defaults->setValue("doXAuthPrompt", std::string(c.value));
    EXPECT_EQ(bridge.isTokenAuth(), c.token) << c.value;
  }
  // Text in the wrong form gives an empty result, not the input handed back.
  EXPECT_FALSE(bridge.aesDecryptedString("not the protected form"));
}

} // namespace
