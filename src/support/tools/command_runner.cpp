/*
 * Runs a program without a shell, collects its output and ends it when its time is up.
 * executeCommandAtLaunchPath spawns the tool with both outputs on pipes, then polls the pipes and
 * the process until the tool ends or the deadline passes. After that it reaps the process, empties
 * the pipes and judges the exit status. Text and error are independent: a tool that fails or times
 * out can still return what it printed, so callers need to look at both.
 */
#include "support/tools/command_runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kova::tools {
namespace {

// Called only on failure; after a success the caller's error keeps whatever it held before.
void setError(CommandError *error, std::string text) {
  if (!error)
    return;
  error->domain = kCommandErrorDomain;
  error->code = kCommandErrorCode;
  error->description = std::move(text);
}

// Closes what is still open on each way out of the function. A closed end is set to -1, so it is
// not closed twice.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0)
        ::close(f);
  }
  void closeEnd(int i) {
    if (fd[i] >= 0)
      ::close(fd[i]);
    fd[i] = -1;
  }
};

} // namespace

// len counts the whole sequence, lead byte included, so the bounds test comes before the
// continuation bytes are read. A text cut in the middle of a character is invalid, while an empty
// one is valid.
bool isValidUtf8(const std::string &s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n)
      return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> executeCommandAtLaunchPath(const std::string &launchPath,
                                                      const std::vector<std::string> *arguments,
                                                      CommandError *error, int timeoutMs) {
  if (launchPath.empty()) {
    setError(error, "Launch path is nil or empty");
    return std::nullopt;
  }
  Pipe out, err;
  // Close-on-exec keeps the original descriptors out of the tool; the copies made by dup2 below do
  // not carry the flag and stay open in it.
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
    setError(error, std::strerror(errno));
    return std::nullopt;
  }
  std::vector<std::string> argStore;
  argStore.push_back(launchPath);
  if (arguments)
    argStore.insert(argStore.end(), arguments->begin(), arguments->end());
  // Pointers are taken only once argStore is complete, since a growing vector moves its strings.
  // argStore must outlive the spawn call.
  std::vector<char *> argv;
  for (auto &a : argStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A process group of its own, so a time-out ends the tool with everything it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so launchPath has to be a path to the program. It returns
  // its error code, which is why rc and not errno is read.
  int rc = ::posix_spawn(&pid, launchPath.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    const char *reason = std::strerror(rc);
    setError(error, reason && *reason ? std::string(reason) + ": " + launchPath : "Failed to launch task");
    return std::nullopt;
  }
  // While this process held a write end, the pipes would never report their end.
  out.closeEnd(1);
  err.closeEnd(1);

  // The tool's end is what is waited for, not the end of its pipes: a child it leaves behind
  // may hold them open long after. Both pipes are read while the tool runs, so a tool that
  // writes more than a pipe holds cannot stall; what it wrote before it ended is read after.
#ifdef SYS_pidfd_open
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  const int pidfd = -1;
#endif
  std::string outText, errText;
  // A timeout of 0 or less is already over at the first pass, so the tool is killed at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  bool ended = false;
  int status = 0;
  char buf[16384];
  // While the tool runs, one read per wake-up is all that is allowed: the pipe still blocks, and a
  // second read could hang past the deadline. With untilEmpty the pipe must be non-blocking, so
  // that EAGAIN ends the loop. fd is a reference, so closing here also updates the Pipe.
  auto readFrom = [&buf](int &fd, std::string &sink, bool untilEmpty) {
    while (fd >= 0) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
        if (!untilEmpty)
          return;
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else if (got < 0 && errno == EAGAIN) {
        return;
      } else {
        ::close(fd);
        fd = -1;
      }
    }
  };
  // Collects the status as well, so after success there must be no second waitpid. ECHILD counts
  // as ended, for then there is nothing left to wait for.
  auto reaped = [&] {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  };
  while (!ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p[3];
    int np = 0;
    int *slots[2];
    std::string *sinks[2];
    // A pipe that reached its end is left out; its hang-up would otherwise wake poll again and
    // again. With no entries at all, poll is simply a sleep.
    if (out.fd[0] >= 0) {
      p[np] = {out.fd[0], POLLIN, 0};
      slots[np] = &out.fd[0];
      sinks[np++] = &outText;
    }
    if (err.fd[0] >= 0) {
      p[np] = {err.fd[0], POLLIN, 0};
      slots[np] = &err.fd[0];
      sinks[np++] = &errText;
    }
    const int pipes = np;
    if (pidfd >= 0)
      p[np++] = {pidfd, POLLIN, 0};
    // Without a process descriptor the end is looked for every 50 ms.
    const int wait = pidfd >= 0 ? static_cast<int>(left) : static_cast<int>(std::min<long long>(left, 50));
    int r = ::poll(p, static_cast<nfds_t>(np), wait);
    if (r < 0 && errno != EINTR)
      break;
    for (int i = 0; r > 0 && i < pipes; ++i)
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR))
        readFrom(*slots[i], *sinks[i], false);
    // The process descriptor is the last entry, hence np - 1. It reports the end without reaping,
    // so the status is fetched further down.
    if ((pidfd >= 0 && r > 0 && (p[np - 1].revents & POLLIN)) || (pidfd < 0 && reaped()))
      ended = true;
  }
  // The negative pid addresses the group, whose number equals pid. The tool has not been reaped
  // yet, so that number cannot belong to another process.
  if (timedOut) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // Skipped only where reaped() already took the status. After a time-out it clears away the
  // killed tool.
  if (!ended || pidfd >= 0)
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  if (pidfd >= 0)
    ::close(pidfd);
  if (!timedOut) {
    // What the tool wrote before it ended; a child it left behind is not waited for.
    for (int *fd : {&out.fd[0], &err.fd[0]})
      if (*fd >= 0)
        ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
    readFrom(out.fd[0], outText, true);
    readFrom(err.fd[0], errText, true);
  }
  // Output that is not UTF-8 gives no result, yet sets no error by itself.
  std::optional<std::string> result;
  if (isValidUtf8(outText))
    result = outText;
  if (timedOut) {
    setError(error, "Command timed out: " + launchPath);
    return result;
  }
  // After a non-zero exit the description is the tool's own error text, which is empty if it wrote
  // none or wrote invalid UTF-8.
  if (WIFSIGNALED(status)) {
    setError(error, std::string("Command ended by signal ") + std::to_string(WTERMSIG(status)));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    setError(error, isValidUtf8(errText) ? errText : std::string());
  }
  return result;
}

} // namespace kova::tools
