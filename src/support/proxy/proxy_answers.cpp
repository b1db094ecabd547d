/*
 * Answers which proxies serve a URL within a time limit, and remembers the answers for as long as
 * the network stays the same. ProxyAnswers::lookup first compares the network's identity with the
 * remembered one, then uses a kept answer or starts one detached thread per URL and waits for it.
 * The shared State carries the answers between callers and threads.
 */
#include "support/proxy/proxy_answers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

namespace kova::proxy {

// Describes the network as text, to be compared only for equality: the addresses of interfaces
// that are up, loopback aside, and the IPv4 default routes.
std::string currentNetworkId() {
  std::vector<std::string> parts;
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const int family = a->ifa_addr->sa_family;
      if (family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
      else if (family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr)->sin6_addr, text, sizeof text);
      else
        continue;
      parts.push_back(std::string(a->ifa_name) + "=" + text);
    }
    ::freeifaddrs(list);
  }
  // Default routes: "Iface Destination Gateway ..." with the destination 00000000.
  std::ifstream routes("/proc/net/route");
  std::string line;
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway;
    if (fields >> iface >> destination >> gateway && destination == "00000000")
      parts.push_back("default " + iface + " via " + gateway);
  }
  // Sorting makes the text independent of the order in which the system lists interfaces.
  std::sort(parts.begin(), parts.end());
  std::string id;
  for (const std::string &p : parts) id += p + ";";
  return id;
}

// Each lookup thread holds a share of this, so it outlives the ProxyAnswers object if need be. The
// mutex guards networkId, kept and asking; the two functions are set once in the constructor and
// read without it.
struct ProxyAnswers::State {
  Lookup lookup;
  NetworkId network;
  std::mutex mutex;
  std::condition_variable answered;
  struct Kept {
    std::vector<ProxyServer> proxies;
    bool timedOut = false;
  };
  std::string networkId; // the network the kept answers belong to
  std::map<std::string, Kept> kept;
  std::set<std::string> asking; // a lookup is out for these on this network
};

ProxyAnswers::ProxyAnswers(Lookup lookup, NetworkId network) : state_(std::make_shared<State>()) {
  state_->lookup = lookup ? std::move(lookup) : Lookup(&proxiesForUrl);
  state_->network = network ? std::move(network) : NetworkId(&currentNetworkId);
}

ProxyAnswers::Answer ProxyAnswers::lookup(const std::string &url, std::chrono::milliseconds bound) {
  // Called before locking, so reading the system's state does not hold up other callers.
  const std::string id = state_->network();
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (id != state_->networkId) {
    state_->networkId = id;
    state_->kept.clear();
    state_->asking.clear(); // answers still out belong to the old network and are dropped
  }
  if (const auto it = state_->kept.find(url); it != state_->kept.end())
    return Answer{it->second.proxies, true, it->second.timedOut};
  // Only the first caller for a URL starts a thread; others that arrive meanwhile wait for the
  // same answer.
  if (state_->asking.insert(url).second) {
    try {
      std::thread([state = state_, url, id] {
        // The slow part runs without the lock.
        std::vector<ProxyServer> proxies = state->lookup(url);
        std::lock_guard<std::mutex> late(state->mutex);
        // If the network changed and then changed back, the identity matches again, but asking was
        // cleared, so erase finds nothing and the old answer is dropped.
        if (state->networkId != id || state->asking.erase(url) == 0) return;
        state->kept[url] = State::Kept{std::move(proxies), false};
        state->answered.notify_all();
      }).detach();
    } catch (const std::system_error &) {
      // Without this, later calls would wait for a thread that does not exist.
      state_->asking.erase(url);
      return Answer{{}, false, true};
    }
  }
  // The lock is released while waiting, which lets the thread store its answer. With a bound of
  // 500 ms and a lookup of 2 s, callers get a direct connection until the answer arrives, and the
  // real proxies after that.
  const bool answered = state_->answered.wait_for(lock, bound, [&] {
    return state_->networkId != id || state_->kept.count(url) != 0;
  });
  if (answered && state_->networkId == id) {
    const State::Kept &k = state_->kept.at(url);
    return Answer{k.proxies, false, k.timedOut};
  }
  // Direct from now on, on this network; the lookup stays out and its answer replaces this.
  if (state_->networkId == id) state_->kept[url] = State::Kept{{}, true};
  return Answer{{}, false, true};
}

} // namespace kova::proxy
