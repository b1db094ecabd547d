#include "platform/core/app_group.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace kova::platform {

namespace {
// secure_getenv: a process with file capabilities runs in secure mode (AT_SECURE), where the
// environment of whoever started it moves nothing; the home then comes from the account.
std::optional<std::string> envPath(const char *name) {
  const char *v = secure_getenv(name);
  // XDG says relative values are invalid and must be ignored.
  if (v == nullptr || v[0] != '/') {
    return std::nullopt;
  }
  return std::string(v);
}
} // namespace

std::optional<std::string> homeDirectory() {
  if (auto home = envPath("HOME")) {
    return home;
  }
  struct passwd pw {};
  struct passwd *result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

bool makeDirectories(const std::string &path, unsigned mode) {
  if (path.empty()) {
    return false;
  }
  std::string partial;
  partial.reserve(path.size());
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) {
      next = path.size();
    }
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty()) {
      continue; // leading slash
    }
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return false;
    }
  }
  struct stat st {};
  // lstat: the final folder must be a real folder, not a link planted in its place.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> sharedContainerPath() {
  std::string path;
  if (auto override = envPath(kContainerEnv)) {
    path = *override;
  } else if (auto data = envPath("XDG_DATA_HOME")) {
    path = *data + "/" + kAppGroupIdentifier;
  } else if (auto home = homeDirectory()) {
    path = *home + "/.local/share/" + kAppGroupIdentifier;
  } else {
    return std::nullopt;
  }
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  if (!makeDirectories(path, 0700)) {
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> sharedContainerFile(const std::string &name, const std::string &suffix) {
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
    return std::nullopt;
  }
  auto container = sharedContainerPath();
  if (!container) {
    return std::nullopt;
  }
  return *container + "/" + name + suffix;
}

} // namespace kova::platform
