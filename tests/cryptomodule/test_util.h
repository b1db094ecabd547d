// Shared helpers of the crypto-module tests: a private temporary folder and file helpers.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kova::cmtest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvcrypto-XXXXXX").string();
    char *p = mkdtemp(tmpl.data());
    if (p) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

inline void writeFile(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

inline std::string readFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string sourceDir() {
  const char *s = getenv("KOVA_SOURCE_DIR");
  return s ? s : KOVA_TEST_SOURCE_DIR;
}

inline std::string binaryDir() {
  const char *s = getenv("KOVA_BINARY_DIR");
  return s ? s : KOVA_TEST_BINARY_DIR;
}

}  // namespace kova::cmtest
