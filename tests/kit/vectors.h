// Reader for NIST CAVP response files and the RFC vector files shipped by Debian's
// python3-cryptography-vectors, plus hex helpers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kit/common/hex.h"

namespace kittest {

using Bytes = std::vector<std::uint8_t>;

inline std::string vectorRoot() {
  if (const char *e = std::getenv("KOVA_CRYPTO_VECTORS")) return e;
  return "/usr/lib/python3/dist-packages/cryptography_vectors";
}

inline Bytes hex(const std::string &in) {
  // CAVP writes some values (P-521) with an odd number of digits.
  std::string s = in.size() % 2 ? "0" + in : in;
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int h = kova::kit::hexDigitValue(s[i]), l = kova::kit::hexDigitValue(s[i + 1]);
    // Stops at the first non-hex character and keeps the bytes before it: "12zz" yields one byte,
    // empty input none.
    if (h < 0 || l < 0) break;
    out.push_back((std::uint8_t)(h << 4 | l));
  }
  return out;
}

inline std::string toHex(const std::uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string toHex(const Bytes &b) { return toHex(b.data(), b.size()); }

struct Record {
  std::map<std::string, std::string> f;        // fields of the record
  std::map<std::string, std::string> section;  // [..] parameters in force
  bool has(const std::string &k) const { return f.count(k) > 0; }
  // A missing key gives a reference to a static empty string, which stays valid but looks the same
  // as an empty value; has() tells them apart.
  const std::string &get(const std::string &k) const {
    static const std::string empty;
    auto it = f.find(k);
    return it == f.end() ? empty : it->second;
  }
  Bytes bytes(const std::string &k) const { return hex(get(k)); }
  std::string sec(const std::string &k) const {
    auto it = section.find(k);
    return it == section.end() ? std::string() : it->second;
  }
};

inline std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Returns false when the file is missing.
inline bool readRecords(const std::string &relPath, std::vector<Record> &out) {
  std::ifstream in(vectorRoot() + "/" + relPath);
  if (!in) return false;
  std::map<std::string, std::string> section;
  Record cur;
  // Stores the current record with a copy of the section parameters now in force. Empty records
  // are dropped, so repeated blank lines add nothing.
  auto flush = [&] {
    if (!cur.f.empty()) {
      cur.section = section;
      out.push_back(cur);
    }
    cur = Record{};
  };
  std::string line;
  while (std::getline(in, line)) {
    // Also removes the carriage return of CRLF files, so their blank lines still count as empty.
    line = trim(line);
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    if (line[0] == '[') {
      // Closes the pending record before the parameters change, so it keeps those it was read
      // under.
      flush();
      // For "[P-256]" the closing bracket is at index 6, so 5 characters, "P-256", are taken.
      std::string body = line.substr(1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1);
      section["raw"] = body;
      size_t pos = 0;
      bool any = false;
      while (pos < body.size()) {
        size_t comma = body.find(',', pos);
        std::string part = trim(body.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        size_t eq = part.find('=');
        if (eq != std::string::npos) {
          // Parameters build up across headers: "[Keylen = 128]" followed by "[Taglen = 96]"
          // leaves both in force.
          section[trim(part.substr(0, eq))] = trim(part.substr(eq + 1));
          any = true;
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
      // A header without any key=value part, such as "[ENCRYPT]", is kept whole under "mode".
      if (!any) section["mode"] = trim(body);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      cur.f[line] = "1";  // bare flags such as FAIL
      continue;
    }
    cur.f[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  // The last record may have no blank line after it.
  flush();
  return true;
}

} // namespace kittest

// Declares recs in the caller's scope, so the body cannot be wrapped in a block. GTEST_SKIP
// returns from the enclosing function, which must therefore return void, as a test body does.
#define KIT_LOAD_OR_SKIP(path, recs)                                    \
  std::vector<kittest::Record> recs;                                   \
  if (!kittest::readRecords(path, recs)) GTEST_SKIP() << "no vectors: " << path
