// Revocation checks against "openssl ocsp" as the responder on loopback.
#include "support/certificates/ocsp_helper.h"
#include "tunnel/errors/vpn_errors.h"

#include "certificates/test_pki.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

using kova::test::TestPki;

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
  ::close(s);
  return ntohs(a.sin_port);
}

// Listening, seen from the socket tables: a probe connection would tie up the single-threaded
// responder.
bool listening(int port) {
  char want[16];
  std::snprintf(want, sizeof want, ":%04X ", port);
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    while (std::getline(f, line))
      if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos)
        return true;
  }
  return false;
}

// Waits until a responder listens on the port; responders are slow to start on a busy machine
// (the Python one imports its crypto library first), so the bound is generous.
bool waitUntilListening(int port) {
  for (int i = 0; i < 600; ++i) {
    if (listening(port))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Starts a responder with its output thrown away (kept with $KOVA_OCSP_DEBUG); -1 when it
// could not start.
pid_t spawnResponder(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!std::getenv("KOVA_OCSP_DEBUG")) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stopResponder(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The scripted responder: answers about one certificate with a chosen nonce or validity window.
std::string scriptedResponder() {
  return std::string(std::getenv("KOVA_SOURCE_DIR")) + "/tests/certificates/ocsp_nonce_responder.py";
}

// Reads a connection until the peer ends it, waiting at most the bound.
bool endsWithinSeconds(int fd, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return true;  // end of stream, or reset
  }
  return false;
}

struct Chain {
  std::vector<std::vector<uint8_t>> certs;
  std::vector<certListNode> nodes;
  const certListNode *head() {
    nodes.resize(certs.size());
    for (size_t i = 0; i < certs.size(); ++i)
      nodes[i] = {certs[i].data(), static_cast<uint32_t>(certs[i].size()), i + 1 < certs.size() ? &nodes[i + 1] : nullptr};
    return nodes.data();
  }
};

class Ocsp : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    port_ = freePort();
    std::string aia = "authorityInfoAccess=OCSP;URI:http://127.0.0.1:" + std::to_string(port_) + "/\n";
    pki_->rootCa("ca", "/CN=Kova OCSP Test CA");
    std::string leafExt = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n" + aia;
    pki_->issue("good", "/CN=good.gw.test", "ca", leafExt, "0x1001");
    pki_->issue("revoked", "/CN=revoked.gw.test", "ca", leafExt, "0x1002");
    pki_->issue("unknown", "/CN=unknown.gw.test", "ca", leafExt, "0x1003");
    pki_->issue("longurl", "/CN=long.gw.test", "ca",
                "authorityInfoAccess=OCSP;URI:http://127.0.0.1:" + std::to_string(port_) + "/" +
                    std::string(140, 'a') + "\n",
                "0x1004");
    pki_->write("index.txt", "V\t301231235959Z\t\t1001\tunknown\t/CN=good.gw.test\n"
                             "R\t301231235959Z\t240101000000Z\t1002\tunknown\t/CN=revoked.gw.test\n");
    pki_->write("index.txt.attr", "unique_subject = no\n");
    responder_ = spawnResponder({"openssl", "ocsp", "-index", pki_->path("index.txt"), "-port",
                                 std::to_string(port_), "-rsigner", pki_->path("ca.crt"), "-rkey",
                                 pki_->path("ca.key"), "-CA", pki_->path("ca.crt"), "-ignore_err"});
    responderUp_ = responder_ > 0 && waitUntilListening(port_);
  }
  static void TearDownTestSuite() {
    if (responder_ > 0)
      stopResponder(responder_);
    delete pki_;
  }
  void SetUp() override {
    ASSERT_TRUE(responderUp_) << "openssl ocsp never listened";
    ocsp_set_timeout_ms(3000);
  }
  void TearDown() override { stop_ocsp(); }

  // A leaf of the test CA whose OCSP address is the responder on `port`.
  static void issueAsking(const std::string &leaf, int port, int serial) {
    char hexSerial[16];
    std::snprintf(hexSerial, sizeof hexSerial, "0x%X", serial);
    pki_->issue(leaf, "/CN=" + leaf + ".gw.test", "ca",
                "authorityInfoAccess=OCSP;URI:http://127.0.0.1:" + std::to_string(port) + "/\n", hexSerial);
  }

  int32_t check(const std::string &leaf, bool lenient = false) {
    init_ocsp({0, 1, static_cast<uint8_t>(lenient)});
    Chain c;
    c.certs = {pki_->der(leaf), pki_->der("ca")};
    return checkRevocationOCSP(1, c.head());
  }

  static TestPki *pki_;
  static int port_;
  static pid_t responder_;
  static bool responderUp_;
};

TestPki *Ocsp::pki_ = nullptr;
int Ocsp::port_ = 0;
pid_t Ocsp::responder_ = -1;
bool Ocsp::responderUp_ = false;

TEST_F(Ocsp, GoodUnknownAndRevokedStatuses) {
  EXPECT_EQ(check("good"), 0);
  EXPECT_EQ(check("unknown"), 0);
  EXPECT_EQ(check("revoked"), kOcspRevoked);
  // Revoked is never forgiven and reaches the user as the OCSP code.
  EXPECT_EQ(check("revoked", true), kOcspRevoked);
  EXPECT_EQ(get_kova_errorcode_for_status(check("revoked")), kErrOCSPCert);
  EXPECT_EQ(kErrOCSPCert, -14962);
}

TEST_F(Ocsp, OffOrNoChainOrNoUrl) {
  Chain c;
  c.certs = {pki_->der("revoked"), pki_->der("ca")};
  init_ocsp({0, 0, 0});
  EXPECT_EQ(checkRevocationOCSP(1, c.head()), 0);  // switched off
  init_ocsp({0, 1, 0});
  EXPECT_EQ(checkRevocationOCSP(1, nullptr), kOcspNoConnection);
  // A chain without responder URLs passes; the root is checked against itself.
  Chain root;
  root.certs = {pki_->der("ca")};
  EXPECT_EQ(checkRevocationOCSP(2, root.head()), 0);
}

TEST_F(Ocsp, UnreadableCertificateFailsClosedUnlessLenient) {
  Chain c;
  c.certs = {{0x30, 0x03, 0x02, 0x01, 0x01}, pki_->der("ca")};
  init_ocsp({0, 1, 0});
  EXPECT_EQ(checkRevocationOCSP(1, c.head()), kOcspCertUnreadable);
  init_ocsp({0, 1, 1});
  EXPECT_EQ(checkRevocationOCSP(1, c.head()), 0);
}

TEST_F(Ocsp, OverlongUrlIsRefusedNotCut) {
  EXPECT_EQ(check("longurl"), kOcspBadUrl);
  EXPECT_EQ(check("longurl", true), kOcspBadUrl);
}

TEST_F(Ocsp, FipsRequestWithoutProviderKeepsCheckingOn) {
  init_ocsp({1, 1, 0});
  EXPECT_EQ(ocsp_allowed(), 1);
  Chain c;
  c.certs = {pki_->der("revoked"), pki_->der("ca")};
  EXPECT_EQ(checkRevocationOCSP(1, c.head()), kOcspRevoked);
}

// A responder that accepts the connection and never answers.
TEST_F(Ocsp, SilentResponderTimesOutAndLenientForgivesIt) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ::listen(s, 4);
  socklen_t l = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
  int port = ntohs(a.sin_port);
  pki_->issue("silent", "/CN=silent.gw.test", "ca",
              "authorityInfoAccess=OCSP;URI:http://127.0.0.1:" + std::to_string(port) + "/\n", "0x1005");
  ocsp_set_timeout_ms(500);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(check("silent"), kOcspTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(check("silent", true), 0);
  // Both exchanges were cut short, not left waiting: each connection has ended from the client's
  // side by the time the check returned.
  for (int i = 0; i < 2; ++i) {
    int c = ::accept(s, nullptr, nullptr);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(endsWithinSeconds(c, 5)) << "connection " << i << " is still open";
    ::close(c);
  }
  ::close(s);
}

TEST_F(Ocsp, RefusedConnectionFailsEvenWhenLenient) {
  int port = freePort();
  pki_->issue("refused", "/CN=refused.gw.test", "ca",
              "authorityInfoAccess=OCSP;URI:http://127.0.0.1:" + std::to_string(port) + "/\n", "0x1006");
  EXPECT_EQ(check("refused"), kOcspSendFailed);
  EXPECT_EQ(check("refused", true), kOcspSendFailed);
}

// A gateway that sends only its leaf: the issuer for the request comes from the trust store.
TEST_F(Ocsp, LeafOnlyChainTakesItsIssuerFromTheTrustStore) {
  init_ocsp({0, 1, 0});
  Chain c;
  c.certs = {pki_->der("revoked")};
  setenv("KOVA_TRUST_DIR", (pki_->dir() + "/no-such-folder").c_str(), 1);
  EXPECT_EQ(checkRevocationOCSP(1, c.head()), kOcspCertUnreadable);  // issuer unknown: not "good"
  pki_->trustOnly({"ca"});
  EXPECT_EQ(checkRevocationOCSP(1, c.head()), kOcspRevoked);
  c.certs = {pki_->der("good")};
  EXPECT_EQ(checkRevocationOCSP(1, c.head()), 0);
  unsetenv("KOVA_TRUST_DIR");
}

// The answer's nonce: echoed or absent is fine; present but different is a replay or a mix-up.
TEST_F(Ocsp, NonceMustMatchWhenPresent) {
  struct Case { const char *mode; int32_t want; } cases[] = {{"echo", 0}, {"none", 0}, {"wrong", kOcspBadResponse}};
  int serial = 0x1100;
  for (const auto &c : cases) {
    int port = freePort();
    std::string name = std::string("nonce_") + c.mode;
    issueAsking(name, port, serial++);
    pid_t pid = spawnResponder({"python3", scriptedResponder(), "--cert", pki_->path(name + ".crt"), "--issuer",
                                pki_->path("ca.crt"), "--issuer-key", pki_->path("ca.key"), "--nonce", c.mode,
                                "--port", std::to_string(port)});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(waitUntilListening(port)) << "the " << c.mode << " responder never listened";
    EXPECT_EQ(check(name), c.want) << c.mode;
    stopResponder(pid);
  }
}

} // namespace

namespace {

// Answers that would call a revoked certificate good: one signed by a key the issuer never
// certified, one that speaks of another certificate. Each is refused, lenient or not.
TEST_F(Ocsp, ForgedAnswersAreRefused) {
  pki_->rootCa("rogue", "/CN=Kova OCSP Rogue");
  struct Case {
    const char *what;
    std::function<std::vector<std::string>(int port, const std::string &leaf)> responder;
  } cases[] = {
      {"signed by a key the issuer never certified",
       [](int port, const std::string &leaf) {
         // The rogue's own index calls the certificate valid.
         pki_->write(leaf + ".rogue-index", "V\t301231235959Z\t\t" + std::string("2001") + "\tunknown\t/CN=" + leaf +
                                                ".gw.test\n");
         pki_->write(leaf + ".rogue-index.attr", "unique_subject = no\n");
         return std::vector<std::string>{"openssl", "ocsp", "-index", pki_->path(leaf + ".rogue-index"), "-port",
                                         std::to_string(port), "-rsigner", pki_->path("rogue.crt"), "-rkey",
                                         pki_->path("rogue.key"), "-CA", pki_->path("ca.crt"), "-ignore_err"};
       }},
      {"an answer about another certificate",
       [](int port, const std::string &) {
         return std::vector<std::string>{"python3", scriptedResponder(), "--cert", pki_->path("good.crt"), "--issuer",
                                         pki_->path("ca.crt"), "--issuer-key", pki_->path("ca.key"), "--port",
                                         std::to_string(port)};
       }},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int port = freePort();
    std::string leaf = "forged" + std::to_string(n);
    issueAsking(leaf, port, 0x2001 + n++);  // revoked in the issuer's own records
    pid_t pid = spawnResponder(c.responder(port, leaf));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(waitUntilListening(port)) << "the responder never listened";
    EXPECT_EQ(check(leaf), kOcspBadResponse);
    EXPECT_EQ(check(leaf, true), kOcspBadResponse);
    stopResponder(pid);
  }
}

}  // namespace

namespace {

// An answer signed by the issuer about the right certificate, calling it good, but outside its
// validity window: one that ended (a stale answer replayed) or one not yet begun. Each is
// refused, lenient or not; the same answer within its window is taken.
TEST_F(Ocsp, AnswerOutsideItsValidityWindowIsRefused) {
  struct Case {
    const char *window;
    int32_t want;
  } cases[] = {{"current", 0}, {"stale", kOcspBadResponse}, {"future", kOcspBadResponse}};
  int serial = 0x3001;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.window);
    int port = freePort();
    std::string leaf = std::string("window_") + c.window;
    issueAsking(leaf, port, serial++);
    pid_t pid = spawnResponder({"python3", scriptedResponder(), "--cert", pki_->path(leaf + ".crt"), "--issuer",
                                pki_->path("ca.crt"), "--issuer-key", pki_->path("ca.key"), "--window", c.window,
                                "--port", std::to_string(port)});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(waitUntilListening(port)) << "the responder never listened";
    EXPECT_EQ(check(leaf), c.want);
    EXPECT_EQ(check(leaf, true), c.want);
    stopResponder(pid);
  }
}

}  // namespace
