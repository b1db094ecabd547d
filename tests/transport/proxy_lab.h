// The lab of the TCP 443 proxy tests: a client, a proxy host and the test gateway in three
// namespaces, the client's only way to the gateway through the proxy host
// (client 192.0.2.2 -- 192.0.2.1 proxy 198.51.100.1 -- 198.51.100.2 gateway); tinyproxy on the
// proxy host, the gateway's TLS echo on TCP 443, and the small tools around them. Root only;
// for test processes only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transport/lab_gateway.h"
#include "transport/netns_helper.h"

namespace kova::test {

inline std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline size_t occurrences(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits until something listens on the TCP port inside the namespace.
inline bool waitListening(const Netns &ns, int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ns.exec("sh -c 'ss -Hltn sport = :" + std::to_string(port) + " | grep -q .'") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class ProxyLab {
public:
  static constexpr char kGateway[] = "198.51.100.2";
  static constexpr char kProxyHost[] = "192.0.2.1";
  static constexpr int kProxyPort = 8888;

  ProxyLab() : client("cli"), proxy("prx"), gateway("gw") {
    char dir[] = "/tmp/kova-lab-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    ok_ = client.ok() && proxy.ok() && gateway.ok() &&
          vethPair(client, "c0", "192.0.2.2/24", proxy, "p0", "192.0.2.1/24") &&
          vethPair(proxy, "p1", "198.51.100.1/24", gateway, "g0", "198.51.100.2/24");
  }
  ~ProxyLab() {
    stopPrograms();
    if (!dir_.empty()) sh("rm -rf " + dir_);
  }
  // Ends what spawnIn started (so their logs are complete).
  void stopPrograms() {
    for (const pid_t pid : processes_) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    processes_.clear();
  }
  ProxyLab(const ProxyLab &) = delete;
  ProxyLab &operator=(const ProxyLab &) = delete;

  bool ok() const { return ok_; }
  const std::string &dir() const { return dir_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // A program inside a namespace, its output discarded; ended by the lab.
  pid_t spawnIn(const Netns &ns, const std::vector<std::string> &args) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::vector<const char *> argv{"ip", "netns", "exec", ns.name().c_str()};
      for (const auto &a : args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      execvp("ip", const_cast<char *const *>(argv.data()));
      _exit(127);
    }
    if (pid > 0) processes_.push_back(pid);
    return pid;
  }

  // tinyproxy on the proxy host, listening on `listen`:8888 for the clients of `allow`, CONNECT
  // to port 443 only; true once it listens.
  bool startTinyproxy(const std::string &listen = kProxyHost, const std::string &allow = "192.0.2.0/24") {
    {
      std::ofstream c(path("tinyproxy.conf"));
      c << "Port " << kProxyPort << "\nListen " << listen << "\nTimeout 30\nMaxClients 4\nAllow " << allow
        << "\nConnectPort 443\nLogLevel Connect\nLogFile \"" << path("tinyproxy.log") << "\"\nUser root\nGroup root\n";
    }
    spawnIn(proxy, {"tinyproxy", "-d", "-c", path("tinyproxy.conf")});
    return waitListening(proxy, kProxyPort, std::chrono::milliseconds(5000));
  }
  // The proxy host also routes between its sides: the gateway reachable without the proxy.
  bool routeAroundTheProxy() const {
    return proxy.exec("sysctl -qw net.ipv4.ip_forward=1") == 0 &&
           client.exec("ip route add 198.51.100.0/24 via 192.0.2.1") == 0 &&
           gateway.exec("ip route add 192.0.2.0/24 via 198.51.100.1") == 0;
  }
  std::string proxyLog() const { return slurp(dir_ + "/tinyproxy.log"); }
  // How many tunnels the proxy was asked for to the gateway's TCP 443.
  size_t gatewayConnects() const { return occurrences(proxyLog(), std::string("CONNECT ") + kGateway + ":443"); }

  Netns client, proxy, gateway;

private:
  std::string dir_;
  bool ok_ = false;
  std::vector<pid_t> processes_;
};

// The gateway's TLS echo on TCP 443 while it lives: one stream's handshake, then every record
// returned as it came.
class EchoGateway {
public:
  explicit EchoGateway(const Netns &ns) {
    thread_ = std::thread([this, &ns] {
      if (!ns.enter()) {
        ready_ = true;
        return;
      }
      const int l = boundSocket(SOCK_STREAM, 443);
      ready_ = true;
      serveTlsEcho(l, stop_);
      close(l);
    });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~EchoGateway() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

private:
  std::atomic<bool> ready_{false}, stop_{false};
  std::thread thread_;
};

} // namespace kova::test
