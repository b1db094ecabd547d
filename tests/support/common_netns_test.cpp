// Interface addresses on a real interface: a veth pair in a private network namespace.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <utility>
#include <string>

#include "support/common/qv_common_utils.h"

namespace {

constexpr int kSkip = 77;

// Runs `body` in a child inside a new network namespace; its output comes back as text.
std::pair<int, std::string> inNamespace(const std::function<std::string()> &body) {
  int fds[2];
  if (::pipe(fds) != 0) return {kSkip, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kSkip);
    std::string out = body();
    if (out == "skip") ::_exit(kSkip);
    ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 1, out};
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
  if (rc == kSkip) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_EQ(rc, 0);
  // IPv4 and the global IPv6 address; the link-local one is left out; down gives nothing.
  EXPECT_EQ(out, "192.0.2.5,2001:db8::5||");
}

} // namespace
