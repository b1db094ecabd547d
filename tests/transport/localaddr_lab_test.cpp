// Local address selection, the TCP helpers' deadline and the device identifier, in a private
// network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "tunnel/localaddr/local_addr.h"

using namespace kova::tunnel::localaddr;
using namespace std::chrono_literals;

TEST(LocalAddrLab, ChoosesTheRoutedAddressAndKeepsItsDeadlines) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(system("ip link set lo up && ip link add kvla0 type veth peer name kvla1 && ip link set kvla1 up && "
                   "ip link set kvla0 up && ip addr add 198.51.100.2/24 dev kvla0 && "
                   "ip route add default via 198.51.100.1"),
            0);
  EXPECT_EQ(getIpAddressForDestination("198.51.100.9", kLocalAddress, 300ms), "198.51.100.2");
  EXPECT_EQ(getIpAddressForDestination("198.51.100.9", kDestinationAddress, 300ms), "198.51.100.9");
  // A name that does not resolve is tried as given; the local answer falls back to a listed interface.
  EXPECT_EQ(getIpAddressForDestination("no-such-gateway.invalid", kLocalAddress, 300ms), "198.51.100.2");
  EXPECT_EQ(getIpAddressForDestination("no-such-gateway.invalid", kDestinationAddress, 300ms), "");
  // Nobody answers on TCP 443: the deadline ends the wait with 60.
  int err = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(srcAddressHelperResolve("198.51.100.9", &err, 300ms), "");
  EXPECT_EQ(err, kErrDeadline);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // The device identifier comes from the interface that carries the local address.
  VpnConnection c;
  c.m_destination = "198.51.100.9";
  g_vpnconnection = &c;
  ASSERT_TRUE(get_hostaddr());
  EXPECT_EQ(c.m_local_addr.family, VSK_AF_INET);
  EXPECT_EQ(c.m_local_addr.addr.v4, 0xc6336402u);
  char name[16] = {};
  ASSERT_TRUE(getInterfaceNameForIP(name, sizeof name, c.m_local_addr));
  EXPECT_STREQ(name, "kvla0");
  uint8_t row[20] = {};
  set_udid_vendor_id_row(row, sizeof row);
  ASSERT_TRUE(initUDID());
  std::ifstream macFile("/sys/class/net/kvla0/address");
  std::string macText;
  macFile >> macText;
  char got[18];
  std::snprintf(got, sizeof got, "%02x:%02x:%02x:%02x:%02x:%02x", row[14], row[15], row[16], row[17], row[18], row[19]);
  if (!macText.empty()) {
    EXPECT_EQ(macText, got);
  }
  set_udid_vendor_id_row(nullptr, 0);
  g_vpnconnection = nullptr;
}
