// Interface addresses on a real interface: a veth pair in a private network namespace.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <functional>
#include <utility>
#include <string>

#include "control/netdetect/netns_child.h"
#include "support/common/qv_common_utils.h"

namespace {

// Runs `body` in a child inside a new network namespace; its output comes back as text.
std::pair<int, std::string> inNamespace(const std::function<std::string()> &body) {
  return kova::test::inChild([] { return ::unshare(CLONE_NEWNET) == 0; }, body);
}

TEST(QVCommonUtilsNetns, AddressesOfAnInterface) {
  auto [rc, out] = inNamespace([] {
    if (std::system("ip link add kv0 type veth peer name kv1 >/dev/null 2>&1 && ip link set kv1 up && "
                    "ip link set kv0 up && ip addr add 192.0.2.5/24 dev kv0 && "
                    "ip -6 addr add 2001:db8::5/64 dev kv0 nodad") != 0) {
      return std::string("skip");
    }
    std::string up = QVCommonUtils::getIFAddresses("kv0").join(",").toStdString();
    std::string lo = QVCommonUtils::getIFAddresses("lo").join(",").toStdString();
    if (std::system("ip link set kv0 down") != 0) return std::string("skip");
    std::string down = QVCommonUtils::getIFAddresses("kv0").join(",").toStdString();
    return up + "|" + lo + "|" + down;
  });
  if (rc == kova::test::kNetnsSkip) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_EQ(rc, 0);
  // IPv4 and the global IPv6 address; the link-local one is left out; down gives nothing.
  EXPECT_EQ(out, "192.0.2.5,2001:db8::5||");
}

} // namespace
