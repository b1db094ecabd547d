// Each family's ACVP request fixture must give its kept response byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cryptomodule/qvcrypto.h"
#include "test_util.h"

namespace {

using kova::cmtest::readFile;
using kova::cmtest::TempDir;

std::vector<std::string> manifest() {
  // Each non-empty line becomes one test. If the file cannot be opened the list is simply empty.
  std::vector<std::string> lines;
  std::ifstream f(kova::cmtest::sourceDir() + "/tests/cryptomodule/fixtures/manifest.txt");
  for (std::string l; std::getline(f, l);)
    if (!l.empty()) lines.push_back(l);
  return lines;
}

class Fixture : public ::testing::TestWithParam<std::string> {};

TEST_P(Fixture, ResponseMatchesByteForByte) {
  // The leading empty entry takes the program-name slot. Fields are split at ';' and the last is
  // the fixture name, so "a;b;x" leaves {"", a, b} and the name x. A line needs at least two
  // fields, because tok[1] is read below.
  std::vector<std::string> tok = {""};
  std::stringstream ss(GetParam());
  for (std::string t; std::getline(ss, t, ';');) tok.push_back(t);
  std::string name = tok.back();
  tok.pop_back();
  std::string dir = kova::cmtest::sourceDir() + "/tests/cryptomodule/fixtures/";
  TempDir tmp;
  std::string in = dir + name + ".req.json", out = tmp.file(name + ".resp.json");
  int32_t st;
  if (tok[1] == "kasecdh") {
    st = kas_ecdh_test(in.c_str(), out.c_str(), 0);  // an export the dispatcher does not reach
  } else {
    tok.push_back(in);
    tok.push_back(out);
    // These pointers refer to the strings in `tok`, so nothing may be added to it from here on.
    // Empty fields become null arguments.
    std::vector<char *> argv;
    for (auto &t : tok) argv.push_back(t.empty() ? nullptr : t.data());
    argv.push_back(nullptr);
    // The count passed includes the closing null entry.
    st = runAlgTest(static_cast<int>(argv.size()), argv.data());
  }
  ASSERT_EQ(st, 0) << name;
  EXPECT_EQ(readFile(out), readFile(dir + name + ".resp.json")) << name;
}

INSTANTIATE_TEST_SUITE_P(Families, Fixture, ::testing::ValuesIn(manifest()),
                         [](const ::testing::TestParamInfo<std::string> &i) {
                           std::string n = i.param.substr(i.param.rfind(';') + 1);
                           // GoogleTest accepts only letters, digits and underscores in test
                           // names.
                           for (auto &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
