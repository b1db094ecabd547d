// Applies a tunnel's IPv4 settings to its TUN device over rtnetlink (libnl-route-3): IPv6 off
// on the device (it carries IPv4 only), link up with the MTU, the address, a pinned host route to the gateway through the path it used
// before (so the tunnel never carries its own outer packets), and the included routes.
// Plain C++; everything it adds is removed again by clear(). The routes it added are also kept in
// a record file while they stand, so that the next start can remove those of a run that was
// killed: only those, never a route someone else made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova::netext {

struct RouteSpec {
  std::string destination;  // dotted quad
  int prefixLength = 0;
};

struct TunnelAddressPlan {
  std::string remoteAddress;  // the gateway (pinned outside the tunnel); may be empty
  int mtu = 0;                // 0: leave as is
  std::string address;        // inner address
  int prefixLength = 32;
  std::vector<RouteSpec> routes;  // a 0.0.0.0/0 entry becomes 0.0.0.0/1 and 128.0.0.0/1
};

// Dotted-quad mask to prefix length; -1 when the text is not a contiguous IPv4 mask.
int maskToPrefixLength(const std::string &mask);
// True for a numeric IPv4 address.
bool isIPv4Text(const std::string &text);

class TunNetworkConfigurator {
public:
  // `routeRecord`: the record file (in the user's own container); empty keeps none.
  explicit TunNetworkConfigurator(std::string ifname, std::string routeRecord = {});
  ~TunNetworkConfigurator();
  TunNetworkConfigurator(const TunNetworkConfigurator &) = delete;
  TunNetworkConfigurator &operator=(const TunNetworkConfigurator &) = delete;

  // Replaces what an earlier apply() set. Returns "" on success, else what failed.
  std::string apply(const TunnelAddressPlan &plan);
  // Removes the pinned gateway route, the routes and the address this object added.
  void clear();
  // At a start the manager asked for: removes the routes `routeRecord` names (an earlier
  // provider added them and could not remove them: it was killed), then the record; returns how
  // many were removed.
  static int removeLeftoverRoutes(const std::string &routeRecord);

  const std::string &ifname() const { return ifname_; }

private:
  struct Added;
  void saveRecord() const;
  std::string ifname_;
  std::string record_;
  std::vector<Added> *added_;
};

} // namespace kova::netext
