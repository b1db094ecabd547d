/*
 * Filters log calls by level and status, formats them and hands the finished line to the Log
 * writer. The bridge entries end in QVPrintLogMsgA, which formats the message, adds the place
 * through QVFormatLogLine and calls hand to choose the file base name and the severity method.
 * Level, status and component are independent atomics that may be changed from any thread; relaxed
 * order is enough because no other data is published through them.
 */
#include "support/log/logger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "support/log/log_writer.h"

namespace {
// A lower number is more severe and the filter lets through levels up to this one. At 4, errors
// (2) and information (4) pass and debug (5) does not; the initial 8 passes all three.
std::atomic<int32_t> g_log_level{8};
std::atomic<int32_t> g_log_status{1};
std::atomic<int32_t> g_log_component{0};

constexpr std::size_t kMaxBaseName = 127;

// Formats into storage of exactly the needed size; empty on a format error.
std::string formatV(const char *format, va_list args) {
  // A va_list cannot be read twice, so the measuring pass uses a copy and leaves args for the real
  // one.
  va_list measure;
  va_copy(measure, args);
  int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n <= 0) {
    return {};
  }
  std::string out(static_cast<std::size_t>(n), '\0');
  // The size includes the terminator, which lands on the string's own: "%d" with 123 measures 3
  // and is given 4 bytes.
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

// The base name is set again for every line, so with component 0 or 1 a name set elsewhere lasts
// only until the next line.
void hand(int32_t level, const std::string &line) {
  switch (g_log_component.load(std::memory_order_relaxed)) {
  case 0:
    Log::logFileName("KovaPacketTunnel");
    break;
  case 1:
    Log::logFileName("KovaUI");
    break;
  default:
    break; // keep whatever name was set before
  }
  std::string text = charToString(line.c_str(), static_cast<int32_t>(line.size()));
  switch (level) {
  case kLogError:
    Log::error(text);
    break;
  case kLogInfo:
    Log::info(text);
    break;
  case kLogDebug:
    Log::debug(text);
    break;
  // Level 3, for example, can pass the filter and still ends here.
  default:
    break; // formatted but written nowhere
  }
}

bool passes(int32_t level) {
  return level <= g_log_level.load(std::memory_order_relaxed) &&
         g_log_status.load(std::memory_order_relaxed) != 0;
}
} // namespace

std::string QVLogBaseName(const char *sourceFile) {
  if (sourceFile == nullptr) {
    return {};
  }
  std::string_view path(sourceFile);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last dot counts: "dir/a.b.cpp" becomes "a.b", and a name whose only dot comes first
  // becomes empty.
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    name = name.substr(0, dot);
  }
  // The cut is by bytes and may split a UTF-8 character; charToString later turns the broken
  // remainder into '?'.
  if (name.size() > kMaxBaseName) {
    name = name.substr(0, kMaxBaseName);
  }
  return std::string(name);
}

std::string QVFormatLogLine(const char *sourceFile, const char *function, int32_t line,
                            const std::string &message) {
  std::string base = QVLogBaseName(sourceFile);
  // Passing a null pointer to %s is undefined, so a missing function becomes empty text and the
  // line reads "file::12 message".
  const char *fn = function != nullptr ? function : "";
  int n = std::snprintf(nullptr, 0, "%s:%s:%d %s", base.c_str(), fn, line, message.c_str());
  if (n <= 0) {
    return {};
  }
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%s:%s:%d %s", base.c_str(), fn, line, message.c_str());
  return out;
}

std::string charToString(const char *bytes, int32_t maxLength) {
  if (bytes == nullptr || maxLength <= 0) {
    return {};
  }
  std::size_t len = strnlen(bytes, static_cast<std::size_t>(maxLength));
  std::string out(bytes, len);
  // The writer stores UTF-8; bytes that are not valid UTF-8 become '?' so a line is never
  // dropped and never makes the file undecodable.
  std::size_t i = 0;
  while (i < out.size()) {
    auto c = static_cast<unsigned char>(out[i]);
    constexpr std::size_t kBad = ~std::size_t{0};
    // The lead byte tells how many continuation bytes must follow. 0xC3 0xA9 gives extra = 1 and
    // is kept, moving on by 2.
    std::size_t extra = c < 0x80 ? 0
                        : (c & 0xE0) == 0xC0 ? 1
                        : (c & 0xF0) == 0xE0 ? 2
                        : (c & 0xF8) == 0xF0 ? 3
                                             : kBad;
    bool ok = extra != kBad && i + extra < out.size();
    for (std::size_t k = 1; ok && k <= extra; ++k) {
      ok = (static_cast<unsigned char>(out[i + k]) & 0xC0) == 0x80;
    }
    if (!ok) {
      out[i] = '?';
      ++i;
    } else {
      i += extra + 1;
    }
  }
  return out;
}

extern "C" {

void QVPrintLogMsgA(int32_t level, int32_t module, const char *sourceFile, const char *function,
                    int32_t line, const char *format, ...) {
  (void)module; // carried, never filtered on
  // Filtering comes before formatting, so a line that is switched off costs no formatting work.
  if (!passes(level) || format == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  std::string message = formatV(format, args);
  va_end(args);
  hand(level, QVFormatLogLine(sourceFile, function, line, message));
}

void QVDebugPrintForBridge(int32_t level, int32_t module, const char *const *texts, size_t count) {
  if (texts == nullptr || count == 0 || texts[0] == nullptr) {
    return;
  }
  // The bridge's own place, so every line through it reads "ConstantUtils:<fn>:26".
  QVPrintLogMsgA(level, module, "ConstantUtils.m", "QVDebugPrintForBridge", 26, "%s", texts[0]);
}

int32_t get_log_level(void) { return g_log_level.load(std::memory_order_relaxed); }
void set_log_level(int32_t level) { g_log_level.store(level, std::memory_order_relaxed); }
int32_t get_log_status(void) { return g_log_status.load(std::memory_order_relaxed); }
void set_log_status(int32_t status) { g_log_status.store(status, std::memory_order_relaxed); }
int32_t get_log_component(void) { return g_log_component.load(std::memory_order_relaxed); }
void set_log_component(int32_t component) { g_log_component.store(component, std::memory_order_relaxed); }

} // extern "C"

void QVDebugPrintForBridge(int32_t level, int32_t module, const std::vector<std::string> &texts) {
  if (texts.empty()) {
    return;
  }
  // Only the first text is logged. The pointer is borrowed from texts, which outlives the call,
  // and the pointer and count arguments select the C entry rather than this overload.
  const char *first = texts.front().c_str();
  QVDebugPrintForBridge(level, module, &first, 1);
}
