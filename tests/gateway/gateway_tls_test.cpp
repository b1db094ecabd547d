// The gateway client's TLS offer against openssl s_server: TLS 1.2 or later, and key exchange
// with forward secrecy only. One RSA certificate, trusted, serves every case, so the protocol
// and the cipher are all that differ.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <future>

#include "gateway/gateway_session.h"
#include "gateway/test_gateway.h"
#include "profile/gateway/url_session_manager.h"

using namespace kova::profile;

namespace {

// Runs an openssl s_server for each case and checks whether the shared session completes a
// handshake with it. SetUp makes a self-signed RSA certificate for localhost, puts it in the
// folder the session trusts and gives the same certificate to the servers. A case then starts its
// own TlsServer, learns the port from the server's output, fetches from it on a second thread and
// compares the reply with the table. The trust folder is state of the shared session, so TearDown
// takes it back before the temporary folder goes.
class TlsServer {
 public:
  ~TlsServer() {
    // With -naccept 1 the server ends by itself after a connection; one that was never reached is
    // still waiting and has to be killed and reaped here.
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  // Port of an s_server answering one connection with `args`; 0 when it did not start.
  int start(const QString &dir, const QStringList &args) {
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // Port 0 lets the system pick a free port, which is why the number must be read back from the
    // output. -www answers the request with a status page, the 200 that accepted cases expect.
    process_.start("openssl", QStringList{"s_server", "-accept", "0", "-naccept", "1", "-cert", dir + "/server.crt",
                                          "-key", dir + "/server.key", "-www"} +
                                  args);
    if (!process_.waitForStarted(5000)) return 0;
    // "ACCEPT [::]:41234" gives 41234: \S* takes the address with its own colons.
    static const QRegularExpression accept(QStringLiteral("ACCEPT \\S*:(\\d+)"));
    QByteArray out;
    // Waits at most about 10 s. The output is gathered in `out` because the line may come in
    // several reads.
    for (int i = 0; i < 100; ++i) {
      process_.waitForReadyRead(100);
      out += process_.readAll();
      if (auto m = accept.match(QString::fromLatin1(out)); m.hasMatch()) return m.captured(1).toInt();
    }
    return 0;
  }

 private:
  QProcess process_;
};

class GatewayTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // An RSA certificate: key exchange by RSA needs one.
    QProcess req;
    req.setStandardErrorFile(QProcess::nullDevice());
    req.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                            "/O=Kova Test/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                                            "-keyout", dir_.path() + "/server.key", "-out", dir_.path() + "/trust/server.crt"});
    ASSERT_TRUE(req.waitForFinished(30000));
    ASSERT_EQ(req.exitCode(), 0);
    // start() reads both server.crt and server.key from the top folder; the key stays out of the
    // trust folder.
    QFile::copy(dir_.path() + "/trust/server.crt", dir_.path() + "/server.crt");
    kova::test::resetGatewaySession(dir_.path() + "/trust");
  }
  void TearDown() override { URLSessionManager::sharedInstance().setTrustFolder({}); }

  GatewayReply fetch(int port) {
    GatewayRequest request;
    request.url = QStringLiteral("https://localhost:%1/").arg(port);
    request.timeoutSeconds = 10;
    // Requests never run on the main thread.
    return std::async(std::launch::async, [request] { return URLSessionManager::sharedInstance().fetchResponse(request); })
        .get();
  }

  // openssl does not create folders, so `trust` must exist before SetUp writes the certificate
  // there.
  struct Dir : QTemporaryDir {
    Dir() { QDir(path()).mkdir("trust"); }
  } dir_;
};

TEST_F(GatewayTls, OnlyForwardSecretKeyExchangeOnTls12OrLater) {
  struct Case {
    const char *name;
    QStringList serverArgs;
    bool accepted;
  };
  // The TLS 1.1 case uses ECDHE, so only its protocol can be the reason for refusal.
  const Case cases[] = {
      {"TLS 1.2, RSA key exchange", {"-tls1_2", "-cipher", "AES128-SHA"}, false},
      {"TLS 1.2, RSA key exchange with AES-GCM", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false},
      {"TLS 1.2, ECDHE", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
      {"TLS 1.2, ECDHE with AES-CBC", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, true},
      {"TLS 1.3", {"-tls1_3"}, true},
      {"TLS 1.1, ECDHE", {"-tls1_1", "-cipher", "ECDHE-RSA-AES128-SHA@SECLEVEL=0"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server;
    const int port = server.start(dir_.path(), c.serverArgs);
    ASSERT_GT(port, 0);
    const GatewayReply reply = fetch(port);
    if (c.accepted) {
      EXPECT_FALSE(reply.error) << reply.error->localizedDescription().toStdString();
      ASSERT_TRUE(reply.response);
      EXPECT_EQ(reply.response->statusCode, 200);
    } else {
      ASSERT_TRUE(reply.error);
      EXPECT_EQ(reply.error->code, kURLErrorSecureConnectionFailed) << reply.error->localizedDescription().toStdString();
      EXPECT_FALSE(reply.response);
    }
  }
}

}  // namespace
