// The engine's packet builders: IPv4 and UDP headers, checksums, server instances. The UDP
// endpoint and the ESP path run in a private network namespace: see datapath_lab_test.cpp.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "ipsec/test_util.h"
#include "tunnel/datapath/datapath.h"

using kova::test::v4;

TEST(PacketBuildTest, ChecksumAndHeaders) {
  uint8_t h[20];
  init_ipv4_header(h, 1, 8, v4("10.0.0.2"), v4("10.0.0.1"));
  EXPECT_EQ(h[8], 8);
  EXPECT_EQ((h[2] << 8) | h[3], 28);
  // Any standard verifier: the one's-complement sum over the header is all ones.
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (h[i] << 8) | h[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu);
  // An odd length adds its last byte as a zero-padded word.
  const uint8_t odd[3] = {0x12, 0x34, 0x56}, even[4] = {0x12, 0x34, 0x56, 0x00};
  EXPECT_EQ(checksum(odd, 3), checksum(even, 4));
  uint8_t u[8];
  init_udp_header(u, htons(4500), htons(500), 100);
  EXPECT_EQ(std::vector<uint8_t>(u, u + 8), (std::vector<uint8_t>{0x11, 0x94, 0x01, 0xf4, 0, 108, 0, 0}));
  vsk_ipaddr six{};
  six.family = VSK_AF_INET6;
  EXPECT_EQ(getServerInstanceFromVskAddress(six), 30u);
  EXPECT_EQ(getServerInstanceFromVskAddress(v4("10.1.2.3")), 0x0a010203u);
}

TEST(SslProxySettingsTest, PicksTheHttpsEntryThenTheHttpOne) {
  using kova::tunnel::ConfigDict;
  struct Case {
    ConfigDict proxies;
    const char *host;  // nullptr: no proxy
    uint16_t port;
    bool tls = false;
  };
  const Case cases[] = {
      {{{"HTTPSEnable", 1}, {"HTTPSProxy", "px.example"}, {"HTTPSPort", 3128}}, "px.example", 3128},
      {{{"HTTPSProxy", "px.example"}}, "px.example", 443},
      {{{"HTTPSEnable", 1}, {"HTTPSServer", "srv.example"}, {"HTTPSPort", "8443"}}, "srv.example", 8443},
      {{{"HTTPSEnable", 0}, {"HTTPSProxy", "off.example"}, {"HTTPEnable", 1}, {"HTTPProxy", "web.example"}},
       "web.example", 80},
      {{{"HTTPEnable", true}, {"HTTPProxy", "web.example"}, {"HTTPPort", 8080}}, "web.example", 8080},
      {{{"HTTPSEnable", 1}, {"HTTPSProxy", "px.example"}, {"HTTPSPort", 70000}}, nullptr, 0},
      {{{"HTTPSEnable", 1}, {"HTTPSPort", 3128}}, nullptr, 0},
      {{{"ProxyAutoConfigEnable", 1}, {"ProxyAutoConfigURLString", "http://pac.example/p.pac"}}, nullptr, 0},
      {{}, nullptr, 0},
      // The proxy's own scheme: TLS and its default port, plain, and one the stream cannot speak.
      {{{"HTTPSEnable", 1}, {"HTTPSServer", "tls.example"}, {"HTTPSProxyScheme", "https"}}, "tls.example", 443, true},
      {{{"HTTPEnable", 1}, {"HTTPServer", "tls.example"}, {"HTTPProxyScheme", "https"}, {"HTTPPort", 8443}},
       "tls.example", 8443, true},
      {{{"HTTPSEnable", 1}, {"HTTPSServer", "web.example"}, {"HTTPSProxyScheme", "http"}}, "web.example", 80},
      {{{"HTTPSEnable", 1}, {"HTTPSServer", "s.example"}, {"HTTPSProxyScheme", "socks"}, {"HTTPEnable", 1},
        {"HTTPServer", "web.example"}, {"HTTPPort", 3128}},
       "web.example", 3128},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(kova::tunnel::describeConfig(c.proxies));
    const auto p = sslProxyFromSettings(c.proxies);
    ASSERT_EQ(p.has_value(), c.host != nullptr);
    if (!p) continue;
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->tls, c.tls);
  }
}
