// PIV card operations against pcscd with the virtual reader and the card emulator of this
// folder (started per test, so every test gets a fresh card with three PIN tries).
#include "support/piv/kova_smart_card_manager.h"
#include "support/tools/command_runner.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Checks KovaSmartCardManager in two layers. The PivBlocks tests need no card: they compare the
// bytes its static functions build or read, and the replies given before a card is needed. The
// PivCard tests start an emulator process per test on the virtual reader's port, with keys made
// once for the suite, and let openssl judge the signatures. All of them share one reader, so
// startCard waits until the card answers and stopCard until it no longer does. Without the
// variables set by run-with-pcscd they are skipped.
extern char **environ;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "7c048202abcd" gives six bytes. A single digit left at the end is
// ignored, and std::stoi throws on a pair that does not start with a hex digit.
Bytes hex(const std::string &h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

TEST(PivBlocks, PinBlockPadsShortPinsOnly) {
  // Four digits are filled up with four 0xFF bytes to reach eight. A PIN of eight is left as it
  // is, and a longer one keeps its length and is not cut.
  EXPECT_EQ(KovaSmartCardManager::pinBlock("1234"), hex("31323334ffffffff"));
  EXPECT_EQ(KovaSmartCardManager::pinBlock("12345678"), hex("3132333435363738"));
  EXPECT_EQ(KovaSmartCardManager::pinBlock("1234567890").size(), 10u);
}

TEST(PivBlocks, TriesLeftComeFrom63CxOnly) {
  // The count is the low four bits, and only when the rest reads 0x63C: 0x63C2 gives 2 and 0x63CF
  // gives 15. 0x6300 lacks the C and gives 0, as do the other status words here.
  struct Case { uint16_t sw; int tries; } cases[] = {
      {0x63C2, 2}, {0x63C0, 0}, {0x63CF, 15}, {0x6983, 0}, {0x6984, 0}, {0x6A80, 0}, {0x6300, 0}};
  for (auto c : cases)
    EXPECT_EQ(KovaSmartCardManager::triesLeftFromStatus(c.sw), c.tries) << std::hex << c.sw;
}

TEST(PivBlocks, EcTemplatesFitTheCurve) {
  Bytes h32(32, 0xAB);
  auto t = KovaSmartCardManager::authenticationTemplate(0x11, h32);
  ASSERT_TRUE(t);
  // The lengths nest: 0x20 is the 32-byte hash, and 0x24 = 36 counts the empty 82 00, the two
  // bytes 81 20 and the hash. For the 48-byte curve below the same sum gives 0x34 = 52.
  EXPECT_EQ(Bytes(t->begin(), t->begin() + 6), hex("7c2482008120"));
  EXPECT_EQ(Bytes(t->begin() + 6, t->end()), h32);
  Bytes h20(20, 0x11);
  t = KovaSmartCardManager::authenticationTemplate(0x11, h20);
  // A hash shorter than the curve is filled with zeros in front, 32 - 20 = 12 of them, which keeps
  // its value as a number.
  EXPECT_EQ(Bytes(t->begin() + 6, t->begin() + 18), Bytes(12, 0));
  Bytes h64(64);
  for (size_t i = 0; i < h64.size(); ++i)
    h64[i] = static_cast<uint8_t>(i);
  t = KovaSmartCardManager::authenticationTemplate(0x11, h64);
  // A hash longer than the curve keeps its first 32 bytes; the rising values in h64 would show it
  // if the last ones were taken.
  EXPECT_EQ(Bytes(t->begin() + 6, t->end()), Bytes(h64.begin(), h64.begin() + 32));
  t = KovaSmartCardManager::authenticationTemplate(0x14, Bytes(48, 1));
  EXPECT_EQ(Bytes(t->begin(), t->begin() + 6), hex("7c3482008130"));
}

TEST(PivBlocks, RsaBlockIsModulusLongAndRefusesOverlongData) {
  Bytes digest(51, 0x5A);
  auto t = KovaSmartCardManager::authenticationTemplate(0x07, digest);
  ASSERT_TRUE(t);
  // Ten header bytes and a 256-byte block. The outer length 0x0106 = 262 counts the empty 82 00,
  // the four bytes 81 82 01 00 and the block.
  ASSERT_EQ(t->size(), 266u);
  EXPECT_EQ(Bytes(t->begin(), t->begin() + 10), hex("7c820106820081820100"));
  Bytes block(t->begin() + 10, t->end());
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x01);
  // The fill takes what the data leaves over: 256 - 3 - 51 = 202 bytes of 0xFF at 2 to 203. The
  // zero at 204 marks its end, and the 51 data bytes run from 205 to 255.
  EXPECT_EQ(Bytes(block.begin() + 2, block.begin() + 204), Bytes(202, 0xFF));
  EXPECT_EQ(block[204], 0x00);
  // RSA 1024 signs a 128-byte block.
  t = KovaSmartCardManager::authenticationTemplate(0x06, digest);
  ASSERT_TRUE(t);
  // The shorter block needs one length byte after 0x81: 0x85 = 133 is 2 + 3 + 128.
  EXPECT_EQ(Bytes(t->begin(), t->begin() + 8), hex("7c81858200818180"));
  EXPECT_EQ(t->size(), 8u + 128);
  // The block needs 11 bytes besides the data, so 256 - 11 = 245 bytes still fit and 246 do not.
  // For the 128-byte block the limit is 117, so 118 is refused.
  EXPECT_TRUE(KovaSmartCardManager::authenticationTemplate(0x07, Bytes(245, 1)));
  EXPECT_FALSE(KovaSmartCardManager::authenticationTemplate(0x07, Bytes(246, 1)));
  EXPECT_FALSE(KovaSmartCardManager::authenticationTemplate(0x06, Bytes(118, 1)));
}

TEST(PivBlocks, SignatureResponseMustBe7CHolding82First) {
  // Outer length 4 covers 82 02 and the two signature bytes. The refused ones have a wrong outer
  // tag, a wrong inner tag, an outer length of 5 with 4 bytes behind it, and a length field that
  // is cut off.
  EXPECT_EQ(KovaSmartCardManager::signatureFromResponse(hex("7c048202abcd")), hex("abcd"));
  EXPECT_FALSE(KovaSmartCardManager::signatureFromResponse(hex("7d048202abcd")));
  EXPECT_FALSE(KovaSmartCardManager::signatureFromResponse(hex("7c048102abcd")));
  EXPECT_FALSE(KovaSmartCardManager::signatureFromResponse(hex("7c058202abcd")));  // overruns
  EXPECT_FALSE(KovaSmartCardManager::signatureFromResponse(hex("7c82")));
}

TEST(PivBlocks, SignWithoutDataOrKeyTypeRepliesAtOnce) {
  KovaSmartCardManager m;
  bool called = false;
  m.performPIVOperation(1, "123456", std::nullopt, 0x07, 0x9A,
                        [&](bool ok, std::optional<PIVError> e, int st, std::optional<Bytes> d) {
                          called = true;
                          EXPECT_FALSE(ok);
                          ASSERT_TRUE(e);
                          EXPECT_EQ(e->description, "Invalid data provided");
                          EXPECT_EQ(e->code, 100);
                        });
  // Checked without waiting: the reply must come before performPIVOperation returns, so this needs
  // neither a reader nor a card.
  EXPECT_TRUE(called);
  // Reset so that the first reply cannot stand in for the second, which is for present data with
  // key type 0.
  called = false;
  m.performPIVOperation(1, "123456", Bytes{1}, 0x00, 0x9A,
                        [&](bool ok, std::optional<PIVError> e, int, std::optional<Bytes>) { called = !ok && e; });
  EXPECT_TRUE(called);
}

std::string workDir() {
  const char *w = std::getenv("KOVA_PIV_WORK");
  return w ? w : "";
}

std::string run(std::vector<std::string> args, bool *ok = nullptr) {
  kova::tools::CommandError e;
  auto out = kova::tools::executeCommandAtLaunchPath("/usr/bin/openssl", &args, &e, 30000);
  // An empty description is taken as success. The text returned joins the output and the error, so
  // a caller can search it or print it either way.
  if (ok)
    *ok = e.description.empty();
  return out.value_or("") + e.description;
}

void writeFile(const std::string &p, const Bytes &b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes readFile(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

class PivCard : public ::testing::Test {
protected:
  // Runs once for the whole suite, so the tests share the keys. The certificates go to the
  // emulator, and the public keys serve to check signatures. Without a work folder it makes
  // nothing, and SetUp then skips each test.
  static void SetUpTestSuite() {
    if (workDir().empty())
      return;
    std::string d = workDir();
    run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", d + "/rsa.key"});
    run({"req", "-x509", "-key", d + "/rsa.key", "-out", d + "/rsa.crt", "-subj", "/CN=piv-rsa", "-days", "2"});
    run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", d + "/ec.key"});
    run({"req", "-x509", "-key", d + "/ec.key", "-out", d + "/ec.crt", "-subj", "/CN=piv-ec", "-days", "2"});
    run({"pkey", "-in", d + "/rsa.key", "-pubout", "-out", d + "/rsa.pub"});
    run({"pkey", "-in", d + "/ec.key", "-pubout", "-out", d + "/ec.pub"});
  }

  void SetUp() override {
    if (workDir().empty() || !std::getenv("KOVA_VPCD_PORT"))
      GTEST_SKIP() << "needs run-with-pcscd";
  }
  void TearDown() override { stopCard(); }

  void startCard(const std::string &kind, const std::string &mode = "normal", const std::string &version = "5.4.3") {
    std::string script = std::string(std::getenv("KOVA_SOURCE_DIR")) + "/tests/piv/piv_card.py";
    std::vector<std::string> args{"python3", script, "--port", std::getenv("KOVA_VPCD_PORT"),
                                  "--key", workDir() + "/" + kind + ".key", "--cert",
                                  workDir() + "/" + kind + ".crt", "--mode", mode, "--version", version};
    // The pointers lead into the strings of args, which must stay unchanged until the process is
    // spawned. The list ends with a null pointer, as posix_spawnp requires.
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ), 0);
    // Wait until the reader holds the card.
    KovaSmartCardManager m;
    // Spawning returns long before the reader has the card, so a version read is tried up to 100
    // times until one succeeds.
    for (int i = 0; i < 100; ++i) {
      if (m.getSmartCardVersionSync(2000).success)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "card did not appear";
  }

  void stopCard() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      // Marks the process as gone, so another stopCard does nothing and no signal goes to an id
      // the system may have given to a different process.
      pid_ = -1;
      // Let the reader notice the card is gone before the next test starts one.
      KovaSmartCardManager m;
      for (int i = 0; i < 100 && m.getSmartCardVersionSync(1000).success; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // openssl takes the input as it stands and hashes nothing, so data must be what the card signed:
  // the DigestInfo for RSA, the bare hash for EC.
  bool verifies(const std::string &kind, const Bytes &data, const Bytes &sig) {
    writeFile(workDir() + "/in.bin", data);
    writeFile(workDir() + "/sig.bin", sig);
    bool ok = false;
    std::string out = run({"pkeyutl", "-verify", "-pubin", "-inkey", workDir() + "/" + kind + ".pub", "-in",
                           workDir() + "/in.bin", "-sigfile", workDir() + "/sig.bin"},
                          &ok);
    return ok && out.find("Signature Verified Successfully") != std::string::npos;
  }

  pid_t pid_ = -1;
};

Bytes sha256DigestInfo(const Bytes &hash) {
  // These 19 bytes go in front of the hash, and the last one, 0x20, is its length of 32. Together
  // they make the 51 bytes used in the RSA block test.
  Bytes di = hex("3031300d060960864801650304020105000420");
  di.insert(di.end(), hash.begin(), hash.end());
  return di;
}

TEST_F(PivCard, RsaSignatureWithCorrectPinVerifiesWithOpenssl) {
  startCard("rsa");
  Bytes hash(32);
  // The bytes all differ (0, 7, 14 up to 217), so a reordered or shortened hash would not verify.
  for (size_t i = 0; i < hash.size(); ++i)
    hash[i] = static_cast<uint8_t>(i * 7);
  Bytes di = sha256DigestInfo(hash);
  auto r = KovaSmartCardManager().performPIVOperationSync(1, "123456", di, 0x07, 0x9A);
  ASSERT_TRUE(r.success) << (r.error ? r.error->description : "");
  ASSERT_TRUE(r.data);
  EXPECT_EQ(r.data->size(), 256u);
  EXPECT_TRUE(verifies("rsa", di, *r.data));
  Bytes tampered = *r.data;
  // One flipped bit must make the check fail, which shows that verifies() can say no.
  tampered[10] ^= 1;
  EXPECT_FALSE(verifies("rsa", di, tampered));
}

TEST_F(PivCard, EcSignatureWithCorrectPinVerifiesWithOpenssl) {
  startCard("ec");
  Bytes hash(32, 0x42);
  auto r = KovaSmartCardManager().performPIVOperationSync(1, "123456", hash, 0x11, 0x9A);
  ASSERT_TRUE(r.success) << (r.error ? r.error->description : "");
  // The size is not checked as it is for RSA, because the DER form of an EC signature varies in
  // length.
  EXPECT_TRUE(verifies("ec", hash, *r.data));
}

TEST_F(PivCard, WrongPinReportsTriesLeftAndBlockedCardReportsZero) {
  startCard("ec");
  KovaSmartCardManager m;
  Bytes hash(32, 1);
  auto r = m.performPIVOperationSync(1, "000000", hash, 0x11, 0x9A);
  EXPECT_FALSE(r.success);
  // After a wrong PIN the status holds the tries left: 3 - 1 = 2.
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(r.data);
  // A correct PIN resets the counter.
  EXPECT_TRUE(m.performPIVOperationSync(0, "123456", std::nullopt, 0, 0x9A).success);
  EXPECT_EQ(m.performPIVOperationSync(0, "000000", std::nullopt, 0, 0x9A).status, 2);
  EXPECT_EQ(m.performPIVOperationSync(0, "000000", std::nullopt, 0, 0x9A).status, 1);
  r = m.performPIVOperationSync(0, "000000", std::nullopt, 0, 0x9A);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.status, 0);
  // Blocked: even the right PIN is refused with no tries left.
  r = m.performPIVOperationSync(1, "123456", hash, 0x11, 0x9A);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.status, 0);
}

TEST_F(PivCard, PinStatusCountsTriesWithoutSpendingOne) {
  startCard("ec");
  KovaSmartCardManager m;
  EXPECT_EQ(m.pinTriesLeftSync().status, 3);
  // Asked twice on purpose: a query that cost a try would show 2 here.
  EXPECT_EQ(m.pinTriesLeftSync().status, 3);
  EXPECT_FALSE(m.performPIVOperationSync(0, "000000", std::nullopt, 0, 0x9A).success);
  auto r = m.pinTriesLeftSync();
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.status, 2);
  for (int i = 0; i < 2; ++i)
    m.performPIVOperationSync(0, "000000", std::nullopt, 0, 0x9A);
  r = m.pinTriesLeftSync();
  // The query still succeeds on a blocked card; only the count of 0 tells that the PIN can no
  // longer be used.
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.status, 0);
}

TEST_F(PivCard, PinOnlyOperationAndEmptyDataAfterVerify) {
  startCard("rsa");
  KovaSmartCardManager m;
  auto r = m.performPIVOperationSync(0, "123456", std::nullopt, 0, 0x9A);
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.data);
  r = m.performPIVOperationSync(7, "123456", Bytes{1}, 0x07, 0x9A);  // unknown operation: PIN only
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.data);
  // The PIN is right, so the failure comes from the data: an empty value is refused with the same
  // words as a missing one.
  r = m.performPIVOperationSync(1, "123456", Bytes{}, 0x07, 0x9A);
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->description, "Invalid data provided");
}

TEST_F(PivCard, RefusedSignatureIsInvalidResponse) {
  startCard("rsa", "badsw");
  // Twenty bytes fit the RSA block easily, so the refusal comes from the card and not from
  // building the request.
  auto r = KovaSmartCardManager().performPIVOperationSync(1, "123456", Bytes(20, 3), 0x07, 0x9A);
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->description, "Invalid response received.");
}

TEST_F(PivCard, CardThatNeverAnswersFailsWithinTheTimeLimit) {
  // startCard returns only after a version read succeeded, so this card does answer that and falls
  // silent later.
  startCard("ec", "silent");
  auto t0 = std::chrono::steady_clock::now();
  auto r = KovaSmartCardManager().performPIVOperationSync(1, "123456", Bytes(32, 1), 0x11, 0x9A, 1500);
  // Well above the 1.5 second limit to allow for a slow machine, yet low enough to catch a call
  // that waits on without one.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.timedOut);
}

TEST_F(PivCard, VersionAndCertificateOfTheCard) {
  // A version other than startCard's default, so the bytes below must have come from this card.
  startCard("rsa", "normal", "4.3.7");
  KovaSmartCardManager m;
  auto v = m.getSmartCardVersionSync();
  ASSERT_TRUE(v.success);
  EXPECT_EQ(*v.data, Bytes({4, 3, 7}));
  auto c = m.readCertificateSync(0x9A);
  ASSERT_TRUE(c.success);
  // The card holds the certificate in binary form, so the PEM file is converted before the two are
  // compared.
  std::string pem = run({"x509", "-in", workDir() + "/rsa.crt", "-outform", "DER", "-out", workDir() + "/rsa.der"});
  EXPECT_EQ(*c.data, readFile(workDir() + "/rsa.der"));
}

TEST_F(PivCard, NoCardRepliesFalseWithoutError) {
  // The reader may take a moment to notice that an earlier card left.
  PIVOperationResult r;
  // Tries until a result comes without an error, up to 50 times with a pause between. No card is a
  // plain false: neither an error nor a timeout, so a caller can tell the three apart.
  for (int i = 0; i < 50; ++i) {
    r = KovaSmartCardManager().performPIVOperationSync(0, "123456", std::nullopt, 0, 0x9A);
    if (!r.error)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.timedOut);
}

} // namespace
