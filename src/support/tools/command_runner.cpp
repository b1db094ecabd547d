#include "support/tools/command_runner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kova::tools {
namespace {

void setError(CommandError *error, std::string text) {
  if (!error)
    return;
  error->domain = kCommandErrorDomain;
  error->code = kCommandErrorCode;
  error->description = std::move(text);
}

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
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
    setError(error, std::strerror(errno));
    return std::nullopt;
  }
  std::vector<std::string> argStore;
  argStore.push_back(launchPath);
  if (arguments)
    argStore.insert(argStore.end(), arguments->begin(), arguments->end());
  std::vector<char *> argv;
  for (auto &a : argStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, launchPath.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    const char *reason = std::strerror(rc);
    setError(error, reason && *reason ? std::string(reason) + ": " + launchPath : "Failed to launch task");
    return std::nullopt;
  }
  out.closeEnd(1);
  err.closeEnd(1);

  // Both pipes are read while the tool runs, so a tool that writes more than a pipe holds
  // cannot stall.
  std::string outText, errText;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  char buf[16384];
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p[2];
    int np = 0;
    int *slots[2];
    std::string *sinks[2];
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
    int r = ::poll(p, np, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < np; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      ssize_t got = ::read(*slots[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        ::close(*slots[i]);
        *slots[i] = -1;
      }
    }
  }
  int status = 0;
  if (timedOut) {
    ::kill(pid, SIGKILL);
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::optional<std::string> result;
  if (isValidUtf8(outText))
    result = outText;
  if (timedOut) {
    setError(error, "Command timed out: " + launchPath);
    return result;
  }
  if (WIFSIGNALED(status)) {
    setError(error, std::string("Command ended by signal ") + std::to_string(WTERMSIG(status)));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    setError(error, isValidUtf8(errText) ? errText : std::string());
  }
  return result;
}

} // namespace kova::tools
