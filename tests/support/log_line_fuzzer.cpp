// Arbitrary bytes as source paths and messages: the base name stays short and slash-free,
// and what reaches the writer is always valid UTF-8 of bounded length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/log/logger.h"

namespace {

bool validUtf8(const std::string &s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    if (extra == 9 || i + extra >= s.size() + (extra == 0 ? 1 : 0)) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  std::string path = input.substr(0, input.find('\0'));
  std::string base = QVLogBaseName(path.c_str());
  if (base.size() > 127 || base.find('/') != std::string::npos) std::abort();

  int32_t max = size > 0 ? static_cast<int32_t>(data[0]) : 0;
  std::string text = charToString(input.c_str(), max);
  if (text.size() > static_cast<size_t>(max > 0 ? max : 0) || !validUtf8(text)) std::abort();

  std::string line = QVFormatLogLine(path.c_str(), "fn", 7, text);
  if (line.rfind(base + ":fn:7 ", 0) != 0) std::abort();
  return 0;
}
