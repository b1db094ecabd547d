// The system's proxy settings as the tunnel configuration takes them: libproxy's answers read
// (HTTP proxies only, default ports, credentials dropped), the real libproxy asked with the
// environment's settings, and the settings written for the gateway's http and https addresses.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "assembly/app/system_proxy_settings.h"
#include "control/vpn/zarvo_vpn_manager.h"
#include "support/proxy/proxy_answers.h"
#include "support/proxy/system_proxy.h"
#include "support/silent_listener.h"
#include "support/wait_for.h"

namespace kova::app {
namespace {

using namespace std::chrono_literals;
using proxy::ProxyAnswers;
using proxy::ProxyServer;

// A lookup the test lets answer when it wants: until release() it blocks its caller.
class HeldLookup {
public:
  std::vector<ProxyServer> operator()(const std::string &) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++asked_;
    released_.wait(lock, [this] { return open_; });
    return {{"http", "late.proxy", 3128}};
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    released_.notify_all();
  }
  int asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;
  int asked_ = 0;
};

using kova::test::waitFor;

TEST(ProxyAnswers, AnAnswerIsKeptPerAddressUntilTheNetworkChanges) {
  std::atomic<int> asked = 0;
  std::string network = "wlan0=192.0.2.5;";
  std::mutex networkMutex;
  ProxyAnswers answers(
      [&](const std::string &url) -> std::vector<ProxyServer> {
        ++asked;
        return {{"http", url.rfind("https", 0) == 0 ? "tls.proxy" : "web.proxy", 8080}};
      },
      [&] {
        std::lock_guard<std::mutex> lock(networkMutex);
        return network;
      });
  const struct {
    const char *url;
    bool changeNetwork;
    bool kept;
    int asked;
    const char *host;
  } steps[] = {
      {"http://gw.example/", false, false, 1, "web.proxy"},
      {"http://gw.example/", false, true, 1, "web.proxy"},
      {"https://gw.example/", false, false, 2, "tls.proxy"},
      {"http://gw.example/", true, false, 3, "web.proxy"},
      {"https://gw.example/", false, false, 4, "tls.proxy"},
      {"https://gw.example/", false, true, 4, "tls.proxy"},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.url);
    if (step.changeNetwork) {
      std::lock_guard<std::mutex> lock(networkMutex);
      network = "eth0=198.51.100.7;";
    }
    const ProxyAnswers::Answer a = answers.lookup(step.url, 10s);
    EXPECT_FALSE(a.timedOut);
    EXPECT_EQ(a.kept, step.kept);
    EXPECT_EQ(asked.load(), step.asked);
    ASSERT_EQ(a.proxies.size(), 1u);
    EXPECT_EQ(a.proxies[0].host, step.host);
  }
}

// A lookup that does not answer costs its caller the bound once: then direct is kept (nobody
// waits again on this network) until the late answer replaces it. A late answer of a network
// left meanwhile is dropped.
TEST(ProxyAnswers, ALookupThatDoesNotAnswerIsDirectAfterTheBoundUntilItsLateAnswer) {
  HeldLookup held;
  std::string network = "wlan0=192.0.2.5;";
  std::mutex networkMutex;
  ProxyAnswers answers([&](const std::string &url) { return held(url); },
                       [&] {
                         std::lock_guard<std::mutex> lock(networkMutex);
                         return network;
                       });
  QElapsedTimer t;
  t.start();
  ProxyAnswers::Answer a = answers.lookup("http://gw.example/", 300ms);
  EXPECT_GE(t.elapsed(), 300);
  EXPECT_TRUE(a.timedOut);
  EXPECT_FALSE(a.kept);
  EXPECT_TRUE(a.proxies.empty());

  t.restart();
  a = answers.lookup("http://gw.example/", 30s);
  EXPECT_LT(t.elapsed(), 10000); // kept: no second wait, on a loaded machine too
  EXPECT_TRUE(a.timedOut);
  EXPECT_TRUE(a.kept);
  EXPECT_EQ(held.asked(), 1);

  held.release();
  ASSERT_TRUE(waitFor([&] { return !answers.lookup("http://gw.example/", 0ms).timedOut; }));
  a = answers.lookup("http://gw.example/", 0ms);
  ASSERT_EQ(a.proxies.size(), 1u);
  EXPECT_EQ(a.proxies[0].host, "late.proxy");
  EXPECT_EQ(held.asked(), 1);
}

TEST(ProxyAnswers, ALateAnswerOfANetworkLeftIsDropped) {
  std::atomic<bool> slow = true;
  std::atomic<int> asked = 0;
  std::string network = "wlan0=192.0.2.5;";
  std::mutex networkMutex;
  ProxyAnswers answers(
      [&](const std::string &) -> std::vector<ProxyServer> {
        const bool first = ++asked == 1;
        if (first)
          while (slow) std::this_thread::sleep_for(5ms);
        return {{"http", first ? "old.network.proxy" : "new.network.proxy", 3128}};
      },
      [&] {
        std::lock_guard<std::mutex> lock(networkMutex);
        return network;
      });
  EXPECT_TRUE(answers.lookup("http://gw.example/", 100ms).timedOut);
  {
    std::lock_guard<std::mutex> lock(networkMutex);
    network = "eth0=198.51.100.7;";
  }
  const ProxyAnswers::Answer fresh = answers.lookup("http://gw.example/", 30s);
  ASSERT_EQ(fresh.proxies.size(), 1u);
  EXPECT_EQ(fresh.proxies[0].host, "new.network.proxy");
  slow = false;
  std::this_thread::sleep_for(200ms); // the first lookup's answer comes in now, and must not count
  ASSERT_TRUE(waitFor([&] { return asked.load() == 2; }));
  const ProxyAnswers::Answer kept = answers.lookup("http://gw.example/", 0ms);
  ASSERT_EQ(kept.proxies.size(), 1u);
  EXPECT_EQ(kept.proxies[0].host, "new.network.proxy");
}

// The real libproxy, told by the environment to load a PAC file from a server that never
// answers: the lookups run off this thread, whose event loop serves a timer at its pace all the
// while, and after the bound the answer is direct (no entries).
TEST(SystemProxyLookups, APacFileThatNeverComesLeavesTheEventLoopServingAndEndsDirectAfterTheBound) {
  int argc = 1;
  char name[] = "proxy_test";
  char *argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  // A PAC file that never comes: its server takes the connection and never answers.
  kova::test::SilentListener pac;
  ASSERT_NE(pac.port(), 0);
  unsetenv("DESKTOP_SESSION");
  unsetenv("GNOME_DESKTOP_SESSION_ID");
  unsetenv("KDE_FULL_SESSION");
  unsetenv("no_proxy");
  const std::string address = "pac+http://127.0.0.1:" + std::to_string(pac.port()) + "/proxy.pac";
  setenv("http_proxy", address.c_str(), 1);
  setenv("https_proxy", address.c_str(), 1);

  SystemProxyLookups lookups(1500ms);
  QElapsedTimer clock;
  qint64 last = 0, longestGap = 0;
  QTimer pulse;
  QObject::connect(&pulse, &QTimer::timeout, [&] {
    longestGap = std::max(longestGap, clock.elapsed() - last);
    last = clock.elapsed();
  });
  pulse.start(50);
  clock.start();
  std::optional<QList<QVariantMap>> entries;
  qint64 answeredAt = -1;
  lookups.entriesFor(QStringLiteral("192.0.2.1"), [&](QList<QVariantMap> e) {
    entries = e;
    answeredAt = clock.elapsed();
  });
  EXPECT_FALSE(entries.has_value()); // never inside the call
  ASSERT_TRUE(waitFor([&] { return entries.has_value(); }, 30000));
  EXPECT_TRUE(entries->isEmpty());
  // One bound for both addresses (a loaded machine may add to it, never take from it).
  EXPECT_GE(answeredAt, 1500);
  EXPECT_LT(answeredAt, 2 * 1500);
  EXPECT_LT(longestGap, 1000) << "the event loop stalled for " << longestGap << " ms";
  EXPECT_GT(last, 1400);

  // Kept for this network: the next connect does not wait again.
  entries.reset();
  clock.restart();
  last = 0;
  lookups.entriesFor(QStringLiteral("192.0.2.1"), [&](QList<QVariantMap> e) { entries = e; });
  ASSERT_TRUE(waitFor([&] { return entries.has_value(); }, 30000));
  EXPECT_LT(clock.elapsed(), 1500);
  unsetenv("http_proxy");
  unsetenv("https_proxy");
}

TEST(SystemProxy, LibproxyAnswersAreReadAsHttpProxies) {
  struct Case {
    const char *answer;
    bool taken;
    const char *scheme, *host;
    unsigned port;
  } cases[] = {
      {"http://proxy.example:3128", true, "http", "proxy.example", 3128},
      {"http://proxy.example", true, "http", "proxy.example", 80},
      {"https://proxy.example", true, "https", "proxy.example", 443},
      {"HTTP://proxy.example:8080/", true, "http", "proxy.example", 8080},
      {"http://alice:secret@proxy.example:3128", true, "http", "proxy.example", 3128},
      {"http://[2001:db8::1]:3128", true, "http", "2001:db8::1", 3128},
      {"http://[2001:db8::1]", true, "http", "2001:db8::1", 80},
      {"direct://", false, "", "", 0},
      {"socks5://proxy.example:1080", false, "", "", 0},
      {"http://proxy.example:0", false, "", "", 0},
      {"http://proxy.example:65536", false, "", "", 0},
      {"http://proxy.example:80x", false, "", "", 0},
      {"http://", false, "", "", 0},
      {"http://proxy example:80", false, "", "", 0},
      {"http://proxy.example;rm -rf:80", false, "", "", 0},
      {"proxy.example:3128", false, "", "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    const auto server = proxy::parseProxyAddress(c.answer);
    ASSERT_EQ(server.has_value(), c.taken);
    if (!server) continue;
    EXPECT_EQ(server->scheme, c.scheme);
    EXPECT_EQ(server->host, c.host);
    EXPECT_EQ(server->port, c.port);
  }
}

// The real libproxy with its environment module: the scheme's own variable, then http_proxy;
// no_proxy names hosts that go direct. (In a session that says it is GNOME's or KDE's, libproxy
// would take the desktop's settings instead.)
TEST(SystemProxy, LibproxyAnswersFromTheEnvironment) {
  unsetenv("DESKTOP_SESSION");
  unsetenv("GNOME_DESKTOP_SESSION_ID");
  unsetenv("KDE_FULL_SESSION");
  setenv("http_proxy", "http://192.0.2.10:3128", 1);
  setenv("https_proxy", "http://192.0.2.11", 1);
  setenv("no_proxy", "direct.example", 1);
  const auto https = proxy::proxiesForUrl("https://gateway.example/");
  ASSERT_EQ(https.size(), 1u);
  EXPECT_EQ(https[0].host, "192.0.2.11");
  EXPECT_EQ(https[0].port, 80);
  const auto http = proxy::proxiesForUrl("http://gateway.example/");
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0].host, "192.0.2.10");
  EXPECT_EQ(http[0].port, 3128);
  EXPECT_TRUE(proxy::proxiesForUrl("https://direct.example/").empty());
  unsetenv("https_proxy");
  const auto fallback = proxy::proxiesForUrl("https://gateway.example/");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].host, "192.0.2.10");
  unsetenv("http_proxy");
  unsetenv("no_proxy");
  EXPECT_TRUE(proxy::proxiesForUrl("https://gateway.example/").empty());
}

TEST(SystemProxySettings, TheGatewaysHttpAndHttpsProxiesAreWrittenWithTheProxysOwnScheme) {
  std::vector<std::string> asked;
  const ProxyLookup lookup = [&](const std::string &url) -> std::vector<ProxyServer> {
    asked.push_back(url);
    if (url.rfind("https:", 0) == 0) return {{"https", "tls.proxy", 443}, {"http", "plain.proxy", 8080}};
    return {{"http", "web.proxy", 80}};
  };
  const QList<QVariantMap> entries = systemProxyEntries(QStringLiteral("192.0.2.1"), lookup);
  EXPECT_EQ(asked, (std::vector<std::string>{"http://192.0.2.1/", "https://192.0.2.1/"}));
  QStringList lines;
  const QVariantMap settings =
      control::proxySettingsFromEntries(entries, [&](const QString &line) { lines << line; });
  // The first answer is taken, a proxy reached over TLS too; its scheme goes with it.
  EXPECT_EQ(settings, (QVariantMap{{"HTTPEnable", true}, {"HTTPServer", "web.proxy"}, {"HTTPPort", 80},
                                   {"HTTPProxyScheme", "http"}, {"HTTPSEnable", true}, {"HTTPSServer", "tls.proxy"},
                                   {"HTTPSPort", 443}, {"HTTPSProxyScheme", "https"}}));
  EXPECT_EQ(lines.filter(QStringLiteral("Proxy Info: ")).size(), 2) << lines.join('\n').toStdString();
  // No gateway, or a system without proxies: nothing.
  EXPECT_TRUE(systemProxyEntries(QString(), lookup).isEmpty());
  EXPECT_TRUE(systemProxyEntries(QStringLiteral("gw.example"), [](const std::string &) {
                return std::vector<ProxyServer>{};
              }).isEmpty());
}

} // namespace
} // namespace kova::app
