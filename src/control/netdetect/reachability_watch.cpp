/*
 * Watches whether a host can be reached and reports its flags when they change. A kernel
 * notification on the event loop hands the judging to a worker, which resolves the host, asks for
 * a local route and compares the flags with the last ones under a mutex. Notifier and workers hold
 * the shared record, not the watch itself, so late tasks stay valid after its destruction.
 */
#include "control/netdetect/reachability_watch.h"

#include <linux/rtnetlink.h>

#include "control/netdetect/host_lookup.h"
#include "tunnel/netwatch/local_ip_notifier.h"

namespace kova::control {

// Reachable plus connection required counts only if the connection starts on demand or on traffic;
// adding the intervention flag makes it false again.
bool isReachableWithFlags(uint32_t flags) {
  if ((flags & kReachabilityFlagsReachable) == 0) return false;
  if ((flags & kReachabilityFlagsConnectionRequired) == 0) return true;
  const bool automatic = (flags & (kReachabilityFlagsConnectionOnDemand | kReachabilityFlagsConnectionOnTraffic)) != 0;
  return automatic && (flags & kReachabilityFlagsInterventionRequired) == 0;
}

// Shared with worker tasks, which may still run after the watch is gone: they check `alive`
// under the mutex, and stop() takes the mutex, so no callback starts after stop() returned.
struct ReachabilityWatch::Shared {
  std::mutex mutex;
  bool alive = true;
  bool reported = false;
  uint32_t lastFlags = 0;
  std::function<void(uint32_t)> onChange;
};

ReachabilityWatch::ReachabilityWatch(platform::EventLoop &loop, std::string host,
                                     std::function<void(uint32_t flags)> onChange)
    : loop_(loop), host_(std::move(host)), shared_(std::make_shared<Shared>()) {
  shared_->onChange = std::move(onChange);
}

ReachabilityWatch::~ReachabilityWatch() { stop(); }

int ReachabilityWatch::start() {
  notifier_.reset();
  auto &loop = loop_;
  // The callback copies the shared record and the host but refers to the loop, which must
  // therefore outlive the notifier and its callbacks.
  notifier_ = std::make_unique<tunnel::netwatch::LocalIpNotifier>(
      loop_, [&loop, shared = shared_, host = host_] { changed(loop, shared, host); }, std::chrono::milliseconds(300),
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE, /*requireReachable=*/false);
  return notifier_->start();
}

// Waits for a callback already running, since that holds the mutex. Nothing sets alive back to
// true, so a stopped watch reports no more changes.
void ReachabilityWatch::stop() {
  if (notifier_) notifier_->stop();
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->alive = false;
}

void ReachabilityWatch::changed(platform::EventLoop &loop, const std::shared_ptr<Shared> &shared,
                                const std::string &host) {  // on the loop: the lookup may block, so a worker judges
  loop.runOnWorker([shared, host] {
    // The lookup stays outside the mutex, so stop() does not have to wait for it.
    const uint32_t flags = flagsForHost(host);
    std::lock_guard<std::mutex> lock(shared->mutex);
    // The first result is reported even when it is 0, which equals the initial lastFlags; the
    // reported flag makes the difference.
    if (!shared->alive || (shared->reported && shared->lastFlags == flags)) return;
    shared->reported = true;
    shared->lastFlags = flags;
    // Runs with the mutex held, so the callback must not call stop() or currentFlags() on this
    // watch.
    if (shared->onChange) shared->onChange(flags);
  });
}

// Blocks for the lookup, and records the result as reported: a later notification with the same
// flags stays silent.
uint32_t ReachabilityWatch::currentFlags() const {
  const uint32_t flags = flagsForHost(host_);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->reported = true;
  shared_->lastFlags = flags;
  return flags;
}

uint32_t ReachabilityWatch::flagsForHost(const std::string &host) {
  const HostLookup found = lookupIPv4(host);
  if (!found.ok) return 0;
  const auto local = localAddressToward(found.address);
  if (!local) return 0;
  uint32_t flags = kReachabilityFlagsReachable;
  // A route whose local end equals the destination means that the host is this machine.
  if (local->s_addr == found.address.s_addr) flags |= kReachabilityFlagsIsLocalAddress;
  return flags;
}

} // namespace kova::control
