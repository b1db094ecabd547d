// The system's proxy answers as the application takes them: each asked on a thread of its own,
// waited for at most a bound, and kept until the network changes. libproxy downloads and runs a
// PAC file inside its lookup with no time limit of its own (a server that accepts and never
// answers holds it for good), so a caller never waits longer than its bound: past it the answer
// is "direct" (kept like any other until the network changes, or until the late answer comes).
//
// Threads: any; lookup() blocks its caller up to the bound. A lookup that never ends keeps only
// its own thread (detached, holding the shared state). Plain C++.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/proxy/system_proxy.h"

namespace kova::proxy {

// What identifies the network this machine is on: its interfaces' addresses and its IPv4
// default gateways. A change of it makes every kept answer stale.
std::string currentNetworkId();

class ProxyAnswers {
public:
  using Lookup = std::function<std::vector<ProxyServer>(const std::string &url)>;
  using NetworkId = std::function<std::string()>;

  struct Answer {
    std::vector<ProxyServer> proxies;
    bool kept = false;     // from an earlier lookup on this network
    bool timedOut = false; // no answer within a bound: direct
  };

  // lookup unset: libproxy (proxiesForUrl); network unset: currentNetworkId.
  explicit ProxyAnswers(Lookup lookup = {}, NetworkId network = {});

  Answer lookup(const std::string &url, std::chrono::milliseconds bound);

private:
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace kova::proxy
