// A private home for one test: HOME and the XDG folders point into a fresh temporary folder,
// removed again at the end. Keeps tests off the real home and off each other's files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kova::test {

// The environment belongs to the whole process, so create this before the code under test reads it
// and before other threads start.
class TempHome {
public:
  TempHome() {
    const char *base = std::getenv("TMPDIR");
    // TMPDIR counts only when it is an absolute path; otherwise /tmp is used. mkdtemp replaces the
    // X characters in place, so it needs this writable string.
    std::string tmpl = std::string(base && base[0] == '/' ? base : "/tmp") + "/kova-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    root_ = tmpl;
    // Saved before anything is changed. A variable that was not set is kept as nullopt, so the
    // destructor can unset it again instead of leaving it empty.
    for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                             "KOVA_SHARED_CONTAINER"}) {
      const char *v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::filesystem::create_directories(root_ / ".local/share");
    std::filesystem::create_directories(root_ / ".config");
    std::filesystem::create_directories(root_ / "run");
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::unsetenv("KOVA_SHARED_CONTAINER");
  }
  ~TempHome() {
    for (const auto &[name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // With an error code remove_all reports failure without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Two copies would both restore the environment and delete the same folder.
  TempHome(const TempHome &) = delete;
  TempHome &operator=(const TempHome &) = delete;

  const std::filesystem::path &root() const { return root_; }
  std::filesystem::path dataHome() const { return root_ / ".local/share"; }

  // A file that cannot be opened reads as an empty string.
  static std::string readFile(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void writeFile(const std::filesystem::path &p, const std::string &content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }

private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace kova::test
