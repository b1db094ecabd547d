// Runs a body in a forked child (inside a fresh or a named network namespace) and brings its
// text back. The child is forked before the test starts any thread of its own.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

namespace kova::test {

constexpr int kNetnsSkip = 77;

// Runs `body` in a forked child after `enter` (which places it, e.g. in a namespace) succeeded;
// the child's text comes back with its exit status (kNetnsSkip when `enter` failed or the body
// answered "skip").
inline std::pair<int, std::string> inChild(const std::function<bool()> &enter, const std::function<std::string()> &body) {
  int fds[2];
  if (::pipe(fds) != 0) return {kNetnsSkip, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (!enter()) ::_exit(kNetnsSkip);
    const std::string out = body();
    if (out == "skip") ::_exit(kNetnsSkip);
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 1, out};
}

inline std::pair<int, std::string> inNewNetworkNamespace(const std::function<std::string()> &body) {
  return inChild([] { return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0; },
                 body);
}

inline bool sh(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

} // namespace kova::test
