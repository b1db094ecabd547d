// A private home for one test process: shared container, key material (mode 0600) and a
// machine identifier, all under a fresh temporary folder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace test_env {

inline std::string makeTempDir(const char *tag) {
  std::string tmpl = std::string("/tmp/kova-") + tag + "-XXXXXX";
  char *p = mkdtemp(tmpl.data());
  return p ? std::string(p) : std::string();
}

inline void writeFile(const std::string &path, const std::string &text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// The key material the tests use (same shape as the shipped default).
inline const char *kKeyMaterial =
    "password_salt = 506b336d23527a32\n"
    "password_iv = 5165374c21776e325479354b70633452\n"
    "psk_3des_key = 0123456789abcdeffedcba98765432100011223344556677\n"
    "psk_aes_key = 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";

struct Home {
  std::string dir;
  Home() {
    dir = makeTempDir("test");
    setenv("KOVA_SHARED_CONTAINER", (dir + "/container").c_str(), 1);
    mkdir((dir + "/container").c_str(), 0700);
    writeFile(dir + "/key-material.conf", kKeyMaterial);
    setenv("KOVA_KEY_MATERIAL", (dir + "/key-material.conf").c_str(), 1);
    writeFile(dir + "/machine-id", "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n", 0644);
    setenv("KOVA_MACHINE_ID_FILE", (dir + "/machine-id").c_str(), 1);
  }
  ~Home() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (!dir.empty() && dir.rfind("/tmp/kova-", 0) == 0)
      (void)std::system(cmd.c_str());
  }
};

} // namespace test_env
