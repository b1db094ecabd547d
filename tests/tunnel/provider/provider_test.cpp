// The provider's message handling, final error path and settings builder, in-process.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstring>

#include "ike_double/ike_double.h"
#include "platform/core/poll_event_loop.h"
#include "platform/core/shared_defaults.h"
#include "platform/core/status_mailbox.h"
#include "tunnel/engine/vpn_connection.h"
#include "tunnel/provider/packet_tunnel_provider.h"
#include "tunnel/test_env.h"

namespace {

// Two fields keep three outcomes apart: not answered (called is false), answered without data, and
// answered with data.
struct Reply {
  bool called = false;
  std::optional<QByteArray> data;
};

// Each test gets its own home, loop and provider. The loop is declared before the provider, and
// TearDown destroys the provider explicitly, so the loop outlives it.
class TunnelProvider : public ::testing::Test {
protected:
  test_env::Home home;
  kova::platform::PollEventLoop loop;
  std::unique_ptr<PacketTunnelProvider> provider;

  void SetUp() override {
    ike_double::install();
    // The main loop is set before the provider is constructed, so the provider can find it from
    // its constructor onwards.
    kova::platform::setMainLoop(&loop);
    provider = std::make_unique<PacketTunnelProvider>();
    PacketTunnelBridge::setTunnelSharedInstance(provider.get());
  }
  void TearDown() override {
    provider.reset();
    // Clears the shared pointer so that the next test cannot reach the destroyed provider through
    // it.
    PacketTunnelBridge::setTunnelSharedInstance(nullptr);
  }

  // The reply is shared between the callback and the test because a request may be parked and
  // completed long after handleAppMessage has returned.
  std::shared_ptr<Reply> send(const QByteArray &text) {
    auto r = std::make_shared<Reply>();
    provider->handleAppMessage(text, [r](std::optional<QByteArray> d) {
      r->called = true;
      r->data = d;
    });
    return r;
  }
};

// A sign or leading zero is accepted, so "+8" and "08" both mean 8, while surrounding spaces are
// refused. The 20-digit case does not fit in 64 bits and must be refused, not wrapped or clamped
// to some other number.
TEST_F(TunnelProvider, StatusRequestsAreParsedStrictly) {
  struct Case {
    const char *text;
    int64_t type;  // 0: no answer
  } cases[] = {{"1", 1}, {"2", 2}, {"3", 3}, {"8", 8}, {"+8", 8}, {"08", 8},
               {"5", 0}, {"0", 0}, {"-1", 0}, {"9", 0}, {"abc", 0}, {"", 0},
               {" 8", 0}, {"8 ", 0}, {"99999999999999999999", 0}};
  for (const auto &c : cases) {
    auto r = send(c.text);
    if (c.type == 0) {
      EXPECT_FALSE(r->called) << c.text;
      continue;
    }
    ASSERT_TRUE(r->called && r->data) << c.text;
    ASSERT_EQ(r->data->size(), 1032) << c.text;
    int64_t first;
    // The answer starts with the request type as a 64-bit integer in host byte order. It is copied
    // out because the byte array promises no alignment for int64_t.
    std::memcpy(&first, r->data->constData(), 8);
    EXPECT_EQ(first, c.type) << c.text;
  }
}

TEST_F(TunnelProvider, JsonMessagesAreAnsweredAtOnceWithNoData) {
  // An array instead of an object, a missing password, and values that are numbers instead of
  // strings. Each is answered with no data, and none of them ends the tunnel.
  for (const char *text : {"[1,2]", "{\"xauthusername\":\"u\"}", "{\"xauthusername\":1,\"xauthpassword\":2}"}) {
    auto r = send(text);
    EXPECT_TRUE(r->called) << text;
    EXPECT_FALSE(r->data) << text;
  }
  EXPECT_FALSE(provider->ending());
  EXPECT_FALSE(PacketTunnelProvider::convertToDictionary("[1]"));
  EXPECT_EQ(PacketTunnelProvider::convertToDictionary("{\"a\":\"b\"}")->value("a").toString(), "b");
}

// Error requests stay unanswered until a disconnect status arrives, and then all those waiting are
// completed. This differs from xAuthCallback, where a newer request replaces the older one.
TEST_F(TunnelProvider, EveryParkedErrorRequestGetsTheDisconnectReason) {
  auto first = send("packetTunnelErrorCallback");
  auto second = send("packetTunnelErrorCallback");
  EXPECT_FALSE(first->called);
  // Goes through the engine's entry point, which reaches this provider because SetUp registered it
  // as the shared instance.
  setDisconnectStatus(-14969, nullptr);
  for (auto r : {first, second}) {
    ASSERT_TRUE(r->called && r->data);
    QJsonObject o = QJsonDocument::fromJson(*r->data).object();
    EXPECT_EQ(o["code"].toInt(), -14969);
    EXPECT_EQ(o["reason"].toString(), "kErrNegotiationError");  // the code's text, never empty
    EXPECT_TRUE(r->data->contains('\n')) << "pretty-printed";
  }
  EXPECT_TRUE(provider->ending());
  EXPECT_EQ(kova::platform::StatusMailbox::open()->peek(), "-14969");
  // Once ending, status requests get no answer, and a stop keeps the failure's code.
  EXPECT_FALSE(send("2")->called);
  bool stopped = false;
  // The completion must run before stopTunnel returns: it writes to a local variable that is
  // checked on the next line, and the loop is not run here.
  provider->stopTunnel(0, [&] { stopped = true; });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(kova::platform::StatusMailbox::open()->peek(), "-14969");
}

// Code -14982 is stored under lastErrorCode, and -14975 removes the stored value again.
TEST_F(TunnelProvider, LastErrorCodeFollowsXauthFailures) {
  auto defaults = kova::platform::SharedDefaults::open();
  provider->sendDisconnectStatusToUI(-14982, "");
  EXPECT_EQ(defaults->stringValue("lastErrorCode"), "-14982");
  // A second provider sends the next status, which shows that the stored code lives in the shared
  // defaults and not in one provider object.
  auto other = std::make_unique<PacketTunnelProvider>();
  PacketTunnelBridge::setTunnelSharedInstance(other.get());
  other->sendDisconnectStatusToUI(-14975, "");
  EXPECT_FALSE(defaults->value("lastErrorCode"));
}

TEST_F(TunnelProvider, XauthPromptGoesToTheNewestParkedRequest) {
  auto defaults = kova::platform::SharedDefaults::open();
  // Set beforehand so that the last check can show that delivering the prompt removes it.
  defaults->setValue("doXAuthPrompt", std::string("1"));
  auto a = send("xAuthCallback");
  auto b = send("xAuthCallback");
  EXPECT_TRUE(a->called) << "the replaced request is completed";
  EXPECT_FALSE(a->data);
  provider->askXAuthCredentailsToUI(std::string("Token code:"));
  ASSERT_TRUE(b->called && b->data);
  QJsonObject o = QJsonDocument::fromJson(*b->data).object();
  EXPECT_EQ(o["message"].toString(), "Token code:");
  EXPECT_EQ(o["XAuthBlockResponse"].toString(), "success");
  EXPECT_FALSE(defaults->value("doXAuthPrompt"));
}

// With no xAuthCallback request waiting, there is nobody to ask, so the prompt turns into a final
// error with code -14966.
TEST_F(TunnelProvider, XauthPromptWithoutParkedRequestEndsTheTunnel) {
  provider->askXAuthCredentailsToUI(std::nullopt);
  EXPECT_TRUE(provider->ending());
  EXPECT_EQ(kova::platform::StatusMailbox::open()->peek(), "-14966");
}

// The common base for the settings tests. It leaves split lists, netmask and DNS at their
// defaults, so each test sets just the parts it is about.
QVVPNConnectionModel model() {
  QVVPNConnectionModel m;
  m.m_gateway_addr = "192.0.2.1";
  m.m_assigned_ip = "10.30.0.5";
  m.m_mtu = 1300;
  m.m_internalAddress = "10.20.0.1";
  return m;
}

TEST_F(TunnelProvider, SettingsForSplitTunnels) {
  QVVPNConnectionModel m = model();
  m.m_nTunnels = 3;
  m.m_splitAddress = {"10.1.0.0", "intranet.example", "10.2.0.0"};
  m.m_splitMask = {"255.255.0.0", "255.255.0.0", "255.0.255.0"};
  auto s = PacketTunnelProvider::buildSettings(m);
  EXPECT_EQ(s.tunnelRemoteAddress, "192.0.2.1");
  EXPECT_EQ(s.mtu, 1300);
  ASSERT_TRUE(s.ipv4Settings);
  EXPECT_EQ(s.ipv4Settings->subnetMasks, QStringList{"255.255.255.255"});
  const auto &r = s.ipv4Settings->includedRoutes;
  ASSERT_EQ(r.size(), 2u) << "host name and bad mask skipped";
  EXPECT_EQ(r[0].destinationAddress, "10.1.0.0");
  EXPECT_EQ(r[0].gatewayAddress, "10.30.0.5");
  EXPECT_EQ(r[1].destinationAddress, "10.20.0.1");
  EXPECT_EQ(r[1].destinationSubnetMask, "255.255.255.255");
  EXPECT_FALSE(s.dnsSettings);

  // m_nTunnels still says 3 while the lists are empty. The builder must go by the list sizes, and
  // the one route left is the host route to the internal address.
  m.m_splitAddress.clear();
  m.m_splitMask.clear();
  EXPECT_EQ(PacketTunnelProvider::buildSettings(m).ipv4Settings->includedRoutes.size(), 1u);
}

// Without split tunnels the default route stands alone: the internal address adds no host route,
// since the default route already covers it.
TEST_F(TunnelProvider, SettingsForFullTunnelsNetmasksAndDns) {
  QVVPNConnectionModel m = model();
  m.m_netmask = "255.255.255.0";
  m.m_dns_cnt = 1;
  m.m_assigned_dns_0 = "10.0.0.53";
  m.m_domain_name = "corp.example,lab.example";
  auto s = PacketTunnelProvider::buildSettings(m);
  ASSERT_EQ(s.ipv4Settings->includedRoutes.size(), 1u);
  EXPECT_TRUE(s.ipv4Settings->includedRoutes[0].isDefault());
  EXPECT_EQ(s.ipv4Settings->subnetMasks, QStringList{"255.255.255.0"});
  ASSERT_TRUE(s.dnsSettings);
  EXPECT_EQ(s.dnsSettings->servers, QStringList{"10.0.0.53"});
  // The comma-separated suffix is split in order. The whole list serves for searching and
  // matching, and its first entry becomes the domain name.
  EXPECT_EQ(s.dnsSettings->searchDomains, (QStringList{"corp.example", "lab.example"}));
  EXPECT_EQ(s.dnsSettings->matchDomains, s.dnsSettings->searchDomains);
  EXPECT_EQ(s.dnsSettings->domainName, "corp.example");

  m.m_netmask = "255.0.255.0";  // not a mask: never handed to the system
  m.m_domain_name = "";
  s = PacketTunnelProvider::buildSettings(m);
  EXPECT_EQ(s.ipv4Settings->subnetMasks, QStringList{"255.255.255.255"});
  // An empty suffix gives a list holding one empty string, not an empty list.
  EXPECT_EQ(s.dnsSettings->searchDomains, QStringList{""});
}

TEST(TunnelAdapterUtilities, NetworkAddress) {
  using KovaAdapterUtilities::calculateIPv4NetworkAddress;
  EXPECT_EQ(calculateIPv4NetworkAddress("192.168.1.77", "255.255.255.0"), "192.168.1.0");
  EXPECT_EQ(calculateIPv4NetworkAddress("1.2.3", "255.255.255.0"), "0.0.0.0");
  EXPECT_EQ(calculateIPv4NetworkAddress("10.1.2.3", "255.255.255.0.0"), "0.0.0.0");
  // This address is from a range reserved for documentation, so no local interface is expected to
  // carry it and both halves of the result stay empty.
  auto none = KovaAdapterUtilities::fetchNetworkAddressInfo("203.0.113.254");
  EXPECT_FALSE(none.first);
  EXPECT_FALSE(none.second);
}

TEST(TunnelProviderConfig, QtValuesKeepTheirKinds) {
  // The explicit length 2 makes the value exactly two raw bytes. It must arrive as bytes and not
  // as text.
  QVariantMap m{{"s", "text"}, {"n", 42}, {"b", true}, {"d", QByteArray("\x01\x02", 2)},
                {"p", QVariantMap{{"HTTPSProxy", "proxy.example"}}}};
  auto d = ProviderUtils::toConfigDict(m);
  EXPECT_EQ(*d["s"].text(), "text");
  EXPECT_EQ(kova::tunnel::configNumber(d, "n"), 42);
  // A boolean can also be read as a number, with true giving 1.
  EXPECT_EQ(kova::tunnel::configNumber(d, "b"), 1);
  EXPECT_EQ(*d["d"].bytes(), (kova::tunnel::ConfigBytes{1, 2}));
  ASSERT_TRUE(d["p"].dict());
  EXPECT_EQ(*d["p"].dict()->at("HTTPSProxy").text(), "proxy.example");
}

} // namespace

int main(int argc, char **argv) {
  // Created before the tests and alive until they have finished, because Qt expects one
  // application object per process.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
