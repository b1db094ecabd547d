// The log writer: time stamp, severity tag and the rotating pair of files per process
// ("<base>_0.log" current, "<base>_1.log" previous) in Logs/Tarvena of the shared container.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class LogType { error, info, debug };

// "[ERROR]", "[INFO]", "[DEBUG]".
const char *logTypeRawValue(LogType type);
// The type whose raw text this is; none for any other text.
std::optional<LogType> logTypeFromRawValue(std::string_view raw);

class Log {
public:
  // 24-hour clock, milliseconds glued to the seconds (the files' layout).
  static constexpr const char *dateFormat = "yyyy-MM-dd HH:mm:ssSSS";
  // Base name of this process's files ("KovaPacketTunnel", "KovaUI"); initially empty.
  static void logFileName(const std::string &name);
  static std::string logFileName();
  static void error(std::string_view line);
  static void info(std::string_view line);
  static void debug(std::string_view line);
  // The whole line as written: "<stamp> <tag> -> <line>\n".
  static std::string buildLine(LogType type, std::string_view line,
                               std::chrono::system_clock::time_point when);
  // The time stamp in `dateFormat`, local time.
  static std::string dateToString(std::chrono::system_clock::time_point when);
};

class Logger {
public:
  // Size at which the current file is moved aside before the next write.
  static constexpr std::uint64_t kRotateSize = 512001;
  // Appends the text to "<base>_0.log", rotating first when due. Never fails the caller.
  static void write(std::string_view text, const std::string &baseName);
  // "<log folder>/<name>", creating the folder; none without a folder.
  static std::optional<std::string> createLoggerFileURL(const std::string &name);
  // The log folder (created when missing) or none.
  static std::optional<std::string> documentsDirectory();
  // The current and previous files once fixed by the first write.
  static std::optional<std::string> log0();
  static std::optional<std::string> log1();
  // Forgets the fixed files and the base name (tests only).
  static void resetForTesting();
};

namespace logUtil {
// 0 only when the shared setting "LogStatus" holds exactly the text "0"; else 1.
// Sets the front end's status to the answer.
int32_t checkLogStatus();
} // namespace logUtil

// "<shared container>/Logs/Tarvena", created when missing; none when it cannot be had.
std::optional<std::string> appGroupContainerPathForLogs();
