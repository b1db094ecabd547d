// Small helpers shared by the IPsec tests.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kit/ipsec/ipsec.h"

namespace kova::test {

using Bytes = std::vector<uint8_t>;

inline std::string toHex(const uint8_t *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string toHex(const Bytes &b) { return toHex(b.data(), b.size()); }

inline Bytes fromHex(const std::string &h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == '\n' || h[i] == ' ') { --i; continue; }
    b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return b;
}

// A NIST CAVP response file, case by case: `each(section, fields)` runs for every test case, which
// starts at its "Count" (or "COUNT") line and ends at the next one, at a bracketed line or at the
// end of the file. `section` holds the group of bracketed lines before it ("[Taglen = 128]" as
// Taglen = "128", "[ENCRYPT]" as ENCRYPT = ""); a field written without a value ("PT =") is
// empty. False when the file cannot be read.
using CavpFields = std::map<std::string, std::string>;
inline std::string cavpField(const CavpFields &m, const std::string &key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}
inline bool forEachCavpCase(const std::string &path,
                            const std::function<void(const CavpFields &section, const CavpFields &fields)> &each) {
  std::ifstream in(path);
  if (!in) return false;
  CavpFields section, fields;
  bool inHeader = false;  // the last line that said anything was bracketed
  auto flush = [&]() {
    if (!fields.empty()) each(section, fields);
    fields.clear();
  };
  auto split = [](const std::string &text, CavpFields &into) {
    const auto eq = text.find(" =");
    if (eq == std::string::npos) {
      into[text] = "";
      return;
    }
    into[text.substr(0, eq)] = eq + 3 <= text.size() ? text.substr(eq + 3) : std::string();
  };
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      flush();
      if (!inHeader) section.clear();  // a new group of headers replaces the last
      inHeader = true;
      split(line.substr(1, line.find(']') - 1), section);
      continue;
    }
    if (line.find(" =") == std::string::npos) continue;
    inHeader = false;
    if (line.rfind("Count =", 0) == 0 || line.rfind("COUNT =", 0) == 0) flush();
    split(line, fields);
  }
  flush();
  return true;
}

// Key material that differs by seed.
inline Bytes keyBytes(size_t n, uint8_t seed) {
  Bytes k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(seed + i * 13);
  return k;
}

inline vsk_ipaddr v4(const char *text) {
  vsk_ipaddr a{};
  in_addr in{};
  inet_pton(AF_INET, text, &in);
  a.family = VSK_AF_INET;
  a.addr.v4 = ntohl(in.s_addr);
  return a;
}

inline vsk_ipaddr v6(const char *text) {
  vsk_ipaddr a{};
  a.family = VSK_AF_INET6;
  inet_pton(AF_INET6, text, a.addr.v6);
  return a;
}

inline uint16_t csum(const uint8_t *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (p[i] << 8) | p[i + 1];
  if (n & 1) s += p[n - 1] << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// An IPv4 UDP packet with `payload` bytes of a counting pattern.
inline Bytes innerUdp(const char *src, const char *dst, size_t payload, uint8_t tos = 0) {
  Bytes p(28 + payload);
  p[0] = 0x45;
  p[1] = tos;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  in_addr a{};
  inet_pton(AF_INET, src, &a);
  std::memcpy(&p[12], &a, 4);
  inet_pton(AF_INET, dst, &a);
  std::memcpy(&p[16], &a, 4);
  const uint16_t c = csum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  p[20] = 0x9c; p[21] = 0x40; p[22] = 0x9c; p[23] = 0x41;  // 40000 -> 40001, no dissector claims them
  p[24] = static_cast<uint8_t>((8 + payload) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload);
  for (size_t i = 0; i < payload; ++i) p[28 + i] = static_cast<uint8_t>(i * 7 + 1);
  return p;
}

// Runs a command and returns its standard output; *rc receives the exit status.
inline std::string run(const std::string &cmd, int *rc = nullptr) {
  std::string out;
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) {
    if (rc) *rc = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int st = pclose(f);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline bool haveTool(const char *name) {
  return run(std::string("command -v ") + name + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

// A private temporary folder, removed by the destructor.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kova-test-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  ~TempDir() { if (!std::getenv("KOVA_KEEP_TMP")) run("rm -rf '" + path + "'"); }
};

// pcap with raw IP frames (link type 101).
inline void writePcap(const std::string &file, const std::vector<Bytes> &pkts) {
  std::ofstream f(file, std::ios::binary);
  auto put32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
  auto put16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
  put32(0xa1b2c3d4); put16(2); put16(4); put32(0); put32(0); put32(65535); put32(101);
  uint32_t t = 0;
  for (const auto &p : pkts) {
    put32(++t); put32(0); put32(static_cast<uint32_t>(p.size())); put32(static_cast<uint32_t>(p.size()));
    f.write(reinterpret_cast<const char *>(p.data()), static_cast<std::streamsize>(p.size()));
  }
}

inline std::string sourceDir() {
  const char *s = std::getenv("KOVA_SOURCE_DIR");
  return s ? s : ".";
}

} // namespace kova::test
