// Network namespaces for lab tests, made and joined from inside the test process.
// Names carry the process id and a counter, so parallel test processes never meet.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kova::test {

inline int sh(const std::string &cmd) {
  const int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// True when this process may create namespaces (root, iproute2).
inline bool canUseNetns() {
  if (geteuid() != 0) return false;
  const std::string probe = "kvp" + std::to_string(getpid());
  if (sh("ip netns add " + probe) != 0) return false;
  sh("ip netns del " + probe);
  return true;
}

class Netns {
public:
  explicit Netns(const std::string &tag) {
    static std::atomic<int> n{0};
    name_ = "kv" + tag.substr(0, 3) + std::to_string(getpid()) + "x" + std::to_string(n++);
    ok_ = sh("ip netns add " + name_) == 0 && sh("ip -n " + name_ + " link set lo up") == 0;
  }
  ~Netns() {
    sh("ip netns pids " + name_ + " | xargs -r kill -9");
    sh("ip netns del " + name_);
  }
  Netns(const Netns &) = delete;
  Netns &operator=(const Netns &) = delete;

  bool ok() const { return ok_; }
  const std::string &name() const { return name_; }
  int exec(const std::string &cmd) const { return sh("ip netns exec " + name_ + " " + cmd); }
  // Moves the calling thread into the namespace (network only).
  bool enter() const {
    const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }

private:
  std::string name_;
  bool ok_ = false;
};

// A veth pair between two namespaces with addresses (CIDR text), both ends up.
inline bool vethPair(const Netns &a, const std::string &ifA, const std::string &addrA, const Netns &b,
                     const std::string &ifB, const std::string &addrB) {
  static std::atomic<int> n{0};
  const std::string tmp = "kvt" + std::to_string(getpid() % 100000) + "_" + std::to_string(n++);
  return sh("ip link add " + tmp + "a type veth peer name " + tmp + "b") == 0 &&
         sh("ip link set " + tmp + "a netns " + a.name() + " name " + ifA) == 0 &&
         sh("ip link set " + tmp + "b netns " + b.name() + " name " + ifB) == 0 &&
         sh("ip -n " + a.name() + " addr add " + addrA + " dev " + ifA) == 0 &&
         sh("ip -n " + b.name() + " addr add " + addrB + " dev " + ifB) == 0 &&
         sh("ip -n " + a.name() + " link set " + ifA + " up") == 0 &&
         sh("ip -n " + b.name() + " link set " + ifB + " up") == 0;
}

} // namespace kova::test
