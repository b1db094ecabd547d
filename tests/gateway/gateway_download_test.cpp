// The gateway conversation against the test gateway (tests/lab/gateway) on loopback.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <atomic>
#include <future>
#include <thread>

#include "gateway/gateway_session.h"
#include "gateway/test_gateway.h"
#include "profile/gateway/download_config.h"
#include "profile/gateway/gateway_address.h"
#include "profile/model/kova_profile.h"
#include "profile/model/string_ciphers.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"

using namespace kova::profile;
using kova::test::TestGateway;
using kova::test::TestPki;

namespace {

// Every fixture test starts its own gateway process and drives the download class against it, then
// checks both the returned error or data and the event lines the gateway wrote. Cookies, accepted
// certificates, the trust folder and running tasks live in the URLSessionManager singleton, so
// SetUp resets that before each test and a test that needs a session signs in first. Calls block,
// so the cancellation tests run them on a second thread and watch the task list to know when to
// act. Form bodies, addresses and the profile page are checked without a gateway. This password
// mixes characters that a form body has to escape.
const char kPassword[] = "pw a&b/=%+\xc3\xa9";
// Unlike any other text in the tests, so that the log test can search for it without false hits.
const char kPinUserPassword[] = "Zq7-first-factor";
const char kNextPin[] = "424242";

QByteArray readFile(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString fixture(const QString &name) { return kova::test::sourceDir() + "/tests/gateway/data/" + name; }

// Supplies the gateway's user list and the usual arguments; the gateway itself is started in each
// test, since the certificate and switches differ.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestPki::instance().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    kova::test::resetGatewaySession(TestPki::instance().caDir());
    // alice signs in with her password alone. bob also has a next_pin, so his password is answered
    // with a request for a second code.
    QJsonObject users{{"alice", QJsonObject{{"password", QString::fromUtf8(kPassword)}}},
                      {"bob", QJsonObject{{"password", kPinUserPassword}, {"next_pin", kNextPin}}}};
    usersFile_ = work_.path() + "/users.json";
    QFile f(usersFile_);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file is closed, and so flushed, when f goes out of scope at the end of SetUp, before a
    // test starts the gateway that reads it.
    f.write(QJsonDocument(users).toJson());
  }

  QStringList standardArgs() const {
    return {"--users", usersFile_, "--profile", fixture("profile.xml"), "--logo", fixture("logo.png")};
  }

  // Extra arguments are appended after the standard ones. The result must be checked: false means
  // that no gateway is running.
  bool startGateway(TestGateway &gw, const QString &certDir, QStringList extra = {}) {
    return gw.start(certDir, standardArgs() + extra);
  }

  // The inner address is a placeholder that tests on the external road do not use. Tests that go
  // over the tunnel build their own Controller with an inner address they can reach or rule out.
  static Controller gateway(const QString &address) { return Controller(address, "10.10.0.1", "Test gateway"); }

  QTemporaryDir work_;
  QString usersFile_;
};

// ---- sign-in and profile ----------------------------------------------------

TEST_F(GatewayTest, SignInDownloadsAndParsesTheProfile) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir()));
  QVDownloadConfig download(gateway(gw.address()), AuthProfile("Corp", "Corporate"), "alice",
                            QString::fromUtf8(kPassword));
  GatewayError error;
  auto xml = download.downloadConfigFromExternalIP(1000.0, &error, true);
  ASSERT_TRUE(xml.has_value()) << error.code << " " << error.localizedDescription().toStdString();
  // Byte for byte, so a changed line ending or a re-encoded text would fail too.
  EXPECT_EQ(*xml, readFile(fixture("profile.xml")));
  EXPECT_TRUE(gw.events().contains("LOGIN alice ok"));
  EXPECT_TRUE(gw.events().contains("CONFIG served"));

  KovaProfile profile = KovaProfile::fromConfigData(*xml);
  ASSERT_TRUE(profile.isInititalized());
  ASSERT_EQ(profile.controllers().size(), 2);
  EXPECT_EQ(profile.controllers().first().external_ip(), "localhost");
  ASSERT_EQ(profile.authProfiles().size(), 2);
  EXPECT_EQ(profile.authProfiles().at(1).profileType, AuthProfile::kTypeSaml);
}

TEST_F(GatewayTest, ErrorPageIsNeverTakenForAProfile) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir()));
  // A wrong password still gets a page with a body (the gateway's way), so the
  // sign-in passes; the profile request then meets 403 and must fail.
  QVDownloadConfig download(gateway(gw.address()), AuthProfile("Corp", ""), "alice", "wrong");
  GatewayError error;
  auto xml = download.downloadConfigFromExternalIP(1000.0, &error, true);
  EXPECT_FALSE(xml.has_value());
  // Three things are pinned down: the domain, the general code and the HTTP status in userInfo,
  // which tells this 403 from the 302 of the next test.
  EXPECT_EQ(error.domain, kDomainConfig);
  EXPECT_EQ(error.code, kURLErrorBadServerResponse);
  EXPECT_EQ(error.userInfo.value("KovaHTTPStatusCode").toInt(), 403);
  EXPECT_TRUE(gw.events().contains("CONFIG refused"));
}

// A redirect carrying a page in answer to the sign-in is no sign-in: the profile is never asked for.
TEST_F(GatewayTest, RedirectAnsweringTheSignInIsNotASignIn) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir(), {"--login-redirect"}));
  QVDownloadConfig download(gateway(gw.address()), AuthProfile("Corp", ""), "alice", QString::fromUtf8(kPassword));
  GatewayError error;
  auto xml = download.downloadConfigFromExternalIP(1000.0, &error, true);
  EXPECT_FALSE(xml.has_value());
  EXPECT_EQ(error.domain, kDomainConfig);
  EXPECT_EQ(error.code, kURLErrorBadServerResponse);
  EXPECT_EQ(error.userInfo.value("KovaHTTPStatusCode").toInt(), 302);
  EXPECT_TRUE(gw.events().contains("LOGIN redirected"));
  // The filter matches every event that contains CONFIG, served or refused, so an empty list shows
  // that the profile was not even requested.
  EXPECT_TRUE(gw.events().filter("CONFIG").isEmpty()) << gw.events().join('\n').toStdString();
}

TEST_F(GatewayTest, NextPinRoundTripAsksThenSucceeds) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir()));
  QVDownloadConfig download(gateway(gw.address()), AuthProfile("Corp", ""), "bob", kPinUserPassword);
  GatewayError error;
  // The first round sends the ordinary password. The gateway's demand for a second code comes back
  // as an error with its own code, not as a profile.
  EXPECT_FALSE(download.downloadConfigFromExternalIP(1000.0, &error, true).has_value());
  EXPECT_EQ(error.domain, kDomainConfig);
  ASSERT_EQ(error.code, kNextPinErrorCode);
  // Under the description key there is a map here and not a text: the cookie that asks for the
  // code, with the message to show the user.
  const QVariantMap cookie = error.userInfo.value(kova::kLocalizedDescriptionKey).toMap();
  EXPECT_EQ(cookie.value("Name").toString(), "CPnextpin");
  EXPECT_EQ(cookie.value("keyMessage").toString(), "Enter the next token code");
  EXPECT_FALSE(gw.events().contains("CONFIG served"));  // a failed sign-in never asks for the profile

  // The same object goes on with the code in place of the password. The flag switches the form to
  // "cmd=nextpin", which carries no user name, as the logged body below shows.
  download.isPinBasedAuth = true;
  download.password = kNextPin;
  auto xml = download.downloadConfigFromExternalIP(1000.0, &error, true);
  ASSERT_TRUE(xml.has_value()) << error.code;
  EXPECT_EQ(*xml, readFile(fixture("profile.xml")));
  EXPECT_TRUE(gw.events().contains("LOGIN-BODY " + QString::fromLatin1(QByteArray("cmd=nextpin&pin=424242&vap=Corp").toHex())));
  EXPECT_TRUE(gw.events().contains("NEXTPIN ok"));
}

TEST_F(GatewayTest, NextPinPageWithoutMessageStillAsks) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir(), {"--nextpin-message", ""}));
  QVDownloadConfig download(gateway(gw.address()), AuthProfile("Corp", ""), "bob", kPinUserPassword);
  GatewayError error;
  EXPECT_FALSE(download.downloadConfigFromExternalIP(1000.0, &error, true).has_value());
  ASSERT_EQ(error.code, kNextPinErrorCode);
  const QVariantMap cookie = error.userInfo.value(kova::kLocalizedDescriptionKey).toMap();
  EXPECT_EQ(cookie.value("Name").toString(), "CPnextpin");
  // Without a message the key is absent altogether, so a reader has to test for it and not for an
  // empty text.
  EXPECT_FALSE(cookie.contains("keyMessage"));
}

// ---- server trust -----------------------------------------------------------

TEST_F(GatewayTest, SelfSignedGatewayAskedAcceptedThenChangedIsMitm) {
  TestGateway first;
  ASSERT_TRUE(startGateway(first, TestPki::instance().selfSignedA()));
  QStringList log;
  QObject context;  // ends the connection with the test
  // A direct connection runs the lambda inside the emitting call, so no event loop is needed and
  // the list is complete when the download returns. The context object is declared after the list
  // and destroyed before it, so the lambda cannot run on a dead list.
  QObject::connect(&URLSessionManager::sharedInstance(), &URLSessionManager::connectionLogRequested, &context,
                   [&log](const QVariantMap &e) { log.append(e.value(kova::kConnectionLogStringKey).toString()); },
                   Qt::DirectConnection);

  QVDownloadConfig download(gateway(first.address()), AuthProfile("Corp", ""), "alice",
                            QString::fromUtf8(kPassword));
  GatewayError error;
  EXPECT_FALSE(download.downloadConfigFromExternalIP(1000.0, &error, true).has_value());
  EXPECT_EQ(error.domain, kDomainProfileError);
  EXPECT_EQ(error.code, kServerUntrustedErrorCode);
  EXPECT_EQ(error.localizedDescription(),
            "An SSL error has occurred and a secure connection to the server cannot be made.");
  EXPECT_EQ(error.localizedRecoverySuggestion(), "Would you like to connect to the server anyway?");
  // A certificate seen for the first time is a question for the user, not an alarm; the log entry
  // is expected only when a known host changes its certificate.
  EXPECT_TRUE(log.isEmpty());
  EXPECT_FALSE(first.events().contains("LOGIN alice ok"));  // nothing was sent to it
  // The download records the certificate even though the attempt failed, and it must be the same
  // one the error offers to the user.
  ASSERT_TRUE(download.certRef.has_value());
  auto &accepted = URLSessionManager::sharedInstance().acceptedCertificates();
  const auto shown = shownCertificateOf(error.userInfo);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->fingerprint, download.certRef->fingerprint);
  EXPECT_EQ(shown->fingerprint.size(), 64);

  // "Continue": accepted for this host, and the download goes through.
  ASSERT_TRUE(accepted.acceptShownCertificate(error.userInfo));
  auto xml = download.downloadConfigFromExternalIP(1000.0, &error, true);
  ASSERT_TRUE(xml.has_value()) << error.code;
  EXPECT_TRUE(first.events().contains("CONFIG served"));

  // The same host now shows another certificate.
  TestGateway second;
  // The first gateway is still running, so this one listens on another port. The acceptance is
  // thus compared by host name alone, without the port.
  ASSERT_TRUE(startGateway(second, TestPki::instance().selfSignedB()));
  QVDownloadConfig again(gateway(second.address()), AuthProfile("Corp", ""), "alice", QString::fromUtf8(kPassword));
  EXPECT_FALSE(again.downloadConfigFromExternalIP(1000.0, &error, true).has_value());
  EXPECT_EQ(error.code, kServerUntrustedErrorCode);
  // Exactly one entry: neither the first question nor the accepted download added any.
  EXPECT_EQ(log, QStringList{"MITM Detected"});
  ASSERT_TRUE(shownCertificateOf(error.userInfo).has_value());
  EXPECT_NE(shownCertificateOf(error.userInfo)->fingerprint, download.certRef->fingerprint);
}

TEST_F(GatewayTest, IPv6GatewayAddressInBrackets) {
  TestGateway gw;
  // A failed start is taken to mean that the machine has no ::1, so it skips instead of failing.
  if (!startGateway(gw, TestPki::instance().serverDir(), {"--bind", "::1"})) GTEST_SKIP() << "no IPv6 loopback";
  // The brackets keep the colons of the address apart from the one before the port.
  QVDownloadConfig download(gateway("[::1]:" + QString::number(gw.port())), AuthProfile("Corp", ""), "alice",
                            QString::fromUtf8(kPassword));
  GatewayError error;
  auto xml = download.downloadConfigFromExternalIP(1000.0, &error, true);
  ASSERT_TRUE(xml.has_value()) << error.code;
  EXPECT_EQ(*xml, readFile(fixture("profile.xml")));
}

TEST_F(GatewayTest, AcceptedCertificateHoldsOnlyForItsHost) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().selfSignedA()));
  QVDownloadConfig byName(gateway(gw.address("localhost")), AuthProfile("Corp", ""), "alice",
                          QString::fromUtf8(kPassword));
  GatewayError error;
  EXPECT_FALSE(byName.downloadConfigFromExternalIP(1000.0, &error, true).has_value());
  // Accepted as "localhost", the name in the address that failed.
  ASSERT_TRUE(URLSessionManager::sharedInstance().acceptedCertificates().acceptShownCertificate(error.userInfo));

  // Same server and certificate, reached under another name: asked again,
  // and the certificate (made for "localhost") does not match that name.
  QVDownloadConfig byAddress(gateway(gw.address("127.0.0.1")), AuthProfile("Corp", ""), "alice",
                             QString::fromUtf8(kPassword));
  EXPECT_FALSE(byAddress.downloadConfigFromExternalIP(1000.0, &error, true).has_value());
  EXPECT_EQ(error.code, kServerUntrustedErrorCode);
  EXPECT_EQ(error.localizedDescription(),
            "The identity of this server has not been verified. Server's certificate does not match the name.");
}

TEST(ServerCertificateName, OneWithoutCommonNameKeepsThePrevious) {
  auto &session = URLSessionManager::sharedInstance();
  ServerCertificate named;
  named.commonName = "gw.example.com";
  session.setCurrentServertCertCommonName(named);
  EXPECT_EQ(session.getCurrentServertCertCommonName(), "gw.example.com");
  // A certificate without a name must not wipe the one stored before.
  session.setCurrentServertCertCommonName(ServerCertificate{});
  EXPECT_EQ(session.getCurrentServertCertCommonName(), "gw.example.com");
}

TEST_F(GatewayTest, TrustDecisionTable) {
  struct Case {
    const char *name;
    QString certDir;
    const char *host;
    bool validate;
    int code;  // 0: success
  };
  const Case cases[] = {
      {"CA-signed, by name", TestPki::instance().serverDir(), "localhost", true, 0},
      {"CA-signed, by address", TestPki::instance().serverDir(), "127.0.0.1", true, 0},
      {"CA-signed for another name", TestPki::instance().otherNameDir(), "localhost", true, kServerUntrustedErrorCode},
      {"self-signed", TestPki::instance().selfSignedA(), "localhost", true, kServerUntrustedErrorCode},
      {"self-signed, not validated", TestPki::instance().selfSignedA(), "localhost", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestGateway gw;
    ASSERT_TRUE(startGateway(gw, c.certDir, {"--auth-profiles", fixture("auth_profiles.json")}));
    // No profile, user or password is given; fetching the profile page needs no sign-in.
    QVDownloadConfig download(gateway(gw.address(c.host)), std::nullopt, {}, {});
    GatewayError error;
    auto profiles = download.getAuthProfiles(c.validate, &error);
    EXPECT_EQ(profiles.has_value(), c.code == 0);
    // The error starts with code 0 and must stay so on success, which is why 0 can stand for "no
    // error" in the table.
    EXPECT_EQ(error.code, c.code);
  }
  // Without the product's trust folder the test CA is unknown.
  URLSessionManager::sharedInstance().setTrustFolder(work_.path() + "/empty");
  TestGateway gw;
  // The same certificate directory as in the first row, which passed. The trust folder is the one
  // thing that differs, so the failure shows that the CA was trusted through that folder and not
  // through the system.
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir()));
  QVDownloadConfig download(gateway(gw.address()), std::nullopt, {}, {});
  GatewayError error;
  EXPECT_FALSE(download.getAuthProfiles(true, &error).has_value());
  EXPECT_EQ(error.code, kServerUntrustedErrorCode);
}

TEST_F(GatewayTest, ValidationSwitchedOffForOneRequestNeverLeaksToAnother) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().selfSignedA()));
  // The worker threads just count mismatches, and the main thread judges the sum after joining
  // them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The loop variable is captured by value: it has moved on by the time the thread reads it.
    threads.emplace_back([&, i] {
      // Even threads validate and odd ones do not, so four of each kind send 24 requests in total
      // at the same time, through one session.
      const bool validate = i % 2 == 0;
      for (int round = 0; round < 3; ++round) {
        GatewayRequest request;
        request.url = gatewayUrl(gw.address(), "/kova/na/kova_logo");
        request.validateServerCertificate = validate;
        GatewayReply reply = URLSessionManager::sharedInstance().fetchResponse(request);
        const bool failed = reply.error.has_value();
        // With a self-signed certificate a validating request must fail and the other must
        // succeed, so any difference between the two flags is a leak in one direction or the
        // other.
        if (failed != validate) ++wrong;
        // A validating request that failed for another reason, say a timeout, would prove nothing
        // and counts as wrong. This is the session's own code; the download class reports
        // kServerUntrustedErrorCode for the same case.
        if (validate && failed && reply.error->code != kURLErrorServerCertificateUntrusted) ++wrong;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- authentication-profile page and logo -----------------------------------

TEST_F(GatewayTest, AuthProfilePageYieldsItsProfiles) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir(),
                           {"--auth-profiles", fixture("auth_profiles.json"), "--cert-port", "4443"}));
  QVDownloadConfig download(gateway(gw.address()), std::nullopt, {}, {});
  GatewayError error;
  auto profiles = download.getAuthProfiles(true, &error);
  ASSERT_TRUE(profiles.has_value()) << error.code;
  ASSERT_EQ(profiles->size(), 3);
  EXPECT_EQ(profiles->at(0).name, "Corp");
  EXPECT_EQ(profiles->at(0).profile_description, "Corporate VPN");
  EXPECT_EQ(profiles->at(0).profileType, AuthProfile::kTypePassword);
  EXPECT_EQ(profiles->at(1).name, "Cert");
  EXPECT_EQ(profiles->at(1).profileType, AuthProfile::kTypeCertificate);
  EXPECT_EQ(profiles->at(2).profileType, AuthProfile::kTypeSaml);
  // The page gives the port once, and the parser copies it to each profile, not just to those that
  // sign in with a certificate.
  for (const auto &p : *profiles) EXPECT_EQ(p.portNumber, "4443");
  // The server's certificate is recorded after a success as well as after a refusal.
  ASSERT_TRUE(download.certRef.has_value());
  EXPECT_EQ(download.certRef->commonName, "localhost");
}

TEST_F(GatewayTest, EmptyPageOrPageWithoutListsIsAnError) {
  struct Case {
    const char *name;
    QByteArray page;
    int code;
  };
  // Three outcomes are kept apart: nothing received (-14), a page without a list (-16) and a list
  // that is there but names no profile (0). The last is a valid answer with an empty result.
  const Case cases[] = {
      {"empty page", "", -14},
      {"no list, only a port", "<script>\nvar kova_cert_auth_port = new String(\"4443\");\n</script>\n", -16},
      {"N/A only is an empty list, not an error", "var kova_auth_profiles = new Array(\"N/A\");/*--*/\n", 0},
      {"both lists N/A (a gateway without profiles) is an empty list",
       "var kova_auth_profiles_v2 = new Array(\"N/A\");/*--*/\nvar kova_auth_profiles = new Array(\"N/A\");/*--*/\n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestGateway gw;
    const QString page = gw.writeFile("page.html", c.page);
    ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir(), {"--auth-page", page}));
    QVDownloadConfig download(gateway(gw.address()), std::nullopt, {}, {});
    GatewayError error;
    auto profiles = download.getAuthProfiles(true, &error);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(profiles.has_value(), c.code == 0);
    if (profiles) {
      EXPECT_TRUE(profiles->isEmpty());
    }
  }
}

TEST_F(GatewayTest, LogoBytesEqualTheServedFile) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir()));
  QVDownloadConfig download(gateway(gw.address()), std::nullopt, {}, {});
  GatewayError error;
  auto logo = download.downloadLogo(false, &error);
  ASSERT_TRUE(logo.has_value()) << error.code;
  EXPECT_EQ(*logo, readFile(fixture("logo.png")));

  // Over the tunnel the inner address is used, here one nobody listens on.
  QVDownloadConfig inner(Controller(gw.address(), "127.0.0.1:1", "gw"), std::nullopt, {}, {});
  // With true the inner address is chosen. Port 1 on loopback has no listener, so the connection
  // error shows which of the two addresses was used.
  EXPECT_FALSE(inner.downloadLogo(true, &error).has_value());
  EXPECT_EQ(error.code, kURLErrorCannotConnectToHost);
}

TEST_F(GatewayTest, TheLogoFromAnUnvalidatedServerGetsNoCookie) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().selfSignedA()));
  // Signed in after "Continue": the session's cookie is in the jar for this host.
  QVDownloadConfig download(Controller(gw.address(), gw.address(), "gw"), AuthProfile("Corp", ""), "alice",
                            QString::fromUtf8(kPassword));
  GatewayError error;
  // The first attempt is meant to fail: its error carries the certificate that the next line
  // accepts. The second then signs in and leaves the cookie behind.
  EXPECT_FALSE(download.downloadConfigFromExternalIP(1000.0, &error, true).has_value());
  ASSERT_TRUE(URLSessionManager::sharedInstance().acceptedCertificates().acceptShownCertificate(error.userInfo));
  ASSERT_TRUE(download.downloadConfigFromExternalIP(1000.0, &error, true).has_value()) << error.code;

  // Over the tunnel the logo's server is not validated: it is sent no cookie.
  ASSERT_TRUE(download.downloadLogo(true, &error).has_value()) << error.code;
  // The gateway may write its event a little after the client has the reply, so the test waits for
  // it before looking for what must be absent.
  ASSERT_TRUE(gw.waitForEvent("LOGO served"));
  EXPECT_TRUE(gw.events().filter("LOGO cookie").isEmpty()) << gw.events().join(',').toStdString();
  // The validated road to the same server carries it.
  ASSERT_TRUE(download.downloadLogo(false, &error).has_value()) << error.code;
  // A single entry, although the logo was fetched twice: it comes from the validated request, and
  // it proves that there was a cookie to send in the first place.
  EXPECT_EQ(gw.events().filter("LOGO cookie"), QStringList{"LOGO cookie KOVASESSION"});
}

TEST_F(GatewayTest, MissingLogoIsAnErrorNotAnImage) {
  TestGateway gw;
  // Started without the standard arguments, so the gateway has no logo file to serve.
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir()));
  QVDownloadConfig download(gateway(gw.address()), std::nullopt, {}, {});
  GatewayError error;
  EXPECT_FALSE(download.downloadLogo(false, &error).has_value());
  EXPECT_EQ(error.code, kURLErrorBadServerResponse);
  EXPECT_TRUE(gw.events().contains("LOGO missing"));
}

// ---- cancellation, keys and transport codes ---------------------------------

TEST_F(GatewayTest, CancelledDownloadEndsWithMinus999AndClosesTheConnection) {
  TestGateway gw;
  // The delay keeps the profile request open long enough to be cancelled.
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir(), {"--config-delay", "30"}));
  QVDownloadConfig download(gateway(gw.address()), AuthProfile("Corp", ""), "alice", QString::fromUtf8(kPassword));
  // Starts out holding an error, so the check below passes only if the callback ran and reported
  // none. An empty start value would also pass if it never ran.
  std::optional<GatewayError> signInError{GatewayError()};
  download.authenticateUserforControllerAddress(
      gw.address(), [&](const auto &, const auto &e) { signInError = e; });
  ASSERT_FALSE(signInError.has_value());

  // The request blocks until it ends, so it runs on another thread. Should an assertion leave the
  // test early, the future's destructor still waits for that thread, and the gateway and download
  // it refers to stay alive until then.
  auto result = std::async(std::launch::async, [&] {
    GatewayError error;
    auto xml = download.doGETConfigOperation(gw.address(), true, &error, "cancel-me");
    return std::make_pair(xml.has_value(), error);
  });
  auto &session = URLSessionManager::sharedInstance();
  // Polls up to 250 times at 20 ms, about 5 seconds, until the key is registered. A cancel before
  // that would find no task.
  for (int i = 0; i < 250 && !session.identifyTask("cancel-me"); ++i) QThread::msleep(20);
  ASSERT_TRUE(session.identifyTask("cancel-me").has_value());
  EXPECT_TRUE(session.identifyTask("cancel-me")->url.endsWith("/kova/config?ikever=3&ak=1"));
  QThread::msleep(300);  // let the request reach the gateway
  session.cancelDataTask("cancel-me");
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The future is read once: get() moves the pair out and leaves the future empty.
  auto [ok, error] = result.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error.domain, kDomainConfig);
  EXPECT_EQ(error.code, kURLErrorCancelled);
  // Seen from the other side: the cancel really closed the connection and did not just stop
  // waiting for the answer.
  EXPECT_TRUE(gw.waitForEvent("CONFIG closed-by-client"));
  EXPECT_FALSE(session.identifyTask("cancel-me").has_value());
  // No entry may stay behind, neither under the key nor in the count.
  EXPECT_EQ(session.getTasksCount(), 0);
}

TEST_F(GatewayTest, CancelledSignInStaysACancellation) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir(), {"--login-delay", "30"}));
  QVDownloadConfig download(gateway(gw.address()), AuthProfile("Corp", ""), "alice", QString::fromUtf8(kPassword));
  auto result = std::async(std::launch::async, [&] {
    GatewayError error;
    download.downloadConfigFromExternalIP(1000.0, &error, true);
    return error;
  });
  // Waits for the exact body in the gateway's log, so the sign-in is known to be under way. The
  // expected bytes come from the same function that builds the request.
  ASSERT_TRUE(gw.waitForEvent("LOGIN-BODY " + QString::fromLatin1(
      QVDownloadConfig::signInFormBody(false, "alice", QString::fromUtf8(kPassword), "Corp").toHex())));
  // Cancels through the download object and not by key, because the sign-in was started without
  // one being passed in.
  download.cancelAllHTTPOperations();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const GatewayError error = result.get();
  // The user's cancel is not a certificate problem.
  EXPECT_EQ(error.domain, kDomainConfig);
  EXPECT_EQ(error.code, kURLErrorCancelled);
}

TEST_F(GatewayTest, LaterRequestUnderTheSameKeyStaysCancellable) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir(), {"--config-delay", "30"}));
  QVDownloadConfig download(gateway(gw.address()), AuthProfile("Corp", ""), "alice", QString::fromUtf8(kPassword));
  // Signs in for the cookie alone, hence no callback. Without it the gateway would refuse the
  // profile request at once, and nothing would stay open to cancel.
  download.authenticateUserforControllerAddress(gw.address(), nullptr);
  auto &session = URLSessionManager::sharedInstance();
  // Zero stands for "no task under this key", the value the loops below wait to see replaced.
  auto idOf = [&] { return session.identifyTask("shared-key").value_or(RunningTask{}).identifier; };
  auto start = [&](int timeoutSeconds) {
    // timeoutSeconds is copied because it is a parameter of start and gone once start returns. The
    // other captures belong to the test body and outlive the thread.
    return std::async(std::launch::async, [&, timeoutSeconds] {
      GatewayRequest request;
      request.url = gatewayUrl(gw.address(), "/kova/config?ikever=3&ak=1");
      request.timeoutSeconds = timeoutSeconds;
      return session.fetchResponse(request, "shared-key").error.value_or(GatewayError()).code;
    });
  };
  // The short timeout lets this request end by itself while the second, with 30 seconds, is still
  // running.
  auto first = start(2);
  for (int i = 0; i < 250 && idOf() == 0; ++i) QThread::msleep(10);
  const uint64_t firstId = idOf();
  ASSERT_NE(firstId, 0u);
  auto second = start(30);
  // Waits until the key leads to a task other than the first, which means the second has taken it
  // over.
  for (int i = 0; i < 500 && (idOf() == firstId || idOf() == 0); ++i) QThread::msleep(10);
  ASSERT_NE(idOf(), firstId);
  // The first ends on its own; the key must still reach the second.
  EXPECT_EQ(first.get(), kURLErrorTimedOut);
  // By now the first has timed out and cleaned up after itself. If it had removed the key without
  // checking whose task it names, this cancel would reach nothing and the second would run on.
  session.cancelDataTask("shared-key");
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(second.get(), kURLErrorCancelled);

  // Replacing the session ends whatever runs on it.
  auto third = start(30);
  for (int i = 0; i < 250 && idOf() == 0; ++i) QThread::msleep(10);
  // No key is needed here: the running request must end as cancelled, just as if it had been
  // stopped by name.
  session.invalidateSession();
  ASSERT_EQ(third.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(third.get(), kURLErrorCancelled);
}

TEST_F(GatewayTest, TransportFailuresMapToTheirCodes) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir(), {"--config-delay", "30"}));
  QVDownloadConfig download(gateway(gw.address()), AuthProfile("Corp", ""), "alice", QString::fromUtf8(kPassword));
  // The sign-in makes the gateway hold the profile request back instead of refusing it, so the
  // one-second limit below is what ends it.
  download.authenticateUserforControllerAddress(gw.address(), nullptr);

  GatewayRequest slow;
  slow.url = gatewayUrl(gw.address(), "/kova/config?ikever=3&ak=1");
  slow.timeoutSeconds = 1;
  GatewayReply reply = URLSessionManager::sharedInstance().fetchResponse(slow);
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.error->code, kURLErrorTimedOut);

  // Nobody listens on a port we just had and closed.
  const int port = gw.port();
  gw.stop();
  GatewayRequest refused;
  refused.url = gatewayUrl("127.0.0.1:" + QString::number(port), "/kova/login");
  // The message checked below names the host without its port, taken from the URL of the request
  // that failed.
  reply = URLSessionManager::sharedInstance().fetchResponse(refused);
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.error->code, kURLErrorCannotConnectToHost);
  // The text names the server that could not be reached.
  EXPECT_EQ(reply.error->localizedDescription().toStdString(), "Could not connect to the server 127.0.0.1.");
}

TEST_F(GatewayTest, ConfigRefreshKeyNeedsAConnectedTunnel) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir()));
  // Both addresses lead to the test gateway, so a request over the tunnel road would show up in
  // its events.
  QVDownloadConfig download(Controller(gw.address(), gw.address(), "gw"), std::nullopt, {}, {});
  // Removes the pause before an internal download, which would just slow the test down.
  download.internalDownloadDelayMs = 0;
  GatewayError error;
  // With this key the download is made only when the VPN status says connected. After the reset it
  // does not, so the call ends with -5 before any request leaves.
  EXPECT_FALSE(download.downloadConfigFromInternalIP(1000.0, &error, "configRefreshTask").has_value());
  EXPECT_EQ(error.code, -5);
  EXPECT_EQ(error.localizedDescription(), "VPN configuration download failed.");
  EXPECT_TRUE(gw.events().isEmpty());

  // Connected: the request goes out (without cookies, so the gateway refuses it).
  URLSessionManager::sharedInstance().setVpnStatusProvider([] { return kova::VpnState::Connected; });
  EXPECT_FALSE(download.downloadConfigFromInternalIP(1000.0, &error, "configRefreshTask").has_value());
  // The code has changed from -5 to an HTTP failure, which proves that the request went out this
  // time.
  EXPECT_EQ(error.code, kURLErrorBadServerResponse);
  EXPECT_TRUE(gw.events().contains("CONFIG refused"));
}

// ---- what goes on the wire ----------------------------------------------------

TEST(GatewayFormBody, IsByteExactForAwkwardValues) {
  struct Case {
    const char *user;
    const char *password;
    const char *profile;
    const char *body;
  };
  // Letters and digits stay, and every other byte becomes % with lowercase hex digits, even
  // "-_.~", which many encoders leave alone. So "p=1+2%" becomes p%3d1%2b2%25; a bare "+" could be
  // read back as a space. Text beyond ASCII is escaped by its UTF-8 bytes, as in %e2%82%ac for the
  // euro sign.
  const Case cases[] = {
      {"alice", "a b&c", "Corp", "opcode=login&url=%2fkova%2flogin&needxml=1&uid=alice&passwd=a%20b%26c&vap=Corp"},
      {"dom\\user", "p=1+2%", "x&y",
       "opcode=login&url=%2fkova%2flogin&needxml=1&uid=dom%5cuser&passwd=p%3d1%2b2%25&vap=x%26y"},
      {"j\xc3\xbcrgen@corp.example", "\xe2\x82\xac\xf0\x9f\x94\x91", "",
       "opcode=login&url=%2fkova%2flogin&needxml=1&uid=j%c3%bcrgen%40corp%2eexample&passwd=%e2%82%ac%f0%9f%94%91&vap="},
      {"", "", "Corp", "opcode=login&url=%2fkova%2flogin&needxml=1&uid=&passwd=&vap=Corp"},
      {"a\r\nb", "x;y'\"<>", "Web SSO",
       "opcode=login&url=%2fkova%2flogin&needxml=1&uid=a%0d%0ab&passwd=x%3by%27%22%3c%3e&vap=Web%20SSO"},
      {"tab\tuser", "-_.~", "A1", "opcode=login&url=%2fkova%2flogin&needxml=1&uid=tab%09user&passwd=%2d%5f%2e%7e&vap=A1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(QVDownloadConfig::signInFormBody(false, QString::fromUtf8(c.user), QString::fromUtf8(c.password),
                                               QString::fromUtf8(c.profile)),
              QByteArray(c.body));
  }
  // In pin mode the user name is left out and the code takes the password's place, still escaped:
  // the space becomes %20.
  EXPECT_EQ(QVDownloadConfig::signInFormBody(true, "ignored", "12 34", "x&y"), "cmd=nextpin&pin=12%2034&vap=x%26y");
}

TEST_F(GatewayTest, GatewayReadsBackTheAwkwardCredentials) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir()));
  QVDownloadConfig download(gateway(gw.address()), AuthProfile("x&y", ""), "alice", QString::fromUtf8(kPassword));
  GatewayError error;
  // Success means that the gateway decoded the body to the very password stored in its user file.
  // The comparison below then fixes the bytes on the wire.
  ASSERT_TRUE(download.downloadConfigFromExternalIP(1000.0, &error, true).has_value()) << error.code;
  // Traced from kPassword: space %20, & %26, / %2f, = %3d, % %25, + %2b, and the two bytes of the
  // accented letter %c3%a9. The profile name "x&y" likewise becomes x%26y.
  const QByteArray expected = "opcode=login&url=%2fkova%2flogin&needxml=1&uid=alice&passwd=pw%20a%26b%2f%3d%25%2b%c3%a9&vap=x%26y";
  EXPECT_TRUE(gw.events().contains("LOGIN-BODY " + QString::fromLatin1(expected.toHex())));
}

TEST(GatewayAddress, OnlyHostsAndAddressesWithAnOptionalPort) {
  // A trailing dot and mixed case are allowed. IPv6 may stand bare or in brackets, but needs the
  // brackets as soon as a port follows.
  const char *valid[] = {"gw.example.com", "gw.example.com:8443", "localhost", "10.0.0.1", "10.0.0.1:443",
                         "[2001:db8::1]:443", "2001:db8::1", "[::1]", "GW-1.Example.COM."};
  // The near misses count most: ports 0 and 65536 lie just outside the range, "+443" would pass a
  // lenient number parser, "10.0.0" looks like an address with a part missing, and brackets around
  // a host name are refused. A newline at the end must not slip through either.
  const char *invalid[] = {"", "gw/evil", "gw?x=1", "user@gw", "gw:0", "gw:65536", "gw example", "256.1.1.1",
                           "gw:443:1x", "-gw.com", "gw..com", "[::1", "https://gw", "gw#frag", "gw\n", "10.0.0",
                           "[gw.example.com]", "gw:", "gw.example.com:+443", "g\xc3\xbc.example"};
  for (const char *a : valid) EXPECT_TRUE(isValidGatewayAddress(QString::fromUtf8(a))) << a;
  for (const char *a : invalid) EXPECT_FALSE(isValidGatewayAddress(QString::fromUtf8(a))) << a;
  // A bare IPv6 address gets its brackets here, since a URL cannot do without them.
  EXPECT_EQ(gatewayUrl("2001:db8::1", "/kova/login"), "https://[2001:db8::1]/kova/login");
  EXPECT_EQ(gatewayUrl("gw:8443", "/kova/login"), "https://gw:8443/kova/login");
  // A bad address gives an empty URL, so nothing can be sent by mistake.
  EXPECT_EQ(gatewayUrl("gw/../x", "/kova/login"), "");
}

TEST_F(GatewayTest, BadOrEmptyAddressFailsWithoutTraffic) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir()));
  // The second address tries to bring its own path and query, the third to put a user part before
  // the host. Either would change the meaning of a URL built by plain joining.
  for (const QString &address : {QString(), gw.address() + "/kova/config?x=", "evil@" + gw.address()}) {
    SCOPED_TRACE(address.toStdString());
    // The bad address is used on both roads, so the internal download has to refuse it as well.
    QVDownloadConfig download(Controller(address, address, "gw"), AuthProfile("Corp", ""), "alice", "pw");
    download.internalDownloadDelayMs = 0;
    GatewayError error;
    EXPECT_FALSE(download.downloadConfigFromExternalIP(1000.0, &error, true).has_value());
    EXPECT_EQ(error.code, -13);
    EXPECT_EQ(error.localizedDescription(), "Invalid server address.");
    EXPECT_FALSE(download.downloadConfigFromInternalIP(1000.0, &error, {}).has_value());
    EXPECT_EQ(error.code, -13);
    EXPECT_FALSE(download.getAuthProfiles(true, &error).has_value());
    EXPECT_EQ(error.code, -13);
    EXPECT_FALSE(download.downloadLogo(false, &error).has_value());
    EXPECT_EQ(error.code, -13);
  }
  // Each of the four calls stopped before connecting; the error codes alone would not show that.
  EXPECT_TRUE(gw.events().isEmpty());
}

TEST_F(GatewayTest, TrustedNetworkProbeCarriesTheEncryptedAddress) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir(), {"--x-kova", "0a1b2c", "--x-kova-ak", "ffee"}));
  GatewayRequest probe;
  probe.url = gatewayUrl(gw.address(), "/kova/login?tc&ak=1");
  probe.method = "HEAD";
  // The gateway's certificate is not checked for this probe, so the headers it returns come from a
  // server whose identity is unproven.
  probe.validateServerCertificate = false;
  GatewayReply reply = URLSessionManager::sharedInstance().fetchResponse(probe, "internalNetworkRechabilityTask");
  ASSERT_FALSE(reply.error.has_value()) << reply.error->code;
  ASSERT_TRUE(reply.response.has_value());
  // Header names are looked up without regard to case: this one is asked for in lower case, the
  // next in upper case.
  EXPECT_EQ(reply.response->header("x-kova"), "0a1b2c");
  EXPECT_EQ(reply.response->header("X-KOVA-AK"), "ffee");

  // The gateway protects its inner address with the client's string-cipher key.
  const QByteArray key = readFile(stringCipherKeyPath()).trimmed();
  // 48 characters are what 24 key bytes take in hex. The check stops the test early if the key
  // file is missing, as readFile would then give empty bytes.
  ASSERT_EQ(key.size(), 48);
  TestGateway keyed;
  ASSERT_TRUE(startGateway(keyed, TestPki::instance().serverDir(),
                           {"--internal-ip", "10.10.0.1", "--des3-key", QString::fromLatin1(key)}));
  // The probe is reused with its method and flags; just the address changes to the second gateway,
  // which was given the key.
  probe.url = gatewayUrl(keyed.address(), "/kova/login?tc&ak=1");
  reply = URLSessionManager::sharedInstance().fetchResponse(probe, "internalNetworkRechabilityTask");
  ASSERT_TRUE(reply.response.has_value());
  // The fallback text makes a failed decryption show up as "none" in the failure message and never
  // as a match.
  EXPECT_EQ(decryptUsing3DES(QString::fromLatin1(reply.response->header("X-KOVA"))).value_or("none"), "10.10.0.1");
}

TEST_F(GatewayTest, DestroyingOneDownloadLeavesOthersRunning) {
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir(), {"--config-delay", "30"}));
  QVDownloadConfig running(gateway(gw.address()), AuthProfile("Corp", ""), "alice", QString::fromUtf8(kPassword));
  running.authenticateUserforControllerAddress(gw.address(), nullptr);
  // Runs beside the test body, since the delayed answer would block it. The key lets the test
  // watch this one request.
  auto result = std::async(std::launch::async, [&] {
    GatewayError error;
    running.doGETConfigOperation(gw.address(), true, &error, "keep-me");
    return error.code;
  });
  auto &session = URLSessionManager::sharedInstance();
  for (int i = 0; i < 250 && !session.identifyTask("keep-me"); ++i) QThread::msleep(10);
  ASSERT_TRUE(session.identifyTask("keep-me").has_value());
  { QVDownloadConfig other(gateway(gw.address()), std::nullopt, "carol", "secret"); }
  // Gives a wrongly sent cancel time to take effect. Checked at once, the task might still be
  // listed although it was about to end.
  QThread::msleep(200);
  EXPECT_TRUE(session.identifyTask("keep-me").has_value());
  // Ends the held request, so the test need not wait for the gateway's delay. It also shows that
  // the object can still cancel its own work.
  running.cancelAllHTTPOperations();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(result.get(), kURLErrorCancelled);
}

TEST_F(GatewayTest, PasswordsNeverReachTheLog) {
  // Logging is switched on at debug level before the first sign-in, so the request lines that
  // might carry a secret are written.
  set_log_status(1);
  set_log_level(kLogDebug);
  TestGateway gw;
  ASSERT_TRUE(startGateway(gw, TestPki::instance().serverDir()));
  QVDownloadConfig good(gateway(gw.address()), AuthProfile("Corp", ""), "alice", QString::fromUtf8(kPassword));
  GatewayError error;
  ASSERT_TRUE(good.downloadConfigFromExternalIP(1000.0, &error, true).has_value());
  QVDownloadConfig pin(gateway(gw.address()), AuthProfile("Corp", ""), "bob", kPinUserPassword);
  // This attempt is expected to fail with the demand for a code, so its result is not checked. It
  // is made to bring bob's password, and then the code, through the logging paths.
  pin.downloadConfigFromExternalIP(1000.0, &error, true);
  pin.isPinBasedAuth = true;
  pin.password = kNextPin;
  pin.downloadConfigFromExternalIP(1000.0, &error, true);

  // main points this at a folder made for this process, so the files read here are its own and not
  // those of an installed client.
  const QByteArray home = qgetenv("XDG_DATA_HOME");
  ASSERT_FALSE(home.isEmpty());
  QByteArray all;
  QDirIterator it(QString::fromLocal8Bit(home), QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) all += readFile(it.next());
  // Comes before the searches for secrets: with an empty or missing log they would all pass and
  // prove nothing.
  ASSERT_TRUE(all.contains("Performing login operation with address")) << "the log was not written";
  EXPECT_FALSE(all.contains(kPinUserPassword));
  EXPECT_FALSE(all.contains(kNextPin));
  // The password is searched for twice, once inside the encoded form as it is sent and once as
  // plain text below. Escaping changes it, so neither search would find the other form.
  EXPECT_FALSE(all.contains(QVDownloadConfig::signInFormBody(false, "alice", QString::fromUtf8(kPassword), "Corp")));
  EXPECT_FALSE(all.contains("pw a&b"));
}

}  // namespace

TEST(AuthProfilePage, CutsTheListsAsTheGatewayWritesThem) {
  struct Case {
    const char *name;
    const char *page;
    bool parsed;
    QStringList names;
    QList<qint64> types;
    const char *port;
  };
  // An entry reads prefix/name/description/type, and the prefix is dropped. Just the first
  // character of the type counts, so "23" is type 2, and an unknown type such as 9 falls back to
  // 0. A v2 list replaces the older one even when it stands later in the page.
  const Case cases[] = {
      {"v2 wins over v1",
       "var kova_auth_profiles = new Array(\"x/Old\");/*--*/\n"
       "var kova_auth_profiles_v2 = new Array(\"x/New/Desc/0\");/*--*/\n",
       true, {"New"}, {0}, ""},
      {"v1 N/A only is an empty list", "var kova_auth_profiles = new Array(\"N/A\");/*--*/\n", true, {}, {}, ""},
      // "N/A" is no profile wherever it stands, the list's bracket before it or not.
      {"v2 N/A only is an empty list", "var kova_auth_profiles_v2 = new Array(\"N/A\");/*--*/\n", true, {}, {}, ""},
      {"v2 N/A unquoted", "var kova_auth_profiles_v2 = new Array(N/A);/*--*/\n", true, {}, {}, ""},
      {"v1 N/A unquoted", "var kova_auth_profiles = new Array(N/A);/*--*/\n", true, {}, {}, ""},
      {"v2 N/A before a profile", "var kova_auth_profiles_v2 = new Array(\"N/A\",\"x/Kept/d/0\");/*--*/\n", true,
       {"Kept"}, {0}, ""},
      {"v2 N/A after a profile", "var kova_auth_profiles_v2 = new Array(\"x/Kept/d/2\",\"N/A\");/*--*/\n", true,
       {"Kept"}, {2}, ""},
      {"v1 N/A among profiles", "var kova_auth_profiles = new Array(N/A,x/A,\"N/A\");/*--*/\n", true, {"A"}, {0}, ""},
      {"three fields: default type",
       "var kova_auth_profiles_v2 = new Array(\"x/Three/Fields\");/*--*/\n", true, {"Three"}, {0}, ""},
      {"type by first character",
       "var kova_auth_profiles_v2 = new Array(\"x/Sso/d/3\",\"x/Cert/d/23\",\"x/Odd/d/9\");/*--*/\n", true,
       {"Sso", "Cert", "Odd"}, {3, 2, 0}, ""},
      {"port line", "var kova_cert_auth_port = new String(\"4443\");\n"
                    "var kova_auth_profiles_v2 = new Array(\"x/A/d/2\");/*--*/\n",
       true, {"A"}, {2}, "4443"},
      {"short port line leaves the port empty",
       "var kova_cert_auth_port = new String\nvar kova_auth_profiles_v2 = new Array(\"x/A/d/0\");/*--*/\n", true,
       {"A"}, {0}, ""},
      {"no list line, only a port", "var kova_cert_auth_port = new String(\"4443\");\n", false, {}, {}, ""},
      {"list text too short", "var kova_auth_profiles_v2 = new Array1234567\n", false, {}, {}, ""},
      {"pieces without a slash are skipped",
       "var kova_auth_profiles_v2 = new Array(\"nothing\",\"x/Kept/d/0\");/*--*/\n", true, {"Kept"}, {0}, ""},
      {"not text at all", "\xff\xfe\x00\x01", false, {}, {}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto profiles = QVDownloadConfig::parseResponseAndGetAuthProfiles(QByteArray(c.page));
    // parsed separates "no usable list" from a list without entries, which is a success with
    // nothing in it. The check must hold before the result is read below.
    ASSERT_EQ(profiles.has_value(), c.parsed);
    if (!profiles) continue;
    QStringList names;
    QList<qint64> types;
    for (const auto &p : *profiles) {
      names.append(p.name);
      types.append(p.profileType);
      // Checked on each profile, because the port belongs to the page and is copied to every
      // entry.
      EXPECT_EQ(p.portNumber, QString::fromUtf8(c.port));
    }
    // Names and types are collected and compared as whole lists, so a missing, extra or reordered
    // entry fails as well.
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(types, c.types);
  }
}

// The environment is set before the application object, the log and the first test, because code
// that has already read a path would not notice a later change. The folder is a local of main, so
// it lasts through the whole run and is removed at the end.
int main(int argc, char **argv) {
  // Logs and any state go to a private home for this process.
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", home.path().toLocal8Bit() + "/data");
  qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit() + "/config");
  qputenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit());
  // ctest names the string cipher's key file; run by hand, use an owner-only copy of the default.
  if (qEnvironmentVariableIsEmpty(kStringCipherKeyEnv)) {
    const QString key = home.path() + "/string_cipher.key";
    QFile::copy(kova::test::sourceDir() + "/src/profile/model/defaults/string_cipher.key", key);
    // The copy brings the permissions of the source file with it, so they are narrowed to the
    // owner afterwards.
    QFile::setPermissions(key, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    qputenv(kStringCipherKeyEnv, QFile::encodeName(key));
  }
  Log::logFileName("KovaUI");
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // The Qt application object exists, but its event loop is not started here. Tests therefore
  // cannot count on queued signals being delivered by themselves.
  return RUN_ALL_TESTS();
}
