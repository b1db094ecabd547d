// NIST CAVP vectors from python3-cryptography-vectors, converted to the harness's request
// formats, run through the runner; every answer must equal the file's (or, where the package
// has none, an independent computation).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cryptomodule/qvcrypto.h"
#include "test_util.h"

namespace {

using kova::cmtest::TempDir;

class Cavp : public ::testing::TestWithParam<const char *> {};

int sh(const std::string &cmd) {
  int rc = system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Debian's interpreter carries python3-cryptography and its vectors; KOVA_PYTHON overrides.
std::string python() {
  if (const char *p = getenv("KOVA_PYTHON")) return p;
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

TEST_P(Cavp, AnswersMatch) {
  const std::string py = python();
  if (sh(py + " -c 'import cryptography, cryptography_vectors' 2>/dev/null") != 0)
    GTEST_SKIP() << "no CAVP vectors for " << py;
  TempDir dir;
  std::string script = kova::cmtest::sourceDir() + "/tests/cryptomodule/convert_cavp.py";
  std::string family = GetParam();
  ASSERT_EQ(sh(py + " '" + script + "' prepare " + family + " '" + dir.path() + "'"), 0);
  std::string ctl = dir.file("control.txt");
  char prog[] = "cavp", flag[] = "-f";
  char *argv[] = {prog, flag, ctl.data(), nullptr};
  EXPECT_EQ(processFipsAlgFile(3, argv), 0);
  EXPECT_EQ(sh(py + " '" + script + "' check " + family + " '" + dir.path() + "'"), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, Cavp,
                         ::testing::Values("tdes", "aes", "sha", "hmac", "rsa", "ecdsa", "dsa", "kas", "drbg",
                                           "rng", "kdf"));

}  // namespace
