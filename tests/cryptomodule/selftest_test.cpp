// Power-up self test: it runs at load, every force-fail keyword fails its test and closes the
// gate, and only a force-fail file the user owns and alone may write is honoured.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>
#include <string>

#include "cryptomodule/force_fail_keywords.h"
#include "cryptomodule/qvcrypto.h"
#include "kit/acvp/acvp_crypto.h"
#include "kit/crypto/hash.h"
#include "test_util.h"

namespace {

using kova::cmtest::TempDir;
using kova::cmtest::writeFile;

using kova::cryptomodule::kForceFailKeywords;

class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DOCUMENTS_DIR", dir.path().c_str(), 1);
    fft = dir.file("qvcrypto.fft");
    qvcrypto_setLogSink([](const char *) {});
  }
  void TearDown() override {
    unlink(fft.c_str());
    qvcrypto_runSelfTest();  // leave the module usable
    qvcrypto_setLogSink(nullptr);
  }
  void force(const std::string &line, mode_t mode = 0600) {
    writeFile(fft, line);
    chmod(fft.c_str(), mode);
  }
  TempDir dir;
  std::string fft;
};

bool shaWorks() {
  uint8_t out[32];
  return SHA256_completeDigest(reinterpret_cast<const ubyte *>("abc"), 3, out) == 0;
}

TEST_F(SelfTest, PassedAtLoad) {
  EXPECT_EQ(qvcrypto_selfTestStatus(), 0);
  EXPECT_TRUE(shaWorks());
}

// Each keyword fails a test of its own: the failure statuses are all different.
TEST_F(SelfTest, EveryForceFailKeywordFailsItsTestAndClosesTheGate) {
  std::set<int32_t> statuses;
  for (const char *kw : kForceFailKeywords) {
    force(std::string(kw) + "\n");
    int32_t st = qvcrypto_runSelfTest();
    EXPECT_LT(st, 0) << kw;
    EXPECT_TRUE(statuses.insert(st).second) << kw << " fails with the status of another test: " << st;
    EXPECT_EQ(qvcrypto_selfTestStatus(), st) << kw;
    EXPECT_STREQ(qvcrypto_forcedTest(), kw);
    EXPECT_FALSE(shaWorks()) << kw;
    kova::acvp::Bytes d;
    EXPECT_EQ(kova::acvp::digest(kova::acvp::Hash::Sha256, nullptr, 0, d), st) << kw;
  }
  unlink(fft.c_str());
  EXPECT_EQ(qvcrypto_runSelfTest(), 0);
  EXPECT_TRUE(shaWorks());
}

TEST_F(SelfTest, LongerKeywordWinsOverItsPrefix) {
  force("FIPS_FORCE_FAIL_RSA_PWC_TEST trailing text");
  qvcrypto_runSelfTest();
  EXPECT_STREQ(qvcrypto_forcedTest(), "FIPS_FORCE_FAIL_RSA_PWC_TEST");
  force("FIPS_FORCE_FAIL_CTRDRBG_ENTROPY_TEST\r\n");
  qvcrypto_runSelfTest();
  EXPECT_STREQ(qvcrypto_forcedTest(), "FIPS_FORCE_FAIL_CTRDRBG_ENTROPY_TEST");
}

TEST_F(SelfTest, UnknownOrUnsafeFileForcesNothing) {
  struct {
    const char *line;
    mode_t mode;
  } cases[] = {{"NOT_A_KEYWORD\n", 0600},
               {"", 0600},
               {"FIPS_FORCE_FAIL_SHA256_TEST\n", 0620},   // group may write it
               {"FIPS_FORCE_FAIL_SHA256_TEST\n", 0602}};  // anyone may write it
  for (auto &c : cases) {
    force(c.line, c.mode);
    EXPECT_EQ(qvcrypto_runSelfTest(), 0) << c.line << " " << c.mode;
    EXPECT_STREQ(qvcrypto_forcedTest(), "");
  }
  // a symbolic link is not followed
  std::string target = dir.file("target");
  writeFile(target, "FIPS_FORCE_FAIL_SHA256_TEST\n");
  unlink(fft.c_str());
  ASSERT_EQ(symlink(target.c_str(), fft.c_str()), 0);
  EXPECT_EQ(qvcrypto_runSelfTest(), 0);
}

TEST_F(SelfTest, RunsAtLoadOfTheLibrary) {
  force("FIPS_FORCE_FAIL_SHA256_TEST\n");
  std::string runner = kova::cmtest::binaryDir() + "/apps/acvp_runner/acvp_runner";
  std::string ctl = dir.file("ctl.txt");
  writeFile(ctl, "# nothing\n");
  std::string cmd = "XDG_DOCUMENTS_DIR='" + dir.path() + "' '" + runner + "' '" + ctl + "' 2>'" + dir.file("err") + "' >/dev/null";
  int rc = system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  std::string err = kova::cmtest::readFile(dir.file("err"));
  EXPECT_NE(err.find("self test failed"), std::string::npos) << err;
  unlink(fft.c_str());
  rc = system(cmd.c_str());
  err = kova::cmtest::readFile(dir.file("err"));
  EXPECT_NE(err.find("all self tests passed"), std::string::npos) << err;
  EXPECT_EQ(WEXITSTATUS(rc), 0);
}

}  // namespace
