// The algorithm-test runner: control-file parsing, dispatch and the log beside the control file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cryptomodule/qvcrypto.h"
#include "test_util.h"

namespace {

using kova::cmtest::readFile;
using kova::cmtest::TempDir;
using kova::cmtest::writeFile;

const char kShaRequest[] = R"([{"acvVersion":"1.0"},{"vsId":7,"algorithm":"SHA2-256","revision":"1.0",
  "testGroups":[{"tgId":1,"testType":"AFT","tests":[{"tcId":1,"msg":"","len":0},{"tcId":2,"msg":"616263","len":24}]}]}])";

int32_t runControl(const std::string &path) {
  std::string p = path;
  char prog[] = "test", flag[] = "-f";
  char *argv[] = {prog, flag, p.data(), nullptr};
  return processFipsAlgFile(3, argv);
}

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    in = dir.file("in.json");
    out = dir.file("out.json");
    writeFile(in, kShaRequest);
  }
  TempDir dir;
  std::string in, out;
};

TEST_F(Runner, LogsCommentsBlankLinesAndSuccess) {
  std::string ctl = dir.file("ctl.txt");
  writeFile(ctl, "# comment\n\nsha;" + in + ";" + out + "\r\n");
  EXPECT_EQ(runControl(ctl), 0);
  EXPECT_EQ(readFile(ctl + ".log"), "# comment\n\nsha;" + in + ";" + out + "\r\n -- success " + out + "\r\n");
  std::string resp = readFile(out);
  EXPECT_NE(resp.find("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"), std::string::npos);
  EXPECT_NE(resp.find("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"), std::string::npos);
}

TEST_F(Runner, BadLinesAreLoggedAndTheRunGoesOn) {
  std::string txt = dir.file("in.txt");
  writeFile(txt, "x");
  struct {
    std::string line;
    const char *log;
  } cases[] = {
      {"sha in.json out.json", "-- ERROR parsing args\r\n\r\n"},        // no separator
      {"sha;;" + in + ";" + out, "-- ERROR parsing args\r\n\r\n"},       // empty field
      {"sha;" + txt + ";" + out, "-- ERROR parsing args\r\n\r\n"},       // input without .json
      {"sha;" + dir.file("missing.json") + ";" + out, "-- ERROR parsing args\r\n\r\n"},
      {"md5;" + in + ";" + out, "-- ERROR running test\r\n"},        // unknown family
  };
  for (auto &c : cases) {
    std::string ctl = dir.file("ctl.txt");
    writeFile(ctl, c.line + "\n");
    EXPECT_EQ(runControl(ctl), -6000) << c.line;
    EXPECT_EQ(readFile(ctl + ".log"), c.line + "\n" + c.log) << c.line;
  }
}

TEST_F(Runner, ReturnsTheLastFailureAfterLaterSuccess) {
  std::string ctl = dir.file("ctl.txt");
  writeFile(ctl, "md5;" + in + ";" + out + "\nsha;" + in + ";" + out + "\n");
  EXPECT_EQ(runControl(ctl), -6000);
  std::string log = readFile(ctl + ".log");
  EXPECT_NE(log.find("-- ERROR running test"), std::string::npos);
  EXPECT_NE(log.find(" -- success " + out), std::string::npos);
}

TEST_F(Runner, EarlyStopIsAnErrorNotASuccess) {
  // A length that is not a whole number of bytes stops the test: no output, error status.
  writeFile(in, R"([{"acvVersion":"1.0"},{"vsId":1,"algorithm":"SHA2-256","revision":"1.0",
    "testGroups":[{"tgId":1,"testType":"AFT","tests":[{"tcId":1,"msg":"ab","len":12}]}]}])");
  std::string ctl = dir.file("ctl.txt");
  writeFile(ctl, "sha;" + in + ";" + out + "\n");
  EXPECT_NE(runControl(ctl), 0);
  EXPECT_EQ(readFile(out), "");
  EXPECT_NE(readFile(ctl + ".log").find("-- ERROR running test"), std::string::npos);
}

TEST_F(Runner, MissingControlFile) { EXPECT_EQ(runControl(dir.file("none.txt")), -6000); }

TEST(CreateArgv, SlotsAndLineEndings) {
  TempDir dir;
  std::string in = dir.file("a.json");
  writeFile(in, "{}");
  std::string line = "dhvs;-exout;" + in + ";out.json\r\n";
  int count = 0;
  char **argv = create_argv(line.c_str(), ";", &count);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(count, 6);
  EXPECT_EQ(argv[0], nullptr);
  EXPECT_STREQ(argv[1], "dhvs");
  EXPECT_STREQ(argv[2], "-exout");
  EXPECT_STREQ(argv[3], in.c_str());
  EXPECT_STREQ(argv[4], "out.json");  // no carriage return kept
  EXPECT_EQ(argv[5], nullptr);
  free_argv(argv, count);
  free_argv(nullptr, 3);
  EXPECT_EQ(create_argv("noseparator", ";", &count), nullptr);
  EXPECT_EQ(count, 0);
}

TEST(RunAlgTest, ExoutShiftsThePaths) {
  TempDir dir;
  std::string in = dir.file("in.json"), out = dir.file("out.json");
  // a finite-field shared-secret validation case with a tiny group
  writeFile(in, R"([{"acvVersion":"1.0"},{"vsId":1,"algorithm":"KAS-FFC-SSC","revision":"1.0","testGroups":[
    {"tgId":1,"scheme":"dhEphem","domainParameterGenerationMode":"MODP-2048","testType":"AFT","kasRole":"initiator",
     "hashFunctionZ":"SHA2-256","tests":[{"tcId":1,"ephemeralPublicServer":"05"}]}]}])");
  std::vector<std::string> tok = {"", "dhvs", "-exout", in, out};
  std::vector<char *> argv;
  for (auto &t : tok) argv.push_back(t.empty() ? nullptr : t.data());
  argv.push_back(nullptr);
  EXPECT_EQ(runAlgTest(6, argv.data()), 0);
  std::string resp = readFile(out);
  EXPECT_NE(resp.find("\"hashZ\""), std::string::npos);
  EXPECT_NE(resp.find("\"ephemeralPublicIut\""), std::string::npos);
}

}  // namespace
