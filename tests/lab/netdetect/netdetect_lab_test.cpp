// Network detection verdicts in network namespaces, against the test HTTPS gateway: each row
// runs a whole detection from one namespace in a child process and records what the delegate
// saw. Started by run-netdetect-lab, which builds the network.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "control/netdetect/connection_manager.h"
#include "control/netdetect/netdetect_test_support.h"
#include "control/netdetect/netns_child.h"
#include "platform/core/poll_event_loop.h"
#include "support/config/app_configuration_info.h"
#include "support/log/log_writer.h"

using namespace kova::control;

namespace {

std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

struct Row {
  const char *name;
  const char *namespaceVar;
  const char *external;
  const char *internal;
  const char *probePage;  // captive-portal probe page of this row
  int expected;
};

// Enters the namespace named by the environment variable (in the child).
bool enterNamespace(const char *namespaceVar) {
  const int ns = ::open(("/run/netns/" + env(namespaceVar)).c_str(), O_RDONLY | O_CLOEXEC);
  return ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
}

// A child's own home, defaults and Qt application, with the detection settings of the lab.
struct ChildApp {
  explicit ChildApp(const char *probePage) {
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit() + "/config");
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit() + "/data");
    qputenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit());
    QDir().mkpath(home.path() + "/config");
    QSettings user(AppConfigurationInfo::GetStandardUserDefaultsPath(), QSettings::IniFormat);
    user.setValue("PortCheckingTimeout", "2");
    user.setValue("InternalHTTPCheckTimeout", "3");
    user.setValue("CaptivePortalDetectionAddress", QString::fromStdString(env("KOVA_LAB_PROBE_BASE")) + "/" + probePage);
    user.setValue("CaptivePortalUserAgent", "kova-lab");
    user.sync();
    loopThread = std::thread([this] { loop.run(); });
  }
  ~ChildApp() {
    loop.quit();
    loopThread.join();
  }
  QTemporaryDir home;
  int argc = 1;
  char arg0[16] = "netdetect_lab";
  char *argv[2] = {arg0, nullptr};
  QCoreApplication app{argc, argv};
  kova::platform::PollEventLoop loop;
  std::thread loopThread;
};

// Runs one detection in the row's namespace; the child answers "<final type>|<delegate lines>".
std::pair<int, std::string> detect(const Row &row, int boundMs) {
  return kova::test::inChild([&] { return enterNamespace(row.namespaceVar); }, [&] {
    ChildApp child(row.probePage);
    kova::test::FixedAppState state;
    ConnectionManager service(state, kova::profile::URLSessionManager::sharedInstance(), child.loop);
    kova::test::DelegateRecorder recorder(service);
    service.startDetection(kova::profile::Controller(row.external, row.internal, row.name));
    const QString want = QStringLiteral("change:%1").arg(row.expected);
    kova::test::waitFor([&] { return recorder.has(want); }, boundMs);
    // Whatever else is still under way ends within the time-outs; the last word stands.
    kova::test::waitFor([&] { return !service.isNetworksDetectionInProgress() && recorder.has(want); }, 6000);
    kova::test::settle(1500);
    return std::to_string(service.reachabilityDetails().networkType) + "|" + recorder.lines().join(",").toStdString();
  });
}

TEST(NetworkDetectionLab, VerdictsFromEachPlaceInTheNetwork) {
  if (env("KOVA_LAB_NS_OUTSIDE").empty()) GTEST_SKIP() << "run through run-netdetect-lab";
  // Port probes 2 s, HTTPS probe 3 s: every verdict must be seen well within their sum.
  constexpr int kBoundMs = (2 + 3 + 3) * 1000;
  const Row rows[] = {
      {"inside: the internal address answers with its own encrypted address", "KOVA_LAB_NS_INSIDE", "192.0.2.1",
       "10.20.0.1", "success.html", NetworkTypeTrusted},
      {"outside: the internal address stays silent", "KOVA_LAB_NS_OUTSIDE", "192.0.2.1", "10.20.0.1", "success.html",
       NetworkTypeUntrusted},
      {"outside: no route to the internal address", "KOVA_LAB_NS_OUTSIDE", "192.0.2.1", "10.20.0.3", "success.html",
       NetworkTypeUntrusted},
      {"no route to the gateway at all", "KOVA_LAB_NS_ISOLATED", "192.0.2.1", "10.20.0.1", "success.html",
       NetworkTypeUnknown},
      {"inside: the internal address's certificate does not validate", "KOVA_LAB_NS_INSIDE", "192.0.2.1", "10.20.0.3",
       "success.html", NetworkTypeUnknown},
      {"outside behind a captive portal", "KOVA_LAB_NS_OUTSIDE", "192.0.2.1", "10.20.0.1", "hotspot.html",
       NetworkTypeCaptivePortal},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    QElapsedTimer t;
    t.start();
    const auto [rc, out] = detect(row, kBoundMs);
    ASSERT_EQ(rc, 0) << out;
    std::printf("%s (%.1f s): %s\n", row.name, t.elapsed() / 1000.0, out.c_str());
    const std::string lines = out.substr(out.find('|') + 1);
    const std::string want = "change:" + std::to_string(row.expected);
    EXPECT_NE(lines.find(want), std::string::npos) << lines;
    EXPECT_EQ(out.substr(0, out.find('|')), std::to_string(row.expected)) << lines;
    if (row.expected == NetworkTypeCaptivePortal) {
      EXPECT_NE(lines.find("captive:" + env("KOVA_LAB_PROBE_BASE") + "/hotspot.html"), std::string::npos) << lines;
    } else {
      EXPECT_EQ(lines.find("captive:"), std::string::npos) << lines;
    }
    if (row.expected != NetworkTypeUnknown || std::string(row.namespaceVar) != "KOVA_LAB_NS_ISOLATED") {
      EXPECT_NE(lines.find("willStartTrust"), std::string::npos) << lines;
    }
  }
}

// The internal address stays silent for the whole probe time-out; a tunnel that comes up meanwhile
// wakes the probes at once and the detection ends unknown.
TEST(NetworkDetectionLab, ATunnelComingUpDuringThePortChecksCancelsThemAtOnce) {
  if (env("KOVA_LAB_NS_OUTSIDE").empty()) GTEST_SKIP() << "run through run-netdetect-lab";
  const auto [rc, out] = kova::test::inChild([] { return enterNamespace("KOVA_LAB_NS_OUTSIDE"); }, [] {
    ChildApp child("success.html");
    QSettings(AppConfigurationInfo::GetStandardUserDefaultsPath(), QSettings::IniFormat).setValue("PortCheckingTimeout", "20");
    kova::test::FixedAppState state;
    ConnectionManager service(state, kova::profile::URLSessionManager::sharedInstance(), child.loop);
    kova::test::DelegateRecorder recorder(service);
    service.startDetection(kova::profile::Controller("192.0.2.1", "10.20.0.1", "silent inside"));
    if (!kova::test::waitFor([&] { return recorder.has("willStartTrust"); }, 5000)) return std::string("no trust detection");
    kova::test::settle(300);
    QElapsedTimer t;
    t.start();
    state.status = kova::VpnState::Connected;
    service.handleVpnConnectionChange(kova::VpnState::Connected);
    const bool ended = kova::test::waitFor([&] { return recorder.has("change:0"); }, 3000);
    return std::string(ended && t.elapsed() < 1500 ? "cancelled at once" : "not cancelled") + "|" +
           recorder.lines().join(",").toStdString();
  });
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out.substr(0, out.find('|')), "cancelled at once") << out;
  EXPECT_EQ(out.find("finishTrust"), std::string::npos) << out;
}

} // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
