// The software-update lookup against a local HTTPS stand-in with a test CA.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <future>

#include "app/bus/message_types.h"
#include "app/update/auto_update_service.h"
#include "gateway/test_gateway.h"
#include "profile/gateway/url_session_manager.h"

namespace kova::app {
namespace {

// The helper script runs as a child process, and test and script talk only through files in dir_:
// the reply body, the port it reports and its request log. That lets a test change the answer
// between two lookups without restarting the server.
class LookupServer {
public:
  // This body runs before the members are destroyed, so the script has ended by the time dir_
  // removes the directory it works in.
  ~LookupServer() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  // Gives true only when the script has published a port above 0. The ready file is polled every
  // 20 ms for up to 10 seconds, and the first open that succeeds decides: text that is no number
  // becomes 0 and ends the wait with false. So the port must be in the file by the time it can be
  // opened.
  bool start(double delaySeconds = 0) {
    const QString ready = dir_.path() + "/ready";
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start("python3", {test::sourceDir() + "/tests/app/update/update-lookup-server", "--cert-dir",
                               test::TestPki::instance().serverDir(), "--reply", replyPath(), "--ready-file", ready,
                               "--requests", dir_.path() + "/requests", "--delay", QString::number(delaySeconds)});
    if (!process_.waitForStarted(5000)) return false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
      QFile f(ready);
      if (f.open(QIODevice::ReadOnly)) {
        port_ = f.readAll().trimmed().toInt();
        return port_ > 0;
      }
      QThread::msleep(20);
    }
    return false;
  }
  // The body is served as raw bytes, so a test can also send text that is no JSON. Truncating
  // keeps the tail of a longer earlier reply out of a shorter one.
  void reply(const QByteArray &body) {
    QFile f(replyPath());
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(body);
  }
  // Valid only after start() has succeeded, since port_ is 0 until then.
  QString base() const { return QStringLiteral("https://localhost:%1").arg(port_); }
  QStringList requests() const {
    QFile f(dir_.path() + "/requests");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts) : QStringList{};
  }

private:
  QString replyPath() const { return dir_.path() + "/reply.json"; }
  QTemporaryDir dir_;
  QProcess process_;
  int port_ = 0;
};

// opened_ stands in for the browser: the service's opener appends to it. That opener captures the
// fixture, so a service must not outlive the test that made it.
class UpdateTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(test::TestPki::instance().ok());
    profile::URLSessionManager::sharedInstance().setTrustFolder(test::TestPki::instance().caDir());
    server_.reply("{}");
  }
  std::unique_ptr<AutoUpdateService> service(const QString &base, double timeout = 10) {
    UpdateLookupSettings s;
    s.lookupBaseUrl = base;
    s.bundleIdentifier = "com.zarvo.kova.MacKova";
    s.installedVersion = "4.7.9";
    s.timeoutSeconds = timeout;
    return std::make_unique<AutoUpdateService>(nullptr, s, profile::URLSessionManager::sharedInstance(),
                                               [this](const QUrl &u) {
                                                 opened_ << u.toString();
                                                 return true;
                                               });
  }
  // The lookup blocks its caller, so it runs off the main thread as in the application.
  static QString lookup(AutoUpdateService &s) {
    // get() waits for the thread, which keeps the captured reference valid until getVersion() has
    // returned.
    return std::async(std::launch::async, [&s] { return s.getVersion(); }).get();
  }
  // The tests read opened_ straight after this call without running an event loop, so they rely on
  // the message being handled before sendMsg() returns.
  void startUpgrade(AutoUpdateService &s) { s.sendMsg(Message::messageWithType(msg::kStartAutoUpgrade)); }

  LookupServer server_;
  QStringList opened_;
};

TEST_F(UpdateTest, ANewerVersionIsFoundAndItsStorePageOpened) {
  ASSERT_TRUE(server_.start());
  auto s = service(server_.base());
  // Before any lookup there is no page to open.
  startUpgrade(*s);
  EXPECT_TRUE(opened_.isEmpty());

  server_.reply(R"({"resultCount":1,"results":[{"version":"5.0.1","trackViewUrl":"https://store.example.net/app/kova?mt=12&uo=4"}]})");
  EXPECT_EQ(lookup(*s), "5.0.1");
  EXPECT_EQ(s->availableVersion(), "5.0.1");
  // The store address loses its uo parameter and keeps mt: "?mt=12&uo=4" becomes "?mt=12".
  EXPECT_EQ(s->appStoreURL(), "https://store.example.net/app/kova?mt=12");
  // Exactly one request is logged, so the early upgrade message above did not cause a lookup of
  // its own.
  EXPECT_EQ(server_.requests(), QStringList{"/lookup?bundleId=com.zarvo.kova.MacKova"});
  startUpgrade(*s);
  EXPECT_EQ(opened_, QStringList{"https://store.example.net/app/kova?mt=12"});
}

TEST_F(UpdateTest, TheSameVersionOpensNothing) {
  ASSERT_TRUE(server_.start());
  auto s = service(server_.base());
  server_.reply(R"({"results":[{"version":"4.7.9","trackViewUrl":"https://store.example.net/app/kova"}]})");
  EXPECT_EQ(lookup(*s), "4.7.9");
  startUpgrade(*s);
  EXPECT_TRUE(opened_.isEmpty());
}

TEST_F(UpdateTest, MalformedAnswersLeaveTheInstalledVersion) {
  ASSERT_TRUE(server_.start());
  auto s = service(server_.base());
  // A good answer comes first, so the cases below show a return to the installed 4.7.9 and not to
  // the last version found, 5.0.0.
  server_.reply(R"({"results":[{"version":"5.0.0","trackViewUrl":"https://store.example.net/a"}]})");
  ASSERT_EQ(lookup(*s), "5.0.0");
  // Without a usable record the installed version is returned. A record whose version is missing
  // or is no string gives an empty string instead.
  const std::pair<const char *, const char *> cases[] = {
      {"this is not json", "4.7.9"},
      {R"({"results":[]})", "4.7.9"},
      {R"({"results":"none"})", "4.7.9"},
      {R"([1,2,3])", "4.7.9"},
      {R"({"results":[{"trackViewUrl":"https://store.example.net/b"}]})", ""},  // a record without a version
      {R"({"results":[{"version":7}]})", ""},
  };
  for (const auto &[body, want] : cases) {
    server_.reply(body);
    EXPECT_EQ(lookup(*s).toStdString(), want) << body;
  }
  // This page comes from the fifth case: a record without a version still replaces the page, and
  // the sixth, which has no address, leaves it alone.
  EXPECT_EQ(s->appStoreURL(), "https://store.example.net/b");
  // A store page that is not https is never kept or opened.
  server_.reply(R"({"results":[{"version":"5.0.0","trackViewUrl":"file:///etc/passwd"}]})");
  // The version of such a record still counts; only its address is dropped, so the earlier page
  // stays.
  EXPECT_EQ(lookup(*s), "5.0.0");
  EXPECT_EQ(s->appStoreURL(), "https://store.example.net/b");
}

TEST_F(UpdateTest, ASlowServiceTimesOutToTheInstalledVersion) {
  // The reply is held for 20 seconds against a time limit of 1. The bound of 8 seconds below
  // leaves room for a slow machine, yet a lookup that waited for the answer would miss it, and
  // would also return 9.9.9.
  ASSERT_TRUE(server_.start(20));
  auto s = service(server_.base(), 1);
  server_.reply(R"({"results":[{"version":"9.9.9"}]})");
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(lookup(*s), "4.7.9");
  EXPECT_LT(t.elapsed(), 8000);
}

TEST_F(UpdateTest, OnlyHttpsLookupsAreMade) {
  auto s = service("http://localhost:1");
  EXPECT_FALSE(AutoUpdateService::lookupUrl({"http://updates.example.net", "b", "1", 1}).isValid());
  // The slash at the end of the base is not doubled, and the space in the identifier is sent as
  // %20.
  EXPECT_EQ(AutoUpdateService::lookupUrl({"https://updates.example.net/v1/", "com.x y", "1", 1}).toString(QUrl::FullyEncoded),
            "https://updates.example.net/v1/lookup?bundleId=com.x%20y");
  EXPECT_EQ(lookup(*s), "4.7.9");
}

} // namespace
} // namespace kova::app

// The Qt application object has to exist before the tests use QProcess and the service, so the
// program brings its own main.
int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
