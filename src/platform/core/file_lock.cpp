/*
 * Coordinates access to small files with an advisory lock held for an object's lifetime, and reads
 * or replaces their content whole. The lock binds only those who take it on the same path.
 * Replacement ends in a rename, so whoever opens the file gets the old content or the new, not a
 * mixture.
 */
#include "platform/core/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kova::platform::detail {

FileLock::FileLock(const std::string &lockPath, bool exclusive) {
  // The lock needs a file of its own: a rename puts a new inode under the data file's name, and
  // flock follows the inode.
  fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    return;
  }
  int rc;
  do {
    rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd_);
    // The constructor reports failure only through locked(), which callers must check.
    fd_ = -1;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

std::optional<std::string> readSmallFile(const std::string &path, std::size_t maxSize) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat st {};
  // Checking the open descriptor, not the path, ensures that the file examined is the one read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > maxSize) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since fstat, so the limit is enforced again while reading.
    if (out.size() > maxSize) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

bool replaceFileAtomically(const std::string &path, const std::string &content) {
  // The temporary file shares the target's folder because rename cannot cross file systems.
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Content must reach the disk before the rename, or a crash could leave the new name on
  // incomplete data.
  ok = ok && ::fsync(fd) == 0;
  // close comes first in the expression so that it runs even after an earlier failure.
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmpl.c_str(), path.c_str()) == 0) {
    // Make the rename itself durable.
    auto slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return true;
  }
  ::unlink(tmpl.c_str());
  return false;
}

} // namespace kova::platform::detail
