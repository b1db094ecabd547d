/*
 * Turns rtnetlink messages into one delayed callback on the event loop. run() waits on its own
 * thread for the netlink socket or the wake eventfd and posts noteChange() to the loop, which arms
 * a single timer that ends in onChange_. Both sides share the alive_ flag of the current start();
 * stop() clears it, so a task still queued returns before it touches the object.
 */
#include "tunnel/netwatch/local_ip_notifier.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kova::tunnel::netwatch {

LocalIpNotifier::LocalIpNotifier(platform::EventLoop &loop, std::function<void()> onChange,
                                 std::chrono::milliseconds settle, uint32_t groups, bool requireReachable,
                                 Target target)
    : loop_(loop), onChange_(std::move(onChange)), settle_(settle),
      groups_(groups ? groups : (RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR)), requireReachable_(requireReachable),
      target_(std::move(target)) {}

LocalIpNotifier::~LocalIpNotifier() { stop(); }

int LocalIpNotifier::start() {
  stop();
  nl_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (nl_ < 0) return errno;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups_;
  if (::bind(nl_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    const int e = errno;
    ::close(nl_);
    nl_ = -1;
    return e;
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // Each start gets a new flag. Tasks left over from an earlier run hold the old one, which stop()
  // set to false, so they cannot act on this run.
  alive_ = std::make_shared<std::atomic<bool>>(true);
  thread_ = std::thread([this] { run(); });
  return 0;
}

void LocalIpNotifier::stop() {
  // The order matters: clear the flag, wake the thread, join it, and close the descriptors only
  // then, because run() uses both until it returns.
  if (alive_) alive_->store(false);
  if (thread_.joinable()) {
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) { /* the thread also wakes on its poll timeout */ }
    thread_.join();
  }
  if (pending_ != 0 && loop_.isLoopThread()) loop_.cancel(pending_);
  pending_ = 0;
  if (nl_ >= 0) ::close(nl_);
  if (wake_ >= 0) ::close(wake_);
  nl_ = wake_ = -1;
}

bool LocalIpNotifier::isReachable(const Target &target) {
  // The calling thread's namespace, main table. Destination and mask are printed as the words
  // the kernel holds (network byte order); the gateway is compared the same way.
  const uint32_t want = htonl(target.gateway);
  FILE *f = std::fopen("/proc/thread-self/net/route", "r");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  if (std::fgets(line, sizeof line, f) != nullptr) {  // header line
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
      char ifname[64];
      unsigned dest = 1, gw = 0, flags = 0, refcnt = 0, use = 0, metric = 0, mask = 1;
      if (std::sscanf(line, "%63s %x %x %x %u %u %u %x", ifname, &dest, &gw, &flags, &refcnt, &use, &metric, &mask) != 8)
        continue;
      if ((flags & 1) == 0)  // RTF_UP
        continue;
      if (target.gateway == 0)
        found = dest == 0 && mask == 0;
      else
        found = (want & mask) == (dest & mask) && target.excludeIf != ifname;
    }
  }
  std::fclose(f);
  return found;
}

void LocalIpNotifier::run() {
  alignas(nlmsghdr) uint8_t buf[8192];
  auto alive = alive_;
  while (alive->load()) {
    pollfd p[2] = {{nl_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, 1000) <= 0) continue;
    if (p[1].revents & POLLIN) break;
    ssize_t got = ::recv(nl_, buf, sizeof buf, 0);
    int n = static_cast<int>(got);
    if (got <= 0) {
      if (got < 0 && errno == ENOBUFS) {  // lost messages: something changed
        if (!requireReachable_ || isReachable(target_)) loop_.post([this, alive] { if (alive->load()) noteChange(); });
      }
      continue;
    }
    bool changed = false;
    for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
      switch (h->nlmsg_type) {
        case RTM_NEWADDR: case RTM_DELADDR: case RTM_NEWROUTE: case RTM_DELROUTE: case RTM_NEWLINK: case RTM_DELLINK:
          changed = true;
          break;
        default:
          break;
      }
    }
    if (changed && (!requireReachable_ || isReachable(target_))) loop_.post([this, alive] { if (alive->load()) noteChange(); });
  }
}

void LocalIpNotifier::noteChange() {
  // Later changes do not extend the wait: with a settle time of 6 s, changes at 0 s and 4 s give
  // one report at 6 s.
  if (pending_ != 0) return;  // a report is already on its way
  auto alive = alive_;
  pending_ = loop_.postAfter(settle_, [this, alive] {
    if (!alive->load()) return;
    pending_ = 0;
    if (onChange_) onChange_();
  });
}

} // namespace kova::tunnel::netwatch
