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

// Runs one detection in the row's namespace; the child answers "<final type>|<delegate lines>".
std::pair<int, std::string> detect(const Row &row, int boundMs) {
  int fds[2];
  if (::pipe(fds) != 0) return {1, "pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const int ns = ::open(("/run/netns/" + env(row.namespaceVar)).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(3);
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit() + "/config");
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit() + "/data");
    qputenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit());
    QDir().mkpath(home.path() + "/config");
    int argc = 1;
    char arg0[] = "netdetect_lab";
    char *argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    {
      QSettings user(AppConfigurationInfo::GetStandardUserDefaultsPath(), QSettings::IniFormat);
      user.setValue("PortCheckingTimeout", "2");
      user.setValue("InternalHTTPCheckTimeout", "3");
      user.setValue("CaptivePortalDetectionAddress", QString::fromStdString(env("KOVA_LAB_PROBE_BASE")) + "/" + row.probePage);
      user.setValue("CaptivePortalUserAgent", "kova-lab");
      user.sync();
    }
    kova::platform::PollEventLoop loop;
    std::thread loopThread([&] { loop.run(); });
    kova::test::FixedAppState state;
    auto &session = kova::profile::URLSessionManager::sharedInstance();
    std::string out;
    {
      ConnectionManager service(state, session, loop);
      kova::test::DelegateRecorder recorder(service);
      service.startDetection(kova::profile::Controller(row.external, row.internal, row.name));
      const QString want = QStringLiteral("change:%1").arg(row.expected);
      kova::test::waitFor([&] { return recorder.has(want); }, boundMs);
      // Whatever else is still under way ends within the time-outs; the last word stands.
      kova::test::waitFor([&] { return !service.isNetworksDetectionInProgress() && recorder.has(want); }, 6000);
      kova::test::settle(1500);
      out = std::to_string(service.reachabilityDetails().networkType) + "|" + recorder.lines().join(",").toStdString();
    }
    loop.quit();
    loopThread.join();
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 1, out};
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

} // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
