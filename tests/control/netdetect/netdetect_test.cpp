// Network detection without root: settings, port checks on loopback, the reachability rule, the
// captive-portal reply test, and whole detections against the test HTTPS gateway on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

#include "app/bus/message.h"
#include "control/netdetect/connection_manager.h"
#include "control/netdetect/connection_manager_service.h"
#include "control/netdetect/location_permission_handler.h"
#include "control/netdetect/network_utils.h"
#include "control/netdetect/wifi_info.h"
#include "control/netdetect/netdetect_settings.h"
#include "control/netdetect/port_scanner.h"
#include "control/netdetect/reachability_watch.h"
#include "gateway/test_gateway.h"
#include "control/netdetect/netdetect_test_support.h"
#include "platform/core/poll_event_loop.h"
#include "profile/model/string_ciphers.h"
#include "support/config/app_configuration_info.h"
#include "support/log/log_writer.h"

using namespace kova::control;
using kova::profile::Controller;
using kova::test::DelegateRecorder;
using kova::test::FixedAppState;
using kova::test::TestGateway;
using kova::test::TestPki;

namespace {

// A private defaults file per test.
class DefaultsFile {
public:
  // path_ is built from dir_, so dir_ must stay declared first. No file exists until the first
  // set(), which lets a test see the plain defaults.
  DefaultsFile() : path_(dir_.path() + "/user-defaults.ini") {}
  // The sync puts the value on disk before returning, so a settings object that already exists and
  // opens the file by its path can pick up the change.
  void set(const char *key, const QVariant &value) {
    QSettings s(path_, QSettings::IniFormat);
    s.setValue(QLatin1String(key), value);
    s.sync();
  }
  NetDetectSettings settings() const { return NetDetectSettings(path_); }
  const QString &path() const { return path_; }

private:
  QTemporaryDir dir_;
  QString path_;
};

// A loopback listener; `fill` makes further connection attempts go unanswered (the accept queue
// of a backlog-0 listener holds one connection; later SYNs are dropped).
class Listener {
public:
  // Binding with port 0 lets the kernel choose a free port, and getsockname then reads back which
  // one it was.
  explicit Listener(bool fill = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (fill) {
      for (int i = 0; i < 3; ++i) {
        // The sockets are non-blocking because the later connects get no answer and would
        // otherwise hang the constructor. They stay open until the destructor so that the queue
        // stays full.
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers_.push_back(c);
      }
      // Gives the first handshake time to finish, so the queue is really full before a test
      // connects.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Listener() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Stops listening but keeps the port number, which gives a test a port that refuses connections.
  // The -1 keeps the destructor from closing the descriptor a second time.
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// ---- settings -----------------------------------------------------------------------

TEST(NetDetectSettings, ValuesReadAtEachUseWithTheirDefaults) {
  DefaultsFile d;
  // The one settings object is created before the values are written, so each later expectation
  // also proves that nothing is cached.
  const NetDetectSettings s = d.settings();
  EXPECT_FALSE(s.disablePortChecking());
  EXPECT_EQ(s.portCheckingTimeout(), 3);
  EXPECT_DOUBLE_EQ(s.internalHTTPCheckTimeout(), 10.0);
  EXPECT_EQ(s.captivePortalMatchString(), "Success");

  // Empty text falls back to the default of 3, while text without a number gives 0. Leading blanks
  // and trailing letters are ignored, so " 4s" reads as 4, and a negative value such as "-2" is
  // raised to 0.
  struct Case { const char *text; long seconds; } cases[] = {
      {"", 3}, {"0", 0}, {"7", 7}, {"abc", 0}, {" 4s", 4}, {"-2", 0}};
  for (const auto &c : cases) {
    d.set("PortCheckingTimeout", QString::fromLatin1(c.text));
    EXPECT_EQ(s.portCheckingTimeout(), c.seconds) << "text \"" << c.text << "\"";
  }
  d.set("InternalHTTPCheckTimeout", "2.5");
  EXPECT_DOUBLE_EQ(s.internalHTTPCheckTimeout(), 2.5);
  d.set("InternalHTTPCheckTimeout", "");
  EXPECT_DOUBLE_EQ(s.internalHTTPCheckTimeout(), 10.0);
  d.set("CaptivePortalMatchString", "");
  EXPECT_EQ(s.captivePortalMatchString(), "Success");
  d.set("CaptivePortalMatchString", "Hello");
  EXPECT_EQ(s.captivePortalMatchString(), "Hello");
  d.set("DisablePortChecking", true);
  EXPECT_TRUE(s.disablePortChecking());
}

// ---- port checks ----------------------------------------------------------------------

TEST(PortScanner, OpenRefusedAndUnusableServers) {
  DefaultsFile d;
  const NetDetectSettings s = d.settings();
  Listener open;
  PortScanner openScanner(open.port(), "127.0.0.1", s);
  EXPECT_EQ(openScanner.lastErrorCode(), 0);
  EXPECT_TRUE(openScanner.isPortOpen());
  EXPECT_EQ(openScanner.lastErrorCode(), 0);

  // Opening a listener and closing it again yields a port that was just free, so the connection is
  // refused at once and does not run into the timeout.
  Listener gone;
  const uint16_t closedPort = gone.port();
  gone.close();
  PortScanner refused(closedPort, "localhost", s);
  EXPECT_FALSE(refused.isPortOpen());
  EXPECT_EQ(refused.lastErrorCode(), ECONNREFUSED);

  // These servers already fail in the constructor: the error code is set before isPortOpen() is
  // called, and the call returns false without replacing it. An IPv6 literal counts as unusable
  // too.
  struct Case { const char *server; } unusable[] = {{""}, {"::1"}, {"no-such-host.invalid"}};
  for (const auto &c : unusable) {
    PortScanner bad(443, QString::fromLatin1(c.server), s);
    EXPECT_NE(bad.lastErrorCode(), 0) << c.server;
    const int32_t before = bad.lastErrorCode();
    EXPECT_FALSE(bad.isPortOpen()) << c.server;
    EXPECT_EQ(bad.lastErrorCode(), before) << c.server;
  }
  PortScanner empty(443, "", s);
  EXPECT_EQ(empty.lastErrorCode(), kPortScannerInvalidServer);
}

// A timeout and a cancel both report "not open" with error code 0, so a caller can tell them from
// a refused connection, which carries ECONNREFUSED.
TEST(PortScanner, SilentPortTimesOutWithoutAnErrorAndACancelEndsTheWaitEarly) {
  DefaultsFile d;
  d.set("PortCheckingTimeout", "1");
  const NetDetectSettings s = d.settings();
  Listener silent(/*fill=*/true);
  auto start = std::chrono::steady_clock::now();
  PortScanner timed(silent.port(), "127.0.0.1", s);
  EXPECT_FALSE(timed.isPortOpen());
  EXPECT_EQ(timed.lastErrorCode(), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound of 900 ms leaves some slack under the 1 second timeout but still proves that
  // the scanner waited. The upper bound proves that the setting was used and not the default of 3
  // seconds.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));

  // With 30 seconds allowed, an end within 5 seconds can only come from the cancel descriptor.
  d.set("PortCheckingTimeout", "30");
  const int cancel = ::eventfd(0, EFD_CLOEXEC);
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // An eventfd takes writes of exactly eight bytes. The nonzero count makes it readable and
    // leaves it so until somebody reads it.
    const uint64_t one = 1;
    (void)!::write(cancel, &one, sizeof one);
  });
  start = std::chrono::steady_clock::now();
  PortScanner cancelled(silent.port(), "127.0.0.1", s, cancel);
  EXPECT_FALSE(cancelled.isPortOpen());
  EXPECT_EQ(cancelled.lastErrorCode(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The thread has to be finished before the descriptor is closed, or its write could hit a closed
  // or reused number.
  canceller.join();
  ::close(cancel);
}

// ---- rules ------------------------------------------------------------------------------

TEST(NetworkDetectionRules, ReachabilityFlags) {
  // Reachable alone is enough, and a required connection takes that away again unless it can come
  // up by itself, on traffic or on demand. Needing the user's intervention cancels that exception.
  // Without the reachable bit the others do not help, as the last row shows.
  struct Case { uint32_t flags; bool reachable; } cases[] = {
      {0, false},
      {kReachabilityFlagsReachable, true},
      {kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired, false},
      {kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired | kReachabilityFlagsConnectionOnTraffic, true},
      {kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired | kReachabilityFlagsConnectionOnDemand, true},
      {kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired | kReachabilityFlagsConnectionOnTraffic |
           kReachabilityFlagsInterventionRequired, false},
      {kReachabilityFlagsConnectionOnTraffic, false},
  };
  for (const auto &c : cases) EXPECT_EQ(isReachableWithFlags(c.flags), c.reachable) << c.flags;
  EXPECT_TRUE(isReachableWithFlags(ReachabilityWatch::flagsForHost("127.0.0.1")));
  EXPECT_EQ(ReachabilityWatch::flagsForHost(""), 0u);
}

// Types 0 and 4 share one text with the values outside the range, so the text alone cannot tell
// them apart.
TEST(NetworkDetectionRules, TypeTexts) {
  EXPECT_EQ(GetNetworkTypeString(0), "Unknown Network Type");
  EXPECT_EQ(GetNetworkTypeString(1), "Trusted Network Type");
  EXPECT_EQ(GetNetworkTypeString(2), "Untrusted Network Type");
  EXPECT_EQ(GetNetworkTypeString(3), "Captive Portal Network Type");
  EXPECT_EQ(GetNetworkTypeString(4), "Unknown Network Type");
  EXPECT_EQ(GetNetworkTypeString(-1), "Unknown Network Type");
  // Only the external flag is set, so the description also shows that the internal flag starts as
  // false and that booleans are printed as 1 and 0.
  ReachabilityDetails d;
  d.controller = Controller("gw.example", "10.0.0.1", "Main");
  d.networkType = 2;
  d.externalNetworkReachable = true;
  EXPECT_EQ(d.description(), "Controller - " + d.controller->description() +
                                 "\nExternal Reachable - 1\nInternal Reachable - 0\nNetwork Type - 2");
}

// ---- the service ---------------------------------------------------------------------------

class ConnectionManagerTest : public ::testing::Test {
protected:
  // The event loop runs on its own thread while the test body waits on the main one. The session
  // manager is a shared instance, so certificates accepted in an earlier test are cleared here
  // before they can change a verdict.
  void SetUp() override {
    loopThread_ = std::thread([this] { loop_.run(); });
    session().acceptedCertificates().clear();
    session().setTrustFolder(TestPki::instance().caDir());
    defaults_.set("PortCheckingTimeout", "1");
    defaults_.set("InternalHTTPCheckTimeout", "3");
    // The captive-portal probe of every trust detection stays on loopback (nothing listens).
    QSettings user(AppConfigurationInfo::GetStandardUserDefaultsPath(), QSettings::IniFormat);
    user.setValue("CaptivePortalDetectionAddress", "http://127.0.0.1:1/success.html");
    user.setValue("CaptivePortalUserAgent", "kova-test");
    user.sync();
  }
  // The service is destroyed while its loop still runs, and only then is the loop told to quit.
  // The join is required because destroying a joinable std::thread ends the process.
  void TearDown() override {
    service_.reset();
    loop_.quit();
    loopThread_.join();
  }
  static kova::profile::URLSessionManager &session() { return kova::profile::URLSessionManager::sharedInstance(); }
  // The service is built on first use, so a test can still change state_ or defaults_ beforehand.
  // After service_.reset() the next call builds a new service with a new recorder. recorder_ is
  // null until the first call, so the waiting helpers below must come after it.
  ConnectionManager &service() {
    if (!service_) {
      service_ = std::make_unique<ConnectionManager>(state_, session(), loop_, defaults_.settings());
      recorder_ = std::make_unique<DelegateRecorder>(*service_);
    }
    return *service_;
  }
  // A port that was free a moment ago.
  static int freePort() {
    // The listener is destroyed on return, which leaves the port closed: good for a server started
    // next or for a connection that must be refused.
    Listener l;
    return l.port();
  }
  // Waits for the first verdict that ends a detection (a type other than 4).
  bool waitForVerdict(int ms = 8000) {
    return kova::test::waitFor([&] { return !recorder_->changes().isEmpty(); }, ms);
  }
  // Entries look like "change:2", so skipping the seven characters of "change:" leaves the number
  // 2. Without an entry the result is -1, which none of the expected types equals.
  int lastType() const {
    const QStringList c = recorder_->changes();
    return c.isEmpty() ? -1 : c.last().mid(7).toInt();
  }

  // What the service is given is declared ahead of it. Members are destroyed in reverse order, so
  // the loop, state and defaults outlive it even when TearDown has not run.
  kova::platform::PollEventLoop loop_;
  std::thread loopThread_;
  FixedAppState state_;
  DefaultsFile defaults_;
  std::unique_ptr<ConnectionManager> service_;
  std::unique_ptr<DelegateRecorder> recorder_;
};

// The trust probe against the test gateway on loopback: the internal address carries the
// gateway's port, so the port probes fail to start and the HTTPS probe decides.
TEST_F(ConnectionManagerTest, HttpsProbeVerdicts) {
  if (!TestPki::instance().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
  // The verdict depends on the header as well as on the connection: a good certificate without the
  // header is still untrusted. A certificate that cannot be validated gives unknown, not
  // untrusted, even though the header matches.
  struct Case {
    const char *name;
    bool selfSigned;
    bool header;
    bool running;
    int expected;
  } cases[] = {
      {"matching encrypted address", false, true, true, NetworkTypeTrusted},
      {"no header", false, false, true, NetworkTypeUntrusted},
      {"nobody answers", false, true, false, NetworkTypeUntrusted},
      {"certificate cannot be validated", true, true, true, NetworkTypeUnknown},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes a new port and a new gateway, so a server left from the previous row cannot
    // answer for this one.
    const int port = freePort();
    const QString internal = QStringLiteral("127.0.0.1:%1").arg(port);
    TestGateway gw;
    QStringList args{"--port", QString::number(port)};
    if (c.header) {
      // The gateway proves itself by sending the encrypted form of the internal address, port
      // included. It must be built from the same string that goes into the Controller below, or
      // the comparison fails.
      const auto header = kova::profile::encryptedString(internal);
      ASSERT_TRUE(header.has_value()) << "the string cipher key cannot be read";
      args += {"--x-kova", *header};
    }
    if (c.running) {
      ASSERT_TRUE(gw.start(c.selfSigned ? TestPki::instance().selfSignedA() : TestPki::instance().serverDir(), args));
    }
    // Drops the previous case's service, and with it the recorded lines, so the wait below cannot
    // be satisfied by an old verdict.
    service_.reset();
    service().startDetection(Controller("127.0.0.1", internal, "Loopback"));
    ASSERT_TRUE(waitForVerdict());
    // The change is reported before the finishTrust line, so checking straight after the verdict
    // would race with it. The result is ignored because the expectations below fail with a better
    // message.
    kova::test::waitFor([&] { return recorder_->lines().filter("finishTrust:").size() > 0; }, 5000);
    EXPECT_EQ(lastType(), c.expected) << recorder_->lines().join(",").toStdString();
    EXPECT_EQ(service().reachabilityDetails().networkType, c.expected);
    EXPECT_TRUE(recorder_->has("willStartTrust"));
    EXPECT_TRUE(recorder_->has(QString("finishTrust:%1").arg(c.expected)));
    if (c.running && c.header && !c.selfSigned) {
      EXPECT_TRUE(gw.waitForEvent("PROBE served"));
    }
  }
}

// With the VPN state at Connected the detection ends at once with type 0 and starts neither the
// reachability nor the trust stage.
TEST_F(ConnectionManagerTest, DetectionIsNotWantedWhileATunnelIsUp) {
  state_.status = kova::VpnState::Connected;
  service().startDetection(Controller("127.0.0.1", "127.0.0.1:9", "Loopback"));
  ASSERT_TRUE(waitForVerdict(3000));
  // Leaves time for an unwanted callback to arrive, since the checks below are about things that
  // must not happen.
  kova::test::settle(300);
  EXPECT_EQ(recorder_->changes(), QStringList{"change:0"});
  EXPECT_FALSE(recorder_->has("willStartReachability"));
  EXPECT_FALSE(recorder_->has("willStartTrust"));
}

TEST_F(ConnectionManagerTest, UnreachableGatewayIsUnknownAndAStartWithoutGatewayIsRefused) {
  // Without a ControllerParameter the message must not produce a single callback, not even a
  // change of type.
  service().handleMessage("NTStartDetection", {});
  kova::test::settle(200);
  EXPECT_TRUE(recorder_->lines().isEmpty());
  // The gateway arrives here as a plain map with the keys address, internal_ip and description.
  // BusMessagesReachTheDetection sends a Controller object under the same parameter name, so both
  // forms have to keep working.
  QVariantMap gateway{{"address", "no-such-gateway.invalid"}, {"internal_ip", "10.1.1.1"}, {"description", "x"}};
  service().handleMessage("NTStartDetection", {{"ControllerParameter", gateway}});
  ASSERT_TRUE(waitForVerdict());
  EXPECT_EQ(lastType(), NetworkTypeUnknown);
  EXPECT_FALSE(service().reachabilityDetails().externalNetworkReachable);
  EXPECT_TRUE(recorder_->has("willStartReachability"));
  service().handleMessage("NTStopDetection", {});
  EXPECT_TRUE(kova::test::waitFor([&] { return recorder_->has("stopped"); }, 2000));
}

// ---- captive portal -----------------------------------------------------------------------------

TEST_F(ConnectionManagerTest, CaptivePortalReplyTest) {
  const QByteArray success("<HTML><BODY>Success</BODY></HTML>");
  const QByteArray portal("<html>Please sign in to the hotel Wi-Fi</html>");
  // The first three bytes cannot occur in UTF-8. A reply that cannot be decoded is not taken for a
  // portal, whereas an empty one is, because it decodes fine and lacks the match text.
  const QByteArray notUtf8("\xff\xfe\xfd no text", 11);
  const QByteArray empty;
  // Without a successful request, or without a body, there is no evidence of a portal, so the
  // answer is false.
  EXPECT_FALSE(service().isCaptivePortal(false, nullptr));
  EXPECT_FALSE(service().isCaptivePortal(true, nullptr));
  EXPECT_FALSE(service().isCaptivePortal(true, &success));
  EXPECT_TRUE(service().isCaptivePortal(true, &portal));
  EXPECT_FALSE(service().isCaptivePortal(true, &notUtf8));
  EXPECT_TRUE(service().isCaptivePortal(true, &empty));
  // The new match string applies to the same service at once and swaps the two verdicts: the
  // success page now lacks the text and the portal page contains it.
  defaults_.set("CaptivePortalMatchString", "sign in");
  EXPECT_TRUE(service().isCaptivePortal(true, &success));
  EXPECT_FALSE(service().isCaptivePortal(true, &portal));
}

// A small HTTP server for the probe page on loopback; a page asked for under "/slow/" is
// answered after kSlowSeconds.
class ProbePages {
public:
  static constexpr double kSlowSeconds = 1.5;

private:
  // The first argument is the port and the second the delay in seconds. For "/slow/hotspot.html"
  // the script sleeps, then cuts the five characters of "/slow" and serves "/hotspot.html". The
  // threading server keeps a sleeping request from holding up others.
  static constexpr char kServer[] = R"PY(
import http.server, sys, time
class Pages(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        if self.path.startswith("/slow/"):
            time.sleep(float(sys.argv[2]))
            self.path = self.path[5:]
        return super().do_GET()
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Pages).serve_forever()
)PY";

public:
  // Writes both pages, starts the server and returns true only when its port accepts connections.
  // port() and url() are meaningful only after this, since the port is 0 before.
  bool start() {
    QFile ok(dir_.path() + "/success.html");
    QFile portal(dir_.path() + "/hotspot.html");
    if (!ok.open(QIODevice::WriteOnly) || !portal.open(QIODevice::WriteOnly)) return false;
    ok.write("<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>");
    portal.write("<html><body>Welcome! Accept the terms to get online.</body></html>");
    ok.close();
    portal.close();
    port_ = ConnectionManagerTest_freePort();
    // The request handler serves files from its working directory, so this is what makes the two
    // pages reachable.
    process_.setWorkingDirectory(dir_.path());
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.start("python3", {"-c", kServer, QString::number(port_), QString::number(kSlowSeconds)});
    if (!process_.waitForStarted(5000)) return false;
    // waitForStarted only says that the interpreter was launched. The server binds its port some
    // time later, so the port is probed until it opens or ten seconds pass.
    return kova::test::waitFor([&] {
      PortScanner probe(port_, "127.0.0.1", settings_);
      return probe.isPortOpen();
    }, 10000);
  }
  // The server loops forever and has to be killed. Waiting for its end lets the process go before
  // the QProcess and the directory it works in are destroyed.
  ~ProbePages() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  QString url(const char *page) const { return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(page); }
  int port() const { return port_; }
  static int ConnectionManagerTest_freePort() {
    Listener l;
    return l.port();
  }

private:
  QTemporaryDir dir_;
  QProcess process_;
  int port_ = 0;
  DefaultsFile d_;
  // Initialised from d_, so it must stay declared after it.
  NetDetectSettings settings_ = d_.settings();
};

TEST_F(ConnectionManagerTest, CaptivePortalDetectionReportsThePortalOnce) {
  ProbePages pages;
  ASSERT_TRUE(pages.start());
  // This is the user's defaults file, separate from the per-test file in defaults_. The
  // captive-portal address is read from here, so writing it to defaults_ would have no effect on
  // the probe.
  QSettings user(AppConfigurationInfo::GetStandardUserDefaultsPath(), QSettings::IniFormat);
  user.setValue("CaptivePortalDetectionAddress", pages.url("success.html"));
  user.setValue("CaptivePortalUserAgent", "kova-test");
  user.sync();
  service().handleMessage("NTStartCaptivePortalDetection", {});
  // An open network is reported by silence, so there is no event to wait for and the test gives
  // the probe a fixed time.
  kova::test::settle(1500);
  EXPECT_TRUE(recorder_->lines().isEmpty()) << recorder_->lines().join(",").toStdString();

  user.setValue("CaptivePortalDetectionAddress", pages.url("hotspot.html"));
  user.sync();
  service().handleMessage("NTStartCaptivePortalDetection", {});
  ASSERT_TRUE(kova::test::waitFor([&] { return recorder_->has("captive:" + pages.url("hotspot.html")); }, 10000));
  // Comparing the whole list, not looking for one entry, is what proves that the portal was
  // reported only once.
  EXPECT_EQ(recorder_->changes(), QStringList{"change:3"});
  EXPECT_EQ(service().reachabilityDetails().networkType, NetworkTypeCaptivePortal);
}

// The environment names a proxy for the test's life (every spelling curl reads, no exceptions).
class EnvironmentProxy {
public:
  explicit EnvironmentProxy(const QByteArray &address) {
    for (const char *name : kNames) {
      // The set flag is stored beside the value because qgetenv returns an empty array both for an
      // unset variable and for one set to nothing. The destructor needs the difference to restore
      // each exactly.
      saved_.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
      if (QByteArray(name).toLower().startsWith("no_")) qunsetenv(name);
      else qputenv(name, address);
    }
  }
  ~EnvironmentProxy() {
    for (const auto &s : saved_) {
      if (s.set) qputenv(s.name, s.value);
      else qunsetenv(s.name);
    }
  }

private:
  // The upper-case HTTP_PROXY is left out because curl ignores that spelling.
  static constexpr const char *kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  struct Saved {
    const char *name;
    QByteArray value;
    bool set;
  };
  QList<Saved> saved_;
};

// Both probes ask about this network, so a proxy the environment names is passed by: through it
// the portal check would read the proxy's error page as a portal, and the trust probe's refused
// tunnel as an untrusted network.
TEST_F(ConnectionManagerTest, ProbesGoDirectPastAProxyTheEnvironmentNames) {
  if (!TestPki::instance().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
  ProbePages pages;
  ProbePages proxy; // answers a proxy's request with an error page and refuses CONNECT
  ASSERT_TRUE(pages.start());
  ASSERT_TRUE(proxy.start());
  // The proxy's port is known only after start(), so the environment can be set no earlier. It is
  // restored when this object leaves the scope.
  EnvironmentProxy environment(QStringLiteral("http://127.0.0.1:%1").arg(proxy.port()).toUtf8());

  QSettings user(AppConfigurationInfo::GetStandardUserDefaultsPath(), QSettings::IniFormat);
  user.setValue("CaptivePortalDetectionAddress", pages.url("success.html"));
  user.sync();
  service().handleMessage("NTStartCaptivePortalDetection", {});
  kova::test::settle(1500);
  // Had the request gone through the proxy, its error page would lack "Success" and a captive
  // report would show up here.
  EXPECT_TRUE(recorder_->lines().isEmpty()) << recorder_->lines().join(",").toStdString();

  const int port = freePort();
  const QString internal = QStringLiteral("127.0.0.1:%1").arg(port);
  const auto header = kova::profile::encryptedString(internal);
  ASSERT_TRUE(header.has_value()) << "the string cipher key cannot be read";
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(), {"--port", QString::number(port), "--x-kova", *header}));
  service().startDetection(Controller("127.0.0.1", internal, "Loopback"));
  ASSERT_TRUE(kova::test::waitFor([&] { return recorder_->lines().filter("finishTrust:").size() > 0; }, 10000));
  EXPECT_TRUE(recorder_->has(QString("finishTrust:%1").arg(NetworkTypeTrusted))) << recorder_->lines().join(",").toStdString();
  EXPECT_TRUE(gw.waitForEvent("PROBE served"));
}

// A detection that runs again on a network found captive (the tunnel's teardown changed the
// routes, or the machine woke) publishes nothing until its own captive-portal check has answered:
// an "untrusted" on the way would let an automatic login connect behind the portal. The trust
// probe here fails at once (nothing listens on the internal address), the portal answers late.
TEST_F(ConnectionManagerTest, ADetectionOnACaptiveNetworkSettlesOnlyWithItsPortalCheck) {
  ProbePages pages;
  ASSERT_TRUE(pages.start());
  // Switches the port checks off, so their waiting time cannot blur the timing this test depends
  // on.
  defaults_.set("DisablePortChecking", true);
  QSettings user(AppConfigurationInfo::GetStandardUserDefaultsPath(), QSettings::IniFormat);
  const auto probeAt = [&](const char *page) {
    user.setValue("CaptivePortalDetectionAddress", pages.url(page));
    user.sync();
  };
  // The port is closed again by the time it is used, so the trust probe is refused quickly and the
  // untrusted verdict is ready long before the portal page answers.
  const Controller gateway("127.0.0.1", QStringLiteral("127.0.0.1:%1").arg(freePort()), "Loopback");
  // Reruns the detection and checks it halfway: the slow page needs 1500 ms, and after 750 ms the
  // detection must still be in progress with no change published. It then waits for the end, and
  // the callers check which verdict came out.
  const auto rerunUntilVerdict = [&](const char *what) {
    recorder_->clear();
    service().startDetection(gateway);
    EXPECT_TRUE(kova::test::waitFor([&] { return recorder_->has("willStartTrust"); }, 3000)) << what;
    // The trust probe has long failed; the portal check is still out.
    kova::test::settle(int(ProbePages::kSlowSeconds * 1000 / 2));
    EXPECT_TRUE(service().isNetworksDetectionInProgress()) << what;
    EXPECT_TRUE(recorder_->changes().isEmpty()) << what << ": " << recorder_->lines().join(",").toStdString();
    EXPECT_TRUE(kova::test::waitFor([&] { return recorder_->lines().filter("finishTrust:").size() > 0; }, 8000)) << what;
    // Lets a surplus callback arrive before the caller compares the complete list of changes.
    kova::test::settle(300);
  };

  probeAt("hotspot.html");
  // The quick page brings the service into the captive state that the reruns below start from.
  service().handleMessage("NTStartCaptivePortalDetection", {});
  ASSERT_TRUE(kova::test::waitFor([&] { return service().reachabilityDetails().networkType == NetworkTypeCaptivePortal; }, 5000));
  // The type can be set before the remaining callbacks are delivered. Without the pause they could
  // land after the recorder is cleared and count towards the next run.
  kova::test::settle(200);

  // The portal is still there: captive again, never untrusted on the way.
  probeAt("slow/hotspot.html");
  rerunUntilVerdict("portal still there");
  EXPECT_EQ(recorder_->changes(), QStringList{"change:3"}) << recorder_->lines().join(",").toStdString();
  EXPECT_TRUE(recorder_->has("finishTrust:3"));
  EXPECT_TRUE(recorder_->has("captive:" + pages.url("slow/hotspot.html")));
  EXPECT_EQ(service().reachabilityDetails().networkType, NetworkTypeCaptivePortal);

  // The user signed in at the portal: the trust verdict goes out once the check says so.
  probeAt("slow/success.html");
  rerunUntilVerdict("portal gone");
  // Nobody answers on the internal address, so the held-back verdict is 2. It must be the only
  // change, with no second report of the portal.
  EXPECT_EQ(recorder_->changes(), QStringList{"change:2"}) << recorder_->lines().join(",").toStdString();
  EXPECT_TRUE(recorder_->has("finishTrust:2"));
  EXPECT_EQ(service().reachabilityDetails().networkType, NetworkTypeUntrusted);
  EXPECT_FALSE(service().isNetworksDetectionInProgress());

  // A first detection on a network not known captive publishes its trust verdict at once.
  recorder_->clear();
  service().startDetection(gateway);
  ASSERT_TRUE(waitForVerdict());
  EXPECT_EQ(recorder_->changes(), QStringList{"change:2"});
  kova::test::waitFor([&] { return service().reachabilityDetails().networkType == NetworkTypeUntrusted; }, 3000);
  // The slow portal check of this run may still be out. Waiting 1500 + 500 = 2000 ms lets it
  // finish before the next step changes the page address and makes the network captive again.
  kova::test::settle(int(ProbePages::kSlowSeconds * 1000) + 500);

  // Detection stopped while the check is out: nothing was learnt, the network stays captive.
  probeAt("hotspot.html");
  service().handleMessage("NTStartCaptivePortalDetection", {});
  ASSERT_TRUE(kova::test::waitFor([&] { return service().reachabilityDetails().networkType == NetworkTypeCaptivePortal; }, 5000));
  kova::test::settle(200);
  probeAt("slow/success.html");
  recorder_->clear();
  service().startDetection(gateway);
  ASSERT_TRUE(kova::test::waitFor([&] { return recorder_->has("willStartTrust"); }, 3000));
  // The stop comes about 300 ms into a page that takes 1500 ms, so the portal check is certainly
  // unanswered.
  kova::test::settle(300);
  service().stopReachabilityTest();
  ASSERT_TRUE(kova::test::waitFor([&] { return recorder_->has("stopped"); }, 3000));
  // Waits past the moment at which the page would have answered, so a late reply that still
  // changed the type would be caught.
  kova::test::settle(int(ProbePages::kSlowSeconds * 1000) + 500);
  EXPECT_TRUE(recorder_->changes().isEmpty()) << recorder_->lines().join(",").toStdString();
  EXPECT_EQ(service().reachabilityDetails().networkType, NetworkTypeCaptivePortal);
  EXPECT_FALSE(service().isNetworksDetectionInProgress());
}

// ---- the service on the bus --------------------------------------------------------------------

class NullHost : public kova::app::ServiceHost {
public:
  // The host offers no application state. The detection does not depend on it here, because the
  // manager gets the fixture's state_ directly.
  const kova::app::ApplicationStateInfo *appState() const override { return nullptr; }
  void addConnectionLog(const QVariantMap &) override {}
};

TEST_F(ConnectionManagerTest, BusMessagesReachTheDetection) {
  NullHost host;
  state_.status = kova::VpnState::Connected;
  // The bus service takes ownership of its manager, so the test builds one here and does not use
  // the fixture's service(). recorder_ therefore stays null, and waitForVerdict() and lastType()
  // cannot be used in this test.
  kova::control::ConnectionManagerService bus(&host, std::make_unique<ConnectionManager>(state_, session(), loop_, defaults_.settings()));
  DelegateRecorder recorder(bus.manager());
  auto start = kova::app::Message::messageWithType("NTStartDetection");
  // The Controller travels inside the message as a QVariant, and the external address checked
  // below shows that it reached the manager intact.
  start.setItem("ControllerParameter", QVariant::fromValue(Controller("127.0.0.1", "10.1.1.1", "Main")));
  bus.sendMsg(start);
  ASSERT_TRUE(kova::test::waitFor([&] { return recorder.has("change:0"); }, 3000));
  EXPECT_EQ(bus.manager().reachabilityDetails().controller->external_ip(), "127.0.0.1");
  // What the application state and the VPN service read.
  EXPECT_EQ(bus.reachabilityDetails().networkType, 0);
  EXPECT_EQ(bus.networkType(), 0);
  EXPECT_FALSE(bus.isNetworksDetectionInProgress());
  bus.sendMsg(kova::app::Message::messageWithType("NTStopDetection"));
  EXPECT_TRUE(kova::test::waitFor([&] { return recorder.has("stopped"); }, 2000));
}

// ---- interface information without a network of its own ------------------------------------------

TEST(InterfaceInformation, SecurityNumbersAndTheirTexts) {
  // With all three numbers 0 the network is open, and with only the first set it is WEP. Otherwise
  // the field that is filled decides: 0x108 in wpa alone is WPA Personal, in both fields it is
  // Mixed, and a value in rsn alone is WPA2. With 0x208 the same pattern gives the Enterprise
  // texts.
  struct Case { uint32_t flags, wpa, rsn; const char *text; } cases[] = {
      {0, 0, 0, "Open"},
      {1, 0, 0, "WEP"},
      {1, 0x108, 0, "WPA Personal"},
      {1, 0x108, 0x108, "WPA Personal Mixed"},
      {1, 0, 0x188, "WPA2 Personal"},
      {1, 0x208, 0, "WPA Enterprise"},
      {1, 0x208, 0x208, "WPA Enterprise Mixed"},
      {1, 0, 0x208, "WPA2 Enterprise"},
      {1, 0, 0x408, "Unknown"},   // WPA3 Personal: a kind newer than the table
      {0, 0, 0x800, "Unknown"},   // OWE
  };
  for (const auto &c : cases)
    EXPECT_EQ(NetworkUtils::getSecurityStringForType(SystemWifiInfo::securityFromAccessPoint(c.flags, c.wpa, c.rsn)), c.text)
        << c.flags << "/" << c.wpa << "/" << c.rsn;
  // These type numbers give texts that none of the rows above expects. 11 lies just past the last
  // known type and -1 below the first, and both must give "Unknown" instead of reading outside the
  // table.
  EXPECT_EQ(NetworkUtils::getSecurityStringForType(5), "Personal");
  EXPECT_EQ(NetworkUtils::getSecurityStringForType(6), "Dynamic WEP");
  EXPECT_EQ(NetworkUtils::getSecurityStringForType(10), "Enterprise");
  EXPECT_EQ(NetworkUtils::getSecurityStringForType(11), "Unknown");
  EXPECT_EQ(NetworkUtils::getSecurityStringForType(-1), "Unknown");
}

TEST(InterfaceInformation, WorkgroupFromTheSambaSettings) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/smb.conf";
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Only the global section counts, so the value under [homes] must be skipped. The section name
  // is matched despite its blanks and capitals, the key in any case, and the value is trimmed,
  // which turns "  CORP " into "CORP".
  f.write("[homes]\n   workgroup = WRONG\n[ Global ]\n   server string = x\n   WorkGroup =  CORP \n[printers]\n");
  f.close();
  EXPECT_EQ(NetworkUtils::workgroup(path), "CORP");
  // A missing file gives an empty name and is not treated as an error.
  EXPECT_EQ(NetworkUtils::workgroup(dir.path() + "/missing.conf"), "");
  EXPECT_TRUE(NetworkUtils::osVersion().contains(QRegularExpression("^\\d+\\.\\d+\\.\\d+$")));
}

// ---- location permission -------------------------------------------------------------------

TEST(LocationPermission, OnlyANotGrantedStatusAsksForTheAlert) {
  // Statuses 0 to 2 lead to the alert and 3 and 4 do not. The 7 shows that a number outside the
  // known statuses does not raise it either.
  struct Case { int status; bool alert; } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {4, false}, {7, false}};
  for (const auto &c : cases) {
    // The status source is a callback and the delay is zero, so the test neither asks the system
    // nor waits long for the alert.
    LocationPermissionHandler handler([&] { return c.status; }, std::chrono::milliseconds(0));
    int alerts = 0;
    QString message;
    QObject::connect(&handler, &LocationPermissionHandler::permissionAlertRequested,
                     [&](const QString &m, const QString &) { ++alerts; message = m; });
    handler.requestLocationPermission();  // asking never shows the alert
    kova::test::settle(50);
    EXPECT_EQ(alerts, 0) << c.status;
    handler.checkLocationPermissionStatus();
    // The alert does not have to come within the call itself, so the events are given time before
    // the count is compared. Exactly one alert is expected, not at least one.
    kova::test::settle(100);
    EXPECT_EQ(alerts, c.alert ? 1 : 0) << c.status;
    if (c.alert) {
      EXPECT_EQ(message, "Location Permission");
    }
  }
  // Linux has no permission to withhold: the default source is granted.
  EXPECT_EQ(LocationPermissionHandler().authorizationStatus(), kLocationAuthorizedAlways);
}

} // namespace

int main(int argc, char **argv) {
  // Declared before the application object, so the directory is removed only after that object is
  // gone.
  QTemporaryDir home;
  // The variables are set before any Qt or logging code works out a path, so settings and logs
  // land in the temporary directory and the user's own files are neither read nor changed.
  qputenv("HOME", home.path().toLocal8Bit());
  qputenv("XDG_DATA_HOME", home.path().toLocal8Bit() + "/data");
  qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit() + "/config");
  qputenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit());
  QDir().mkpath(home.path() + "/config");
  Log::logFileName("KovaUI");
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
