/*
 * Paces sends with a virtual clock and sizes socket buffers by link speed. Each reserve() call
 * adds its bytes to the current slot, closeSlot() turns a finished slot into the fading peak, and
 * the pace taken from that peak sets how far due_ moves. The wait is only returned, never slept
 * here. Separately, linkRateOf() gives 0 on every failure, which socketBufferBytes() takes as an
 * unknown rate.
 */
#include "tunnel/datapath/send_pacer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace kova::tunnel::datapath {

void SendPacer::closeSlot(int64_t nowNs) {
  const int64_t span = nowNs - slotStart_;
  const double rate = static_cast<double>(slotBytes_) * 1e9 / static_cast<double>(span);
  // After an idle spell the span covers the whole gap, so the old peak fades by all of it: 0.93 of
  // it is left after 10 ms, half after 100 ms.
  peak_ = std::max(rate, peak_ * std::exp2(-static_cast<double>(span) / static_cast<double>(kFadeHalfLifeNs)));
  slotStart_ = nowNs;
  slotBytes_ = 0;
}

uint64_t SendPacer::paceBitsPerSecond() const {
  return std::max<uint64_t>(kFloorBitsPerSecond, static_cast<uint64_t>(peak_ * 8 * kGain));
}

int64_t SendPacer::reserve(size_t bytes, int64_t nowNs) {
  if (slotStart_ < 0) slotStart_ = nowNs;
  // Closing comes before the new bytes are counted, so they fall in the next slot, and span is at
  // least kSlotNs, never zero.
  if (nowNs - slotStart_ >= kSlotNs) closeSlot(nowNs);
  const double bytesPerNs = static_cast<double>(paceBitsPerSecond()) / 8e9;
  // At the 100 Mbit/s floor 64 KB lasts 5.24 ms; above about 524 Mbit/s the 1 ms minimum takes
  // over.
  const int64_t burstNs = std::max(kLeastBurstNs, static_cast<int64_t>(static_cast<double>(kBurstBytes) / bytesPerNs));
  // due_ runs ahead of the clock by what was sent faster than the pace; up to burstNs of it
  // leaves at once.
  due_ = std::max(due_, nowNs) + static_cast<int64_t>(static_cast<double>(bytes) / bytesPerNs);
  // The cap shortens this wait only: due_ keeps the full debt for later calls.
  const int64_t wait = std::clamp<int64_t>(due_ - nowNs - burstNs, 0, kMostWaitNs);
  slotBytes_ += bytes;
  return wait;
}

int socketBufferBytes(uint64_t linkBitsPerSecond) {
  if (linkBitsPerSecond == 0) return kUnknownRateBufferBytes;
  // 1 Gbit/s gives 1,000,000 bytes, raised to the 1 MiB minimum.
  const uint64_t bytes = linkBitsPerSecond / 8 * kBufferTimeMs / 1000;
  return static_cast<int>(std::clamp<uint64_t>(bytes, kLeastBufferBytes, kMostBufferBytes));
}

uint64_t linkRateOf(int udpFd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(udpFd, reinterpret_cast<sockaddr *>(&local), &len) != 0) return 0;
  // A socket bound to any address has no interface of its own.
  if (local.ss_family == AF_INET && reinterpret_cast<const sockaddr_in *>(&local)->sin_addr.s_addr == INADDR_ANY) return 0;
  if (local.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 *>(&local)->sin6_addr)) return 0;
  ifaddrs *all = nullptr;
  if (getifaddrs(&all) != 0) return 0;
  std::string name;
  for (const ifaddrs *a = all; a != nullptr && name.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != local.ss_family) continue;
    if (local.ss_family == AF_INET) {
      const auto *x = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
      const auto *y = reinterpret_cast<const sockaddr_in *>(&local);
      if (x->sin_addr.s_addr == y->sin_addr.s_addr) name = a->ifa_name;
    } else if (local.ss_family == AF_INET6) {
      const auto *x = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr);
      const auto *y = reinterpret_cast<const sockaddr_in6 *>(&local);
      if (std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0) name = a->ifa_name;
    }
  }
  freeifaddrs(all);
  // A name that fills ifr_name would leave no room for its terminating zero.
  if (name.empty() || name.size() >= IFNAMSIZ) return 0;
  // The driver's own answer (sysfs would show the namespace its mount was made in).
  ethtool_cmd cmd{};
  cmd.cmd = ETHTOOL_GSET;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  ifr.ifr_data = reinterpret_cast<char *>(&cmd);
  if (ioctl(udpFd, SIOCETHTOOL, &ifr) != 0) return 0;
  const uint32_t mbits = ethtool_cmd_speed(&cmd);
  if (mbits == 0 || mbits == static_cast<uint32_t>(SPEED_UNKNOWN)) return 0;
  return uint64_t{mbits} * 1'000'000;
}

} // namespace kova::tunnel::datapath
