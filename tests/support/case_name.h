// Names of parameterised test cases: gtest takes letters, digits and underscores only.
#pragma once

#include <cctype>
#include <string>

namespace kova::test {

// A case's test name from its description: its letters and digits, each word capitalised, an
// apostrophe dropped within its word ("AES without KEY_LENGTH" -> "AESWithoutKEYLENGTH",
// "the gateway's side" -> "TheGatewaysSide").
inline std::string caseName(const char *what) {
  std::string out;
  bool start = true;
  for (const char *c = what; *c; ++c) {
    if (*c == '\'')
      continue;
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
      start = false;
    } else {
      start = true;
    }
  }
  return out;
}

// The test names of a case run with a flag on and off.
inline auto flagNames(const char *on, const char *off) {
  return [on, off](const auto &info) { return std::string(info.param ? on : off); };
}

// The test name of a case from its `what` description.
inline auto whatNames() {
  return [](const auto &info) { return caseName(info.param.what); };
}

}  // namespace kova::test
