// The gateway client against servers that stall, trickle or never stop: every
// operation ends within the time it is given, and each kind of answer (profile,
// page, logo) is refused past its size. Slow servers come from slow-gateway beside
// this file; per-kind sizes from the test gateway serving large files.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "gateway/gateway_session.h"
#include "gateway/test_gateway.h"
#include "profile/gateway/download_config.h"
#include "profile/gateway/gateway_address.h"

using namespace kova::profile;
using kova::test::TestGateway;
using kova::test::TestPki;

namespace {

// slow-gateway on a free loopback port.
class SlowGateway {
 public:
  // Killing and then waiting up to five seconds lets the server exit before its QProcess goes
  // away. Nothing happens if start was never called.
  ~SlowGateway() {
    if (process_) {
      process_->kill();
      process_->waitForFinished(5000);
    }
  }
  // Returns true only with a running server and a positive port. After a failed start the process
  // object is kept, so the destructor still ends a child that came up but gave no port.
  bool start(const QString &mode) {
    const QString ready = dir_.path() + "/ready";
    process_ = std::make_unique<QProcess>();
    // The server's error output goes straight to the test's own, where a Python traceback can be
    // read beside the failed check.
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->start("python3", {kova::test::sourceDir() + "/tests/gateway/slow-gateway", "--cert-dir",
                                TestPki::instance().serverDir(), "--mode", mode, "--ready-file", ready});
    if (!process_->waitForStarted(5000)) return false;
    port_ = kova::test::waitForReadyPort(*process_, ready);
    return port_ > 0;
  }
  // Meaningful only after start has returned true; until then the port is 0.
  QString address() const { return "localhost:" + QString::number(port_); }

 private:
  // Declared before process_ and so destroyed after it: the directory holding the ready file
  // outlives the server.
  QTemporaryDir dir_;
  std::unique_ptr<QProcess> process_;
  int port_ = 0;
};

class GatewayLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test goes on without
    // certificates.
    if (!TestPki::instance().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    // The tests share one URLSessionManager, so each starts from a reset session.
    kova::test::resetGatewaySession(TestPki::instance().caDir());
  }
  static Controller gateway(const QString &address) { return Controller(address, address, "Limits"); }

  // Returns the full path, or an empty string if the file can't be opened. Writing the same name
  // again replaces the old content. The file is closed on return, so a server started afterwards
  // reads all of it.
  QString writeFile(const QString &name, const QByteArray &bytes) {
    QFile f(work_.path() + "/" + name);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write(bytes);
    return f.fileName();
  }

  QTemporaryDir work_;
};

// The generous bound on an operation given 1.5 s: far below the 120 s that a
// request used to wait whatever its caller said.
constexpr qint64 kBoundMs = 15000;
constexpr double kLimitSeconds = 1.5;

// One row: the mode goes to slow-gateway, and the operation runs one client call, checks that it
// fails and returns the error it filled in.
struct SlowCase {
  const char *name;
  const char *mode;
  std::function<GatewayError(QVDownloadConfig &)> operation;
};

TEST_F(GatewayLimitsTest, SlowAndSilentServersEndAtTheGivenTime) {
  const std::vector<SlowCase> cases = {
      {"sign-in and profile, no TLS handshake", "silent-tcp",
       [](QVDownloadConfig &d) {
         GatewayError e;
         EXPECT_FALSE(d.downloadConfigFromExternalIP(kLimitSeconds, &e, true));
         return e;
       }},
      {"sign-in and profile, request never answered", "silent-https",
       [](QVDownloadConfig &d) {
         GatewayError e;
         EXPECT_FALSE(d.downloadConfigFromExternalIP(kLimitSeconds, &e, true));
         return e;
       }},
      {"profile over the inner address, never answered", "silent-https",
       [](QVDownloadConfig &d) {
         // A short delay, 200 ms of the 1500 ms allowed, leaves most of the limit for the request
         // itself.
         d.internalDownloadDelayMs = 200;
         GatewayError e;
         EXPECT_FALSE(d.downloadConfigFromInternalIP(kLimitSeconds, &e, QString()));
         return e;
       }},
      {"authentication-profile page, trickled", "trickle",
       [](QVDownloadConfig &d) {
         GatewayError e;
         // A trickling server is never silent for long, so a limit on idle time alone might never
         // fire; the limit has to cover the whole transfer.
         EXPECT_FALSE(d.getAuthProfiles(true, &e, kLimitSeconds));
         return e;
       }},
      {"logo, trickled", "trickle",
       [](QVDownloadConfig &d) {
         GatewayError e;
         EXPECT_FALSE(d.downloadLogo(false, &e, kLimitSeconds));
         return e;
       }},
      {"profile request alone, trickled", "trickle",
       [](QVDownloadConfig &d) {
         GatewayError e;
         EXPECT_FALSE(d.doGETConfigOperation(d.controller->external_ip(), false, &e, QString(), kLimitSeconds));
         return e;
       }},
  };
  for (const SlowCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own server and client, and the server is killed at the end of the round.
    SlowGateway server;
    ASSERT_TRUE(server.start(c.mode));
    QVDownloadConfig download(gateway(server.address()), AuthProfile("Corp", ""), "alice", "pw");
    QElapsedTimer timer;
    timer.start();
    const GatewayError error = c.operation(download);
    const qint64 elapsed = timer.elapsed();
    EXPECT_EQ(error.domain, kDomainConfig);
    EXPECT_EQ(error.code, kURLErrorTimedOut) << error.localizedDescription().toStdString();
    EXPECT_LT(elapsed, kBoundMs);
    // Ending in time is not enough: the request must be gone from the shared manager too, or it
    // would still be counted in the next row.
    EXPECT_EQ(URLSessionManager::sharedInstance().getTasksCount(), 0);
  }
}

TEST_F(GatewayLimitsTest, SignInAndProfileShareOneTimeLimit) {
  // The sign-in is answered at once; the profile request then stalls. The whole
  // operation still ends at the caller's limit, not at a fresh limit per request.
  TestGateway gw;
  // The password matches the one given to the client below, so the sign-in succeeds and only the
  // profile can stall.
  QJsonObject users{{"alice", QJsonObject{{"password", "pw"}}}};
  const QString usersFile = writeFile("users.json", QJsonDocument(users).toJson());
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(), {"--users", usersFile, "--profile",
                                                         writeFile("p.xml", "<kova_profile/>"), "--config-delay",
                                                         "60"}));
  QVDownloadConfig download(gateway(gw.address()), AuthProfile("Corp", ""), "alice", "pw");
  QElapsedTimer timer;
  timer.start();
  GatewayError error;
  EXPECT_FALSE(download.downloadConfigFromExternalIP(2.0, &error, true));
  EXPECT_EQ(error.code, kURLErrorTimedOut);
  // The 2 s limit in milliseconds plus 5 s of slack for a busy machine, still far below the 60 s
  // delay of the profile.
  EXPECT_LT(timer.elapsed(), 2000 + 5000);
  // Shows that the time ran out after the sign-in, not during it.
  EXPECT_TRUE(gw.events().contains("LOGIN alice ok"));
}

TEST_F(GatewayLimitsTest, LimitsWithoutANumberTakeTheDefault) {
  // NaN needs its own row because every ordered comparison with it is false: a plain test for
  // "zero or less" would let it through.
  for (double given : {0.0, -1.0, std::nan(""), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(gatewayTimeoutSeconds(given), kDefaultGatewayTimeoutSeconds) << given;
  }
  EXPECT_EQ(gatewayTimeoutSeconds(2.5), 2.5);
  // Infinity is not required to give the default, only something finite: at most a day, 86400 s.
  EXPECT_LE(gatewayTimeoutSeconds(std::numeric_limits<double>::infinity()), 24 * 3600);
  EXPECT_EQ(GatewayRequest().timeoutSeconds, kDefaultGatewayTimeoutSeconds);
  EXPECT_LE(kDefaultGatewayTimeoutSeconds, 60);
}

TEST_F(GatewayLimitsTest, EndlessAnswersStopAtTheirLimit) {
  for (const char *mode : {"endless", "endless-headers"}) {
    SCOPED_TRACE(mode);
    SlowGateway server;
    ASSERT_TRUE(server.start(mode));
    GatewayRequest request;
    request.url = gatewayUrl(server.address(), "/kova/login");
    // Set well above the 15 s bound checked below, so the size limit has to end the request, not
    // the clock.
    request.timeoutSeconds = 60;
    QElapsedTimer timer;
    timer.start();
    const GatewayReply reply = URLSessionManager::sharedInstance().fetchResponse(request);
    // Fatal, because the next line reads the error through the optional.
    ASSERT_TRUE(reply.error.has_value());
    EXPECT_EQ(reply.error->code, kURLErrorDataLengthExceedsMaximum);
    // What arrived before the limit is not handed over as a partial answer.
    EXPECT_FALSE(reply.data.has_value());
    EXPECT_LT(timer.elapsed(), kBoundMs);
  }
}

// One row: bytes is both the size of the file served and, where taken is true, the size that must
// come back.
struct SizeCase {
  const char *name;
  qint64 bytes;
  std::function<std::optional<QByteArray>(QVDownloadConfig &, GatewayError &)> fetch;
  bool taken;
};

TEST_F(GatewayLimitsTest, EachKindOfAnswerHasItsOwnSize) {
  // Bodies that are all letters: the page cutter finds no list in them, so a page
  // that is taken fails later with -16, never with -1103.
  const auto profile = [](QVDownloadConfig &d, GatewayError &e) {
    return d.downloadConfigFromExternalIP(60, &e, true);
  };
  // Fits the page call to the common signature. A list becomes the four bytes "list", which can't
  // match the size check, so page rows work only with taken set to false.
  const auto page = [](QVDownloadConfig &d, GatewayError &e) -> std::optional<QByteArray> {
    auto list = d.getAuthProfiles(true, &e, 60);
    return list ? std::optional<QByteArray>(QByteArray("list")) : std::nullopt;
  };
  const auto logo = [](QVDownloadConfig &d, GatewayError &e) { return d.downloadLogo(false, &e, 60); };
  // Limits are inclusive: a body of exactly the limit is taken and one byte more is refused. The
  // first row shows that a profile is not held to the page limit.
  const std::vector<SizeCase> cases = {
      {"profile larger than a page", 2 * kMaxGatewayPageBytes, profile, true},
      {"profile at its limit", kMaxGatewayProfileBytes, profile, true},
      {"profile past its limit", kMaxGatewayProfileBytes + 1, profile, false},
      {"page past its limit", kMaxGatewayPageBytes + 1, page, false},
      {"logo at its limit", kMaxGatewayLogoBytes, logo, true},
      {"logo past its limit", kMaxGatewayLogoBytes + 1, logo, false},
  };
  QJsonObject users{{"alice", QJsonObject{{"password", "pw"}}}};
  const QString usersFile = writeFile("users.json", QJsonDocument(users).toJson());
  for (const SizeCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The same file serves as profile, logo and page; the row's fetch decides which limit applies.
    const QString body = writeFile("body", QByteArray(c.bytes, 'k'));
    TestGateway gw;
    ASSERT_TRUE(gw.start(TestPki::instance().serverDir(),
                         {"--users", usersFile, "--profile", body, "--logo", body, "--auth-page", body}));
    // SetUp runs once for the whole table, so cookies from the previous row's gateway have to be
    // cleared here.
    URLSessionManager::sharedInstance().clearCookies();
    QVDownloadConfig download(gateway(gw.address()), AuthProfile("Corp", ""), "alice", "pw");
    GatewayError error;
    const auto got = c.fetch(download, error);
    if (c.taken) {
      ASSERT_TRUE(got.has_value()) << error.code;
      // The full length must arrive; a body cut off at some limit would fail here.
      EXPECT_EQ(got->size(), c.bytes);
    } else {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(error.domain, kDomainConfig);
      // The exact code matters: a refusal for size must not be confused with a timeout or a page
      // that can't be parsed.
      EXPECT_EQ(error.code, kURLErrorDataLengthExceedsMaximum);
    }
  }
}

}  // namespace
