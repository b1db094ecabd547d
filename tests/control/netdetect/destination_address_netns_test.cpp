// The address a connection to a gateway reaches, on a real routing table: a private network
// namespace with one on-link network (eth0 192.0.2.2/24) and no default route.
#include <gtest/gtest.h>

#include <string>

#include "control/netdetect/netns_child.h"
#include "control/netdetect/network_utils.h"

using kova::control::NetworkUtils;
using kova::test::sh;

namespace {

TEST(DestinationAddressNetns, TheFarEndOrNothing) {
  struct Case {
    const char *host;
    const char *expected;  // "-" for none
  };
  // The local end toward each reachable host differs from the host itself, so an answer with
  // our own address shows up.
  const Case cases[] = {
      {"192.0.2.9", "192.0.2.9"},         // on-link: our end is 192.0.2.2
      {"127.0.0.2", "127.0.0.2"},         // loopback: our end is 127.0.0.1
      {"203.0.113.5", "-"},               // no route
      {"no-such-gateway.invalid", "-"},   // no such name
  };
  auto [rc, out] = kova::test::inNewNetworkNamespace([&cases] {
    if (!sh("ip link add eth0 type veth peer name eth0p && ip link set eth0p up && ip link set eth0 up && "
            "ip addr add 192.0.2.2/24 dev eth0"))
      return std::string("skip");
    std::string answers;
    for (const Case &c : cases) {
      const auto found = NetworkUtils::getIpAddressForDestinationWithHost(QString::fromLatin1(c.host));
      answers += (found ? found->toStdString() : std::string("-")) + ";";
    }
    return answers;
  });
  if (rc == kova::test::kNetnsSkip) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_EQ(rc, 0);
  std::string expected;
  for (const Case &c : cases) expected += std::string(c.expected) + ";";
  EXPECT_EQ(out, expected);
}

} // namespace
