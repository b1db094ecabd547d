// ReachabilityWatch: can this machine reach a gateway's outside address right now, and when does
// that change? The flags answer with a route lookup (a UDP socket connected toward the address:
// the kernel picks a route, no packet leaves) after a name lookup with a time limit; changes of
// links, addresses and IPv4 routes come from the rtnetlink watcher the provider uses too. Every
// callback runs on a worker thread of the given loop, once per change of the flags, and never
// after stop() (or the destructor) has returned. The loop is borrowed and must outlive the watch.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/event_loop.h"

namespace kova::tunnel::netwatch {
class LocalIpNotifier;
}

namespace kova::control {

// The reachability bits the detection rule reads (the values of the platform's flags).
enum ReachabilityFlags : uint32_t {
  kReachabilityFlagsTransientConnection = 1u << 0,
  kReachabilityFlagsReachable = 1u << 1,
  kReachabilityFlagsConnectionRequired = 1u << 2,
  kReachabilityFlagsConnectionOnTraffic = 1u << 3,
  kReachabilityFlagsInterventionRequired = 1u << 4,
  kReachabilityFlagsConnectionOnDemand = 1u << 5,
  kReachabilityFlagsIsLocalAddress = 1u << 16,
  kReachabilityFlagsIsDirect = 1u << 17,
};

// Reachable, and either no connection is required or one comes on demand or on traffic without
// the user's intervention.
bool isReachableWithFlags(uint32_t flags);

class ReachabilityWatch {
public:
  ReachabilityWatch(platform::EventLoop &loop, std::string host, std::function<void(uint32_t flags)> onChange);
  ~ReachabilityWatch();
  ReachabilityWatch(const ReachabilityWatch &) = delete;
  ReachabilityWatch &operator=(const ReachabilityWatch &) = delete;

  // Starts watching in the calling thread's network namespace; 0 or an errno value.
  int start();
  void stop();

  // The flags now; blocks for the name lookup (at most a few seconds). 0 when not reachable.
  uint32_t currentFlags() const;
  static uint32_t flagsForHost(const std::string &host);

  const std::string &host() const { return host_; }

private:
  struct Shared;
  // Judges a change on a worker; touches no member, so it may run while the watch goes away.
  static void changed(platform::EventLoop &loop, const std::shared_ptr<Shared> &shared, const std::string &host);

  platform::EventLoop &loop_;
  std::string host_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<tunnel::netwatch::LocalIpNotifier> notifier_;
};

} // namespace kova::control
