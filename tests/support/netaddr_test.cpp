// The ends of a connection toward a gateway on loopback: UDP 4500 opens without a packet, so
// both ends are known at once; a closed TCP port is refused and a name is not looked up.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <unistd.h>

#include "support/netaddr/gateway_endpoint.h"

using namespace kova::support::netaddr;
using namespace std::chrono_literals;

TEST(GatewayEndpoint, BothEndsOfTheFirstConnectionThatOpens) {
  struct Case {
    const char *address;
    End end;
    const char *want;
  } cases[] = {{"127.0.0.1", End::kRemote, "127.0.0.1"}, {"127.0.0.1", End::kLocal, "127.0.0.1"},
               {"127.0.0.7", End::kRemote, "127.0.0.7"}, {"gateway.example", End::kRemote, ""},
               {"", End::kLocal, ""}};
  for (const Case &c : cases)
    EXPECT_EQ(gatewayEndpoint(c.address, c.end, 300ms), c.want) << c.address;
}

TEST(GatewayEndpoint, ConnectWithinReportsTheCause) {
  int err = -1;
  // No one listens on loopback port 1.
  EXPECT_EQ(connectWithin("127.0.0.1", 1, SOCK_STREAM, std::chrono::steady_clock::now() + 2s, &err), -1);
  EXPECT_EQ(err, ECONNREFUSED);
  EXPECT_EQ(connectWithin("not-an-address", 443, SOCK_STREAM, std::chrono::steady_clock::now() + 2s, &err), -1);
  EXPECT_EQ(err, EINVAL);
  const int fd = connectWithin("127.0.0.1", 4500, SOCK_DGRAM, std::chrono::steady_clock::now() + 2s, &err);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(endpointOf(fd, End::kRemote), "127.0.0.1");
  ::close(fd);
}
