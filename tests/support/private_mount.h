// Disk faults for one test: a body runs in a forked child inside a private mount namespace,
// where it may mount a small tmpfs (then fill it) or turn a folder read-only, without the
// host seeing either. Needs root; the caller skips otherwise. Fork before any thread starts.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

namespace kova::test {

constexpr int kPrivateMountSkip = 77;

// The child's exit status (kPrivateMountSkip when no private namespace could be made) and the
// text its body answered; an empty answer is a pass.
inline std::pair<int, std::string> inPrivateMounts(const std::function<std::string()> &body) {
  int fds[2];
  if (::pipe(fds) != 0)
    return {kPrivateMountSkip, ""};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(kPrivateMountSkip);
    const std::string out = body();
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    std::fflush(nullptr);
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 1, out};
}

// A tmpfs of `kib` KiB on `dir` (which must exist).
inline bool mountSmallTmpfs(const std::string &dir, int kib) {
  const std::string opts = "size=" + std::to_string(kib) + "k,mode=0700";
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

// Fills the file system holding `dir` until a write fails.
inline void fillUp(const std::string &dir) {
  std::FILE *f = std::fopen((dir + "/.filler").c_str(), "w");
  if (!f)
    return;
  static const char block[4096] = {};
  while (std::fwrite(block, 1, sizeof block, f) == sizeof block) {
  }
  std::fclose(f);
}

// `dir` becomes read-only (a read-only bind mount of itself).
inline bool makeReadOnly(const std::string &dir) {
  return ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// The two ways a folder's writes fail, with the cause an error names: full and read-only.
struct FailedWrites {
  const char *name;
  bool readOnly;
  const char *cause;
};
inline constexpr FailedWrites kFailedWrites[] = {{"full", false, "No space left on device"},
                                                 {"read-only", true, "Read-only file system"}};

// Makes writes in `dir` (on a small tmpfs) fail as `how` says; false when it could not.
inline bool failWrites(const std::string &dir, const FailedWrites &how) {
  if (how.readOnly)
    return makeReadOnly(dir);
  fillUp(dir);
  return true;
}

} // namespace kova::test
