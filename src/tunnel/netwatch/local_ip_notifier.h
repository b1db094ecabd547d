// Watches the system's IPv4/IPv6 address configuration (rtnetlink address groups) on a thread
// of its own and reports a change to the event loop. The thread only posts; the handler runs
// on the loop. Changes that arrive within the settle time are reported once, after it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/core/event_loop.h"

namespace kova::tunnel::netwatch {

// What "reachable" means: a route toward the gateway (IPv4, host order) that does not go
// through `excludeIf` (the tunnel's own device); with no gateway, a default route.
struct ReachTarget {
  uint32_t gateway = 0;
  std::string excludeIf;
};

class LocalIpNotifier {
public:
  using Target = ReachTarget;

  // groups: rtnetlink multicast groups (0: IPv4 and IPv6 addresses). requireReachable: report
  // only while the target is reachable (the address watch); the reachability watch reports all.
  LocalIpNotifier(platform::EventLoop &loop, std::function<void()> onChange,
                  std::chrono::milliseconds settle = std::chrono::seconds(6), uint32_t groups = 0,
                  bool requireReachable = true, Target target = {});
  ~LocalIpNotifier();
  LocalIpNotifier(const LocalIpNotifier &) = delete;
  LocalIpNotifier &operator=(const LocalIpNotifier &) = delete;

  // Opens the netlink socket in the calling thread's network namespace and starts the thread.
  // 0, or an errno value.
  int start();
  void stop();

  // True when the calling thread's namespace has a route to the target (see Target).
  static bool isReachable(const Target &target);
  // True when it has an IPv4 default route.
  static bool isReachable() { return isReachable(Target{}); }

private:
  void run();
  void noteChange();  // on the loop

  platform::EventLoop &loop_;
  std::function<void()> onChange_;
  std::chrono::milliseconds settle_;
  uint32_t groups_;
  bool requireReachable_;
  Target target_;
  int nl_ = -1;
  int wake_ = -1;
  std::thread thread_;
  // Shared with posted tasks, which may run after stop(): they check it first.
  std::shared_ptr<std::atomic<bool>> alive_;
  platform::TimerId pending_ = 0;
};

} // namespace kova::tunnel::netwatch
