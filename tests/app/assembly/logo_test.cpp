// The logo table against the test HTTPS gateway: the manager asks, the wiring fetches with the
// server certificate validated, and only a complete image of bounded size replaces the stored
// logo; a truncated, oversized, empty or refused answer keeps the old one. A logo download ends
// only the logo download before it, never another transfer of the shared session.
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
#include "support/wait_for.h"
#include "assembly/app/manager_delegates.h"
#include "gateway/test_gateway.h"
#include "profile/gateway/download_config.h"
#include "profile/gateway/url_session_manager.h"

using namespace kova::app;
using namespace kova::app::test;
using kova::test::waitFor;

namespace {

// Puts image files behind a local HTTPS gateway, lets the manager fetch them and compares what
// ends up at logoPath. SetUp points the default profile's controller at that gateway, so a case
// only has to change the file at logoSource. The cancellation tests do without the fixture and
// call fetchGatewayLogo directly, with std::async threads for the transfers that must overlap and
// SilentGateway for a request that stays pending. All the downloads go through one process-wide
// session, so its trust folder, accepted certificates and running tasks are state the tests share.
class LogoTest : public ManagerTest {
protected:
  void SetUp() override {
    if (!kova::test::TestPki::instance().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    ManagerTest::SetUp();
    auto &session = kova::profile::URLSessionManager::sharedInstance();
    session.acceptedCertificates().clear();
    session.setTrustFolder(kova::test::TestPki::instance().caDir());
    logoPath = tmp.path() + "/support/kova_logo";
    logoSource = tmp.path() + "/served_logo";
    // The file at logoSource does not exist yet; the cases create and remove it while the gateway
    // runs. The start comes before the controller is set, which needs the gateway's address.
    ASSERT_TRUE(gateway.start(kova::test::TestPki::instance().serverDir(), {"--logo", logoSource}));
    const auto p = storeDefaultProfile(true);
    p->setDefaultController(kova::profile::Controller(gateway.address(), "127.0.0.1", "Test gateway"));
    profiles->setDefaultProfile(p);
    runStartup();
  }
  void configure(ApplicationManager::Collaborators &c) override {
    c.fetchLogo = fetchGatewayLogo;
    // Takes logoPath as it stands when this runs, so SetUp has to assign the path before the
    // manager is configured.
    c.logoFilePath = logoPath;
  }

  QByteArray storedLogo() const {
    QFile f(logoPath);
    // The marker keeps a missing logo apart from one stored as an empty file, which would read as
    // an empty array.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
  }

  kova::test::TestGateway gateway;
  QString logoPath, logoSource;
};

// A fixture that cannot be opened gives an empty array and no failure, so a caller has to check
// the content before relying on it.
QByteArray readFixture(const char *name) {
  QFile f(kova::test::sourceDir() + "/tests/gateway/data/" + name);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A loopback port where the kernel completes the TCP handshake and nobody ever answers.
class SilentGateway {
public:
  SilentGateway() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which makes the kernel pick a free one; getsockname then reads it back.
    // If any step fails, port_ remains 0 and listening() is false.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &length) == 0)
      port_ = ntohs(local.sin_port);
  }
  // Closing the listener also resets connections still queued on it, so the object must outlive a
  // fetch that is meant to hang.
  ~SilentGateway() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  SilentGateway(const SilentGateway &) = delete;
  SilentGateway &operator=(const SilentGateway &) = delete;
  bool listening() const { return port_ != 0; }
  QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

private:
  int fd_ = -1;
  quint16 port_ = 0;
};

// At namespace scope because the application object keeps using them until the process ends.
int argc = 1;
char arg0[] = "logo_test";
char *argv[] = {arg0, nullptr};

TEST_F(LogoTest, OnlyACompleteBoundedImageReplacesTheLogo) {
  // Created on the first run and never deleted, so repeating the test in one process does not
  // construct a second application.
  static QCoreApplication *app = new QCoreApplication(argc, argv);
  (void)app;
  const QByteArray png = readFixture("logo.png");
  ASSERT_TRUE(isAcceptableLogoImage(png));
  QByteArray oversized = png;
  oversized.append(QByteArray(kMaxLogoBytes + 1, '\0'));
  // The order matters: the first row stores the image that the four rows after it expect to find
  // unchanged.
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
    QFile::remove(logoSource);
    // An empty QByteArray still counts as a value, so the "empty" row serves a file of zero bytes,
    // while nullopt leaves no file at all.
    if (c.served) {
      QFile f(logoSource);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(*c.served);
    }
    manager->downloadAndSaveLogo();
    // The fetch runs in the background, so the stored file may be compared only once no fetch is
    // left running.
    ASSERT_TRUE(waitFor([this] { return manager->logoFetchesRunning() == 0; }, 20000)) << c.what;
    EXPECT_EQ(storedLogo(), c.expected) << c.what;
  }
}

TEST(LogoImage, Checks) {
  const QByteArray png = readFixture("logo.png");
  EXPECT_TRUE(isAcceptableLogoImage(png));
  EXPECT_FALSE(isAcceptableLogoImage(png + "trailing"));
  EXPECT_FALSE(isAcceptableLogoImage("GIF89a not really"));
  EXPECT_FALSE(isAcceptableLogoImage("<svg xmlns='http://www.w3.org/2000/svg'/>"));
  // A JPEG start and end marker around seven letters, 4 + 7 + 2 = 13 bytes: the right markers
  // alone do not make an image.
  EXPECT_FALSE(isAcceptableLogoImage(QByteArray("\xff\xd8\xff\xe0garbage\xff\xd9", 13)));
}

// A new logo download first cancels the one still running: a gateway that takes the connection
// and never answers does not hold the worker until the request's time limit.
TEST(LogoFetchCancel, CancelEndsTheFetchWaitingOnASilentGateway) {
  // Declared before the future, so it is destroyed after it. The destructor of a std::async future
  // waits for its thread, and the port must stay open until then.
  SilentGateway silentGateway;
  ASSERT_TRUE(silentGateway.listening());
  const QString address = silentGateway.address();

  auto &session = kova::profile::URLSessionManager::sharedInstance();
  // launch::async forces a thread of its own; a deferred call would start only at get(), and the
  // task count below would never rise.
  auto fetch = std::async(std::launch::async, [address] {
    return fetchGatewayLogo(kova::profile::Controller(address, QStringLiteral("127.0.0.1"), QStringLiteral("Silent")), false);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A cancel sent before the request is registered would find nothing to end, so the test first
  // waits for the task to appear.
  while (session.getTasksCount() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(session.getTasksCount(), 0) << "the logo request never started";

  cancelGatewayLogoFetch();
  // Far below the request's own 30-second limit.
  ASSERT_EQ(fetch.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the cancel did not end the fetch";
  const LogoAnswer answer = fetch.get();
  EXPECT_FALSE(answer.body.has_value());
  EXPECT_TRUE(answer.error.has_value());
}

// A logo download while a profile download and an earlier logo download are in flight on the
// shared session: the earlier logo download gives way, the profile download completes.
TEST(LogoFetchCancel, ALogoDownloadEndsOnlyTheEarlierLogoDownload) {
  if (!kova::test::TestPki::instance().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
  auto &session = kova::profile::URLSessionManager::sharedInstance();
  session.acceptedCertificates().clear();
  session.setTrustFolder(kova::test::TestPki::instance().caDir());
  // A task left over from an earlier test could be mistaken for one of the downloads started here.
  ASSERT_EQ(session.getTasksCount(), 0);

  // The gateway holds the profile's body back for 5 s after its headers.
  kova::test::TestGateway gateway;
  const QString users = gateway.writeFile("users.json", R"({"alice": {"password": "pw"}})");
  const QString profileFile = kova::test::sourceDir() + "/tests/gateway/data/profile.xml";
  const QString logoFile = kova::test::sourceDir() + "/tests/gateway/data/logo.png";
  ASSERT_TRUE(gateway.start(kova::test::TestPki::instance().serverDir(),
                            {"--users", users, "--profile", profileFile, "--logo", logoFile, "--config-delay", "5"}));
  // The thread uses gateway by reference, which holds because gateway is declared earlier and so
  // outlives the future.
  auto profileDownload = std::async(std::launch::async, [&gateway] {
    kova::profile::QVDownloadConfig download(kova::profile::Controller(gateway.address(), "127.0.0.1", "Test gateway"),
                                             kova::profile::AuthProfile("Corp", ""), "alice", "pw");
    kova::profile::GatewayError error;
    auto xml = download.downloadConfigFromExternalIP(1000.0, &error, true);
    return std::make_pair(xml, error.code);
  });
  // From this event on the profile transfer is open but unfinished, and both logo downloads have
  // to fit into its 5-second hold.
  ASSERT_TRUE(gateway.waitForEvent("CONFIG waiting", 20000)) << "the profile download never reached its body";

  // An earlier logo download, held by a gateway that takes the connection and never answers.
  SilentGateway silentGateway;
  ASSERT_TRUE(silentGateway.listening());
  const QString silent = silentGateway.address();
  auto earlierLogo = std::async(std::launch::async, [silent] {
    return fetchGatewayLogo(kova::profile::Controller(silent, QStringLiteral("127.0.0.1"), QStringLiteral("Silent")), false);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Looks for the logo task by its ID, since the profile download already makes the task count
  // non-zero.
  while (!session.identifyTask(QString::fromLatin1(kova::profile::kGatewayLogoTaskID)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(session.identifyTask(QString::fromLatin1(kova::profile::kGatewayLogoTaskID)))
      << "the earlier logo request never started";

  // A wait of zero seconds only polls: timeout means the profile download is still running.
  // Without that overlap the test would show nothing about sparing it.
  ASSERT_EQ(profileDownload.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the profile download ended while the earlier logo download started";
  // Runs on this thread and returns with its own result, so by the next line the earlier logo
  // download should already have been told to stop.
  const LogoAnswer logo =
      fetchGatewayLogo(kova::profile::Controller(gateway.address(), "127.0.0.1", "Test gateway"), false);
  ASSERT_TRUE(logo.body.has_value()) << (logo.error ? logo.error->code : 0);
  EXPECT_EQ(*logo.body, readFixture("logo.png"));

  // Five seconds is well under the request's 30-second limit, so an answer here cannot come from a
  // timeout.
  ASSERT_EQ(earlierLogo.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the earlier logo download was not ended";
  const LogoAnswer earlier = earlierLogo.get();
  EXPECT_FALSE(earlier.body.has_value());
  ASSERT_TRUE(earlier.error.has_value());
  // The code tells a cancelled request from one that failed for another reason.
  EXPECT_EQ(earlier.error->code, kova::profile::kURLErrorCancelled);

  ASSERT_EQ(profileDownload.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [xml, code] = profileDownload.get();
  ASSERT_TRUE(xml.has_value()) << "the profile download ended with " << code;
  QFile served(profileFile);
  ASSERT_TRUE(served.open(QIODevice::ReadOnly));
  // Comparing every byte shows that the body arrived whole after the hold, not merely that the
  // download ended without an error.
  EXPECT_EQ(*xml, served.readAll());
  EXPECT_TRUE(gateway.events().contains("CONFIG served"));
  // The same fact from the gateway's side: the client did not drop the profile connection while
  // the logo downloads came and went.
  EXPECT_FALSE(gateway.events().contains("CONFIG closed-by-client"));
}

} // namespace
