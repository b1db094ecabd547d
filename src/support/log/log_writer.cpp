/*
 * Builds stamped, tagged lines and appends them to a rotating pair of files in the shared
 * container. Log's severity methods build the line and pass it to Logger::write, which does the
 * file work under the one mutex: fix the paths, rotate if due, open, append, close. Some failures
 * are printed to standard output, but none is returned to the code that logs.
 */
#include "support/log/log_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/app_group.h"
#include "platform/core/shared_defaults.h"
#include "support/log/logger.h"

namespace {

// One lock serialises the base name, the fixed files and each write with its rotation.
std::mutex g_mutex;
std::string g_baseName;
// Both paths are fixed by the first write that finds the folder. A base name set later does not
// move them; only resetForTesting does.
std::optional<std::string> g_log0;
std::optional<std::string> g_log1;

void printError(const char *what) { std::printf("Error: %s\n", what); }

// write may accept only part of the text, so the loop drops what was taken and goes on. An
// interrupted call is repeated; any other error, or a zero result, gives up the rest.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> folderFile(const std::string &name) {
  auto dir = appGroupContainerPathForLogs();
  if (!dir) {
    return std::nullopt;
  }
  return *dir + "/" + name;
}

void writeLocked(std::string_view text, const std::string &baseName) {
  // When the folder cannot be had the optional stays empty, so the next write tries again.
  if (!g_log0) {
    g_log0 = folderFile(baseName + "_0.log");
  }
  if (!g_log1) {
    g_log1 = folderFile(baseName + "_1.log");
  }
  if (!g_log0) {
    return;
  }
  struct stat st {};
  if (::lstat(g_log0->c_str(), &st) == 0) {
    // The size is checked before the append, so a file of 512000 bytes still takes one more line
    // of any length and is moved aside only at the next write. If the move fails, the line goes to
    // the same file.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= Logger::kRotateSize) {
      // Renaming replaces the previous file whole and leaves no window with a half copy;
      // the append below then starts a new current file.
      if (!g_log1) {
        printError("no location for the previous log file");
      } else if (::rename(g_log0->c_str(), g_log1->c_str()) != 0) {
        printError(std::strerror(errno));
      }
    }
  } else if (errno != ENOENT) {
    printError(std::strerror(errno));
  }
  // Never through a symbolic link: the folder is shared, the file must be our own.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  // The file is opened anew for each write, so after a rename O_CREAT starts a fresh current file
  // rather than following the old one.
  int fd = ::open(g_log0->c_str(), flags, 0600);
  if (fd < 0 && errno == ENOENT) {
    // The folder went away (logs cleared by the user): make it again rather than lose
    // every later line of the process.
    auto slash = g_log0->rfind('/');
    if (slash != std::string::npos && kova::platform::makeDirectories(g_log0->substr(0, slash), 0700)) {
      fd = ::open(g_log0->c_str(), flags, 0600);
    }
  }
  if (fd < 0) {
    return; // the line is lost, the caller is not told
  }
  writeAll(fd, text);
  ::close(fd);
}

void logLine(LogType type, std::string_view line) {
  // logFileName takes and releases g_mutex before Logger::write locks it. The mutex is not
  // recursive, so asking for the name inside the write would block.
  std::string full = Log::buildLine(type, line, std::chrono::system_clock::now());
  Logger::write(full, Log::logFileName());
}

} // namespace

const char *logTypeRawValue(LogType type) {
  switch (type) {
  case LogType::error:
    return "[ERROR]";
  case LogType::info:
    return "[INFO]";
  case LogType::debug:
    return "[DEBUG]";
  }
  return "";
}

std::optional<LogType> logTypeFromRawValue(std::string_view raw) {
  // The match is exact, brackets and case included: "[INFO]" gives info, "INFO" gives none.
  for (LogType t : {LogType::error, LogType::info, LogType::debug}) {
    if (raw == logTypeRawValue(t)) {
      return t;
    }
  }
  return std::nullopt;
}

void Log::logFileName(const std::string &name) {
  std::lock_guard lock(g_mutex);
  g_baseName = name;
}

std::string Log::logFileName() {
  std::lock_guard lock(g_mutex);
  return g_baseName;
}

void Log::error(std::string_view line) { logLine(LogType::error, line); }
void Log::info(std::string_view line) { logLine(LogType::info, line); }
void Log::debug(std::string_view line) { logLine(LogType::debug, line); }

std::string Log::dateToString(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1 ms,
  // corrected to -1 s and 999 ms.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  // The milliseconds follow the seconds with no separator, so 14:05:09 and 7 ms end in
  // "14:05:09007".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::string Log::buildLine(LogType type, std::string_view line, std::chrono::system_clock::time_point when) {
  std::string out = dateToString(when);
  out += ' ';
  out += logTypeRawValue(type);
  out += " -> ";
  out += line;
  out += '\n';
  return out;
}

void Logger::write(std::string_view text, const std::string &baseName) {
  std::lock_guard lock(g_mutex);
  writeLocked(text, baseName);
}

// Touches none of the guarded names and so takes no lock, but it does create the folder as a side
// effect.
std::optional<std::string> Logger::createLoggerFileURL(const std::string &name) { return folderFile(name); }

std::optional<std::string> Logger::documentsDirectory() { return appGroupContainerPathForLogs(); }

std::optional<std::string> Logger::log0() {
  std::lock_guard lock(g_mutex);
  return g_log0;
}

std::optional<std::string> Logger::log1() {
  std::lock_guard lock(g_mutex);
  return g_log1;
}

void Logger::resetForTesting() {
  std::lock_guard lock(g_mutex);
  g_baseName.clear();
  g_log0.reset();
  g_log1.reset();
}

std::optional<std::string> appGroupContainerPathForLogs() {
  auto container = kova::platform::sharedContainerPath();
  if (!container) {
    std::printf("No Container Url for App group : %s\n", kova::platform::kAppGroupIdentifier);
    return std::nullopt;
  }
  std::string dir = *container + "/Logs/Tarvena";
  if (!kova::platform::makeDirectories(dir, 0700)) {
    std::printf("error creating filepath: %s\n", std::strerror(errno));
    return std::nullopt;
  }
  return dir;
}

int32_t logUtil::checkLogStatus() {
  // Logging stays on by default: a store that does not open, a missing key or any other text, even
  // "00", leaves 1.
  int32_t status = 1;
  if (auto defaults = kova::platform::SharedDefaults::open()) {
    if (auto text = defaults->stringValue(kova::platform::kLogStatusKey); text && *text == "0") {
      status = 0;
    }
  }
  // Replaces the status that logger.cpp tests for every line, so calling this switches logging on
  // or off for the process at once.
  set_log_status(status);
  return status;
}
