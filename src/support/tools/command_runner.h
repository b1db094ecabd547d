// Runs a command-line tool without a shell, waits for it (with a time limit) and hands back
// what it wrote to standard output.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kova::tools {

// Errors of this runner: domain "KovaErrorDomainGeneral", code 1000, text in description.
struct CommandError {
  std::string domain;
  int code = 0;
  std::string description;
};

inline constexpr const char *kCommandErrorDomain = "KovaErrorDomainGeneral";
inline constexpr int kCommandErrorCode = 1000;
// Default time limit for a tool; a tool that does not end in time is killed.
inline constexpr int kDefaultCommandTimeoutMs = 60000;

// Starts `launchPath` with `arguments` (one element per argument, no shell) in a process group
// of its own, drains both of its pipes while it runs, waits for its end (not for the end of its
// pipes, which a child it leaves behind may hold) and returns its standard output decoded as
// UTF-8 (nullopt when the bytes are not UTF-8). At the time limit the whole group is killed. `error` (optional) is set only on failure: empty path, start failure, non-zero
// exit (text = standard error), time-out or death by a signal. The standard output is returned
// also when the tool ended with a non-zero status.
std::optional<std::string> executeCommandAtLaunchPath(const std::string &launchPath,
                                                      const std::vector<std::string> *arguments,
                                                      CommandError *error,
                                                      int timeoutMs = kDefaultCommandTimeoutMs);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(const std::string &bytes);

} // namespace kova::tools
