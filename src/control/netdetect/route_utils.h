// The route-conflict monitor. While a tunnel is up, other software may add or delete IPv4 routes
// so that traffic meant for the tunnel leaves another way, or the tunnel's own routes vanish.
// start_monitor_routing_table() takes a snapshot of the main IPv4 routing table (libnl-route-3),
// then listens to rtnetlink's route groups and judges every added or deleted IPv4 route against
// the snapshot; it returns at the first conflict (1), when stopped or when the VPN goes down by
// the user's hand (0), or when it cannot start (-1). It blocks the calling (worker) thread.
//
// stop_monitor_routing_table() may be called from any thread: it sets the stop flag and wakes the
// monitor through an eventfd. Only the monitor's own thread reads and closes its netlink socket,
// so a stop never races a read. A stop is kept from the moment a run begins: once
// start_monitor_routing_table() is entered, or earlier, once reserve_monitor_routing_table()
// announced the run on the thread that hands the start to a worker; the run then returns 0 at
// once, or wakes from its wait, without judging anything more. A stop while nothing runs or is
// reserved belongs to the run before and is dropped by the next start.
// One monitor runs at a time per object; the application holds one object and the state reader
// (borrowed) must outlive it. Tunnel interfaces are ours, named "kova<N>".
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "control/netdetect/app_state_reader.h"

namespace kova::control {

struct RouteEntry {
  char interfaceName[32] = {};  // at most 31 characters
  uint32_t destination = 0;     // host byte order
  uint32_t gateway = 0;         // host byte order
  int32_t flags = 0;
  uint32_t netmask = 0xffffffffu;  // host byte order; all ones when the route has none
};

inline constexpr int kMaxRoutingTableEntries = 200;
// Our TUN devices ("kova%d"): four characters, compared as the platform compared its own.
inline constexpr char kTunnelInterfacePrefix[] = "kova";
enum RouteChangeType : int { kRouteAdded = 1, kRouteDeleted = 2 };

// The judgement of one change against a snapshot (pure; the monitor logs around it).
bool isRouteInTable(const std::vector<RouteEntry> &table, const RouteEntry &route);
bool is_conflicting_new_route(const std::vector<RouteEntry> &table, const RouteEntry &route);
bool is_conflicting_deleted_route(const RouteEntry &route);
// True when the change conflicts with the tunnel.
bool verifyRoute(int type, bool splitTunnel, const RouteEntry &route, const std::vector<RouteEntry> &table);
void print_route(const RouteEntry &route);

class RouteUtils {
public:
  explicit RouteUtils(const AppStateReader &state);
  ~RouteUtils();
  RouteUtils(const RouteUtils &) = delete;
  RouteUtils &operator=(const RouteUtils &) = delete;

  int start_monitor_routing_table(bool splitTunnel);
  void stop_monitor_routing_table();
  // Announces the next start before its worker thread exists, so that a stop issued between
  // the two is not lost. Does nothing while a monitor runs or is already announced.
  void reserve_monitor_routing_table();

  // ".enforce_route_monitoring.txt" in the user's application-support folder.
  static bool isFileExistsInAppDirectory();
  // "RTM_CONFIG" of the shared defaults is the text "true".
  static bool isConfigExistsInUserDefaults();

  // The snapshot (for logs and tests): 0, or -1 when the table cannot be read or is too large.
  int loadRoutingTable();
  void displayRoutingTable() const;
  std::vector<RouteEntry> routingTable() const;

  // Called on the monitor's thread once it listens (tests wait for it).
  std::function<void()> onMonitoring;

private:
  int monitor(bool splitTunnel, int socket);

  const AppStateReader &state_;
  mutable std::mutex mutex_;  // guards table_, stopMonitoring_, wake_, running_, reserved_
  std::vector<RouteEntry> table_;
  bool stopMonitoring_ = false;
  bool running_ = false;   // from the entry of start_monitor_routing_table() to its return
  bool reserved_ = false;  // announced, its start not yet entered
  int wake_ = -1;  // eventfd of the running monitor; closed by the monitor
};

} // namespace kova::control
