// The client-certificate sign-in against the test gateway asking for a client certificate: the
// form it sends, the identity presented, an untrusted server asked about and then accepted, a
// missing identity refused by the gateway, and cancellation.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <openssl/pem.h>

#include <thread>

#include "gateway/gateway_session.h"
#include "gateway/test_gateway.h"
#include "profile/gateway/client_certificate_auth_manager.h"
#include "profile/gateway/download_config.h"

using namespace kova::profile;
using kova::test::TestGateway;
using kova::test::TestPki;

namespace {

// Each test starts its own gateway process, signs in with a freshly made client certificate and
// then compares what the client reported with what the gateway logged. The fixture has a script
// write the PEM files, turns them into the identity the manager takes, and collects the manager's
// callback in an Outcome. Session state lives in a shared singleton, which SetUp resets before
// each test. The helper here returns empty bytes for a file it cannot open, so such a failure
// surfaces when the PEM is parsed.
QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class ClientCertificateSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without working
    // certificates reports skipped tests and no failures.
    if (!TestPki::instance().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    kova::test::resetGatewaySession(TestPki::instance().caDir());
    const QString dir = work_.path() + "/client";
    // The client certificate is made from the CA directory whose ca.crt args() hands to the
    // gateway. The name "Alice Cert" comes back in the gateway's "LOGIN cert:" events.
    ASSERT_EQ(QProcess::execute(kova::test::gatewayScript("make-test-pki"),
                                {"client", dir, TestPki::instance().caDir(), "Alice Cert"}),
              0);
    const QByteArray certPem = readAll(dir + "/client.crt");
    const QByteArray keyPem = readAll(dir + "/client.key");
    // The BIO reads straight from the byte array without copying it, so certPem must live until
    // the BIO is freed. The same goes for keyPem below.
    BIO *bio = BIO_new_mem_buf(certPem.constData(), static_cast<int>(certPem.size()));
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    // Starting from null makes i2d_X509 allocate the buffer. It is copied into the identity and
    // then released with OPENSSL_free.
    unsigned char *der = nullptr;
    const int len = i2d_X509(cert, &der);
    identity_.certificateDer = QByteArray(reinterpret_cast<const char *>(der), len);
    OPENSSL_free(der);
    X509_free(cert);
    bio = BIO_new_mem_buf(keyPem.constData(), static_cast<int>(keyPem.size()));
    // The deleter goes in with the pointer, so the key is freed with its last holder. A key that
    // failed to parse is null here and caught by the assertion below.
    identity_.key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(bio);
    ASSERT_TRUE(identity_.key);
  }
  QStringList args() const {
    return {"--client-ca", TestPki::instance().caDir() + "/ca.crt", "--profile",
            kova::test::sourceDir() + "/tests/gateway/data/profile.xml"};
  }
  // Neither field set means that the callback reported nothing or never ran; calls tells the two
  // apart.
  struct Outcome {
    std::optional<QByteArray> body;
    std::optional<GatewayError> error;
    int calls = 0;
  };
  // The callback writes into a local through a reference, so it has to run before
  // authenticateServerForHostAddress returns. The call therefore blocks for the whole sign-in,
  // which is why the cancel test needs a second thread.
  Outcome signIn(const QString &address, const AuthProfile &profile, const ClientIdentity &identity) {
    Outcome o;
    manager_.authenticateServerForHostAddress(address, profile, identity,
                                              [&](const std::optional<QByteArray> &b, const std::optional<GatewayError> &e) {
                                                o.body = b;
                                                o.error = e;
                                                ++o.calls;
                                              });
    return o;
  }

  QTemporaryDir work_;
  ClientIdentity identity_;
  ClientCerificateAuthManager manager_;
};

TEST(ClientCertificateForm, UrlAndBody) {
  // The name holds "&" and "=" on purpose, for the body check at the end. The profile's port 4443
  // is expected to win over the 443 in the address.
  const AuthProfile profile("Corp&x=1", "", "4443", AuthProfile::kTypeCertificate);
  EXPECT_EQ(ClientCerificateAuthManager::signInUrl("gw.example.com", profile), "https://gw.example.com:4443/kova/login#");
  EXPECT_EQ(ClientCerificateAuthManager::signInUrl("gw.example.com:443", profile),
            "https://gw.example.com:4443/kova/login#");
  EXPECT_EQ(ClientCerificateAuthManager::signInUrl("[2001:db8::1]", profile), "https://[2001:db8::1]:4443/kova/login#");
  // No port on the profile: the address's own.
  EXPECT_EQ(ClientCerificateAuthManager::signInUrl("gw.example.com:8443", AuthProfile("Corp", "")),
            "https://gw.example.com:8443/kova/login#");
  // An address with a path and a port above 65535 both give an empty URL, not a repaired one.
  EXPECT_TRUE(ClientCerificateAuthManager::signInUrl("gw.example.com/x", profile).isEmpty());
  EXPECT_TRUE(ClientCerificateAuthManager::signInUrl("gw.example.com", AuthProfile::withPort("Corp", "", "99999")).isEmpty());
  // The profile name is encoded: it cannot add fields to the form.
  EXPECT_EQ(ClientCerificateAuthManager::signInBody(profile), "opcode=login&uid=&vap=Corp%26x%3d1&needxml=1");
}

TEST_F(ClientCertificateSignIn, IdentityIsPresentedAndTheSessionCookieServesTheProfile) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(), args()));
  const Outcome o = signIn(gw.address(), AuthProfile("Certs", ""), identity_);
  EXPECT_EQ(o.calls, 1);
  ASSERT_FALSE(o.error) << o.error->code;
  // The gateway's own record: it names the certificate it was shown, which the client's result
  // alone could not prove.
  EXPECT_TRUE(gw.events().contains("LOGIN cert:Alice Cert ok"));
  EXPECT_TRUE(gw.events().contains("LOGIN-BODY " + QByteArray("opcode=login&uid=&vap=Certs&needxml=1").toHex()));
  // This download has neither user name nor password. It can succeed only on what the sign-in left
  // in the shared session.
  QVDownloadConfig download(Controller(gw.address(), "", ""), AuthProfile("Certs", ""), "", "");
  GatewayError error;
  EXPECT_TRUE(download.doGETConfigOperation(gw.address(), true, &error, QString()).has_value()) << error.code;
}

TEST_F(ClientCertificateSignIn, WithoutIdentityTheGatewayRefuses) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(), args()));
  const Outcome o = signIn(gw.address(), AuthProfile("Certs", ""), ClientIdentity{});
  // One callback is expected here too. Whether it carries a body or an error is left open; the
  // refusal is judged by the gateway's events and by the profile request that must fail below.
  EXPECT_EQ(o.calls, 1);
  EXPECT_FALSE(gw.events().filter("LOGIN cert:").size());
  QVDownloadConfig download(Controller(gw.address(), "", ""), AuthProfile("Certs", ""), "", "");
  GatewayError error;
  EXPECT_FALSE(download.doGETConfigOperation(gw.address(), true, &error, QString()).has_value());
}

TEST_F(ClientCertificateSignIn, UntrustedServerIsAskedAboutThenAcceptedForItsHost) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().selfSignedA(), args()));
  Outcome o = signIn(gw.address(), AuthProfile("Certs", ""), identity_);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, kServerUntrustedErrorCode);
  EXPECT_EQ(o.error->localizedRecoverySuggestion(), "Would you like to connect to the server anyway?");
  auto &accepted = URLSessionManager::sharedInstance().acceptedCertificates();
  const auto shown = shownCertificateOf(o.error->userInfo);
  ASSERT_TRUE(shown.has_value());
  // 64 characters are what 32 bytes take in hex.
  EXPECT_EQ(shown->fingerprint.size(), 64);
  EXPECT_EQ(shown->host, "localhost");
  // Acceptance takes the error's userInfo, so what gets accepted is the certificate that this very
  // failure reported.
  ASSERT_TRUE(accepted.acceptShownCertificate(o.error->userInfo));
  // Nothing else has changed since the first attempt, so the success comes from the acceptance
  // alone.
  o = signIn(gw.address(), AuthProfile("Certs", ""), identity_);
  EXPECT_FALSE(o.error);
  EXPECT_TRUE(gw.events().contains("LOGIN cert:Alice Cert ok"));
  // The same server under another name is asked about again.
  o = signIn(gw.address("127.0.0.1"), AuthProfile("Certs", ""), identity_);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, kServerUntrustedErrorCode);
}

TEST_F(ClientCertificateSignIn, CancelEndsTheSignInOnce) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(), args() + QStringList{"--login-delay", "20"}));
  manager_.cancelNetworkOperation();  // nothing running: nothing happens
  // Started before the sign-in, which blocks this thread. It waits until the gateway has logged
  // the request body, so the cancel meets a request in flight; a cancel sent too early would find
  // nothing to stop.
  std::thread canceller([&] {
    ASSERT_TRUE(gw.waitForEvent(QString("LOGIN-BODY ") + QByteArray("opcode=login&uid=&vap=Certs&needxml=1").toHex(), 10000));
    manager_.cancelNetworkOperation();
  });
  const Outcome o = signIn(gw.address(), AuthProfile("Certs", ""), identity_);
  // Joined before the checks, because the thread uses gw and the fixture's manager by reference.
  canceller.join();
  // The cancelled request and the earlier idle cancel together give a single callback.
  EXPECT_EQ(o.calls, 1);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, kURLErrorCancelled);
}

}  // namespace
