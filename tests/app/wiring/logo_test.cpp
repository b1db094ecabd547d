// The logo table against the test HTTPS gateway: the manager asks, the wiring fetches with the
// server certificate validated, and only a complete image of bounded size replaces the stored
// logo; a truncated, oversized, empty or refused answer keeps the old one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/manager/manager_fixture.h"
#include "app/wait_for.h"
#include "app/wiring/manager_delegates.h"
#include "gateway/test_gateway.h"
#include "profile/gateway/url_session_manager.h"

using namespace kova::app;
using namespace kova::app::test;

namespace {

class LogoTest : public ManagerTest {
protected:
  // The order matters: the gateway must be running before its address can go into the controller,
  // and the default profile must be in place before runStartup().
  void SetUp() override {
    if (!kova::test::TestPki::instance().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    ManagerTest::SetUp();
    auto &session = kova::profile::URLSessionManager::sharedInstance();
    // The session manager is shared, so certificates accepted earlier are dropped; otherwise one
    // of them could let a connection through that the test CA did not vouch for.
    session.acceptedCertificates().clear();
    session.setTrustFolder(kova::test::TestPki::instance().caDir());
    logoPath = tmp.path() + "/support/kova_logo";
    logoSource = tmp.path() + "/served_logo";
    ASSERT_TRUE(gateway.start(kova::test::TestPki::instance().serverDir(), {"--logo", logoSource}));
    const auto p = storeDefaultProfile(true);
    p->setDefaultController(kova::profile::Controller(gateway.address(), "127.0.0.1", "Test gateway"));
    profiles->setDefaultProfile(p);
    runStartup();
  }
  // Hands the manager the real fetch function in place of a fake. It reads logoPath, so it has to
  // be called after SetUp() has filled that in.
  void configure(ApplicationManager::Collaborators &c) override {
    c.fetchLogo = fetchGatewayLogo;
    c.logoFilePath = logoPath;
  }

  // The marker text keeps a missing file apart from an empty one, so a failure shows which of the
  // two happened.
  QByteArray storedLogo() const {
    QFile f(logoPath);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
  }

  kova::test::TestGateway gateway;
  QString logoPath, logoSource;
};

QByteArray readFixture(const char *name) {
  QFile f(kova::test::sourceDir() + "/tests/gateway/data/" + name);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so both need
// static storage.
int argc = 1;
char arg0[] = "logo_test";
char *argv[] = {arg0, nullptr};

TEST_F(LogoTest, OnlyACompleteBoundedImageReplacesTheLogo) {
  static QCoreApplication *app = new QCoreApplication(argc, argv);
  (void)app;
  const QByteArray png = readFixture("logo.png");
  // Also catches a missing fixture file, which readFixture() returns as an empty array.
  ASSERT_TRUE(isAcceptableLogoImage(png));
  // Starts with the whole valid image, so the size is what sets it apart from a good answer: the
  // padding alone is already one byte over the limit.
  QByteArray oversized = png;
  oversized.append(QByteArray(kMaxLogoBytes + 1, '\0'));
  // The valid image must come first: it puts the logo in place that the four later cases have to
  // leave untouched. An empty array means an empty file is served, which differs from no file at
  // all.
  struct Case {
    const char *what;
    std::optional<QByteArray> served; // none: no file, the gateway answers 404
    QByteArray expected;
  } cases[] = {
      {"valid PNG", png, png},
      {"truncated", png.left(png.size() / 2), png},
      {"oversized", oversized, png},
      {"empty", QByteArray(), png},
      {"HTTP error", std::nullopt, png},
  };
  for (const auto &c : cases) {
    // Without this the file of the previous round would still be served in the case that needs
    // none.
    QFile::remove(logoSource);
    if (c.served) {
      // The file object ends with this block, which flushes and closes the file before the
      // download starts.
      QFile f(logoSource);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(*c.served);
    }
    manager->downloadAndSaveLogo();
    // The count must already be raised when downloadAndSaveLogo() returns, or this wait would end
    // at once and the old file would be compared. The event loop runs meanwhile, so results queued
    // for this thread can arrive.
    ASSERT_TRUE(waitFor([this] { return manager->logoFetchesRunning() == 0; }, 20000)) << c.what;
    EXPECT_EQ(storedLogo(), c.expected) << c.what;
  }
}

TEST(LogoImage, Checks) {
  const QByteArray png = readFixture("logo.png");
  EXPECT_TRUE(isAcceptableLogoImage(png));
  // A complete image followed by extra bytes is refused too, so a valid beginning is not enough.
  EXPECT_FALSE(isAcceptableLogoImage(png + "trailing"));
  EXPECT_FALSE(isAcceptableLogoImage("GIF89a not really"));
  EXPECT_FALSE(isAcceptableLogoImage("<svg xmlns='http://www.w3.org/2000/svg'/>"));
  // The explicit length is 4 leading bytes, 7 letters and 2 closing bytes. The escape before the
  // letters ends by itself, because g is no hexadecimal digit.
  EXPECT_FALSE(isAcceptableLogoImage(QByteArray("\xff\xd8\xff\xe0garbage\xff\xd9", 13)));
}

// A new logo download first cancels the one still running: a gateway that takes the connection
// and never answers does not hold the worker until the request's time limit.
TEST(LogoFetchCancel, CancelEndsTheFetchWaitingOnASilentGateway) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zeroing leaves the port at 0, which makes bind() choose a free one; getsockname() below reads
  // back which it was.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
  ASSERT_EQ(::listen(listener, 4), 0); // the kernel completes the handshake; nobody answers
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&local), &length), 0);
  const QString address = QStringLiteral("127.0.0.1:%1").arg(ntohs(local.sin_port));

  auto &session = kova::profile::URLSessionManager::sharedInstance();
  // The fetch blocks its caller, so it needs its own thread while this one cancels it. The address
  // is copied into the lambda.
  auto fetch = std::async(std::launch::async, [address] {
    return fetchGatewayLogo(kova::profile::Controller(address, QStringLiteral("127.0.0.1"), QStringLiteral("Silent")), false);
  });
  // Cancelling before the request is registered would find nothing to stop, and the fetch would
  // then run to its own limit. So the test first waits until the session counts a task.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (session.getTasksCount() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(session.getTasksCount(), 0) << "the logo request never started";

  cancelGatewayLogoFetch();
  // Far below the request's own 30-second limit.
  ASSERT_EQ(fetch.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the cancel did not end the fetch";
  // A cancelled fetch reports an error and no body, so it cannot be taken for an empty logo.
  const LogoAnswer answer = fetch.get();
  EXPECT_FALSE(answer.body.has_value());
  EXPECT_TRUE(answer.error.has_value());
  ::close(listener);
}

} // namespace
