// Internal: advisory lock on "<file>.lock" and atomic replacement of small files.
#pragma once

#include <optional>
#include <string>

namespace kova::platform::detail {

class FileLock {
public:
  FileLock(const std::string &lockPath, bool exclusive);
  ~FileLock();
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
  bool locked() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

// Whole content of a regular file (never through a symbolic link); none when absent or
// larger than maxSize.
std::optional<std::string> readSmallFile(const std::string &path, std::size_t maxSize);
// Writes a temporary file beside `path` (mode 0600), syncs it and renames it over `path`.
bool replaceFileAtomically(const std::string &path, const std::string &content);

} // namespace kova::platform::detail
