// A bound on how often one cause of log line is written: the first few lines of a window, then
// nothing but a count, which goes out with the first line after the window (a minute) ends, or
// with the writer's own tick (`takeDue`) when no line comes after it. A flood of refused input
// then neither fills the log nor rotates away what came before it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "support/log/logger.h"

namespace kova::log {

class LineLimiter {
 public:
  static constexpr uint32_t kBurst = 5;
  static constexpr uint64_t kWindowMs = 60000;

  explicit LineLimiter(uint32_t burst = kBurst, uint64_t windowMs = kWindowMs) : burst_(burst), windowMs_(windowMs) {}
  ~LineLimiter();
  LineLimiter(const LineLimiter &) = delete;
  LineLimiter &operator=(const LineLimiter &) = delete;

  struct Verdict {
    bool write = false;     // write this line
    uint64_t withheld = 0;  // lines of this cause not written since the last one that was
  };
  // One more line of this cause at `nowMs` (any monotonic clock). Safe from any thread.
  Verdict admit(uint64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_);
    if (!started_ || nowMs - windowStartMs_ >= windowMs_ || nowMs < windowStartMs_) {
      Verdict v{true, withheld_};
      started_ = true;
      windowStartMs_ = nowMs;
      written_ = 1;
      withheld_ = 0;
      return v;
    }
    if (written_ < burst_) {
      ++written_;
      return {true, 0};
    }
    ++withheld_;
    return {false, 0};
  }

  // The count of lines withheld in a window that has ended, handed out once (then 0) so a tick
  // can write it when the flood stopped; 0 while the window still runs.
  uint64_t takeDue(uint64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_);
    if (!started_ || withheld_ == 0 || (nowMs - windowStartMs_ < windowMs_ && nowMs >= windowStartMs_))
      return 0;
    const uint64_t n = withheld_;
    withheld_ = 0;
    started_ = false;  // the next line opens a window of its own
    return n;
  }

  // The line just withheld, for the count `writeDueLineCounts` writes: its level, module and
  // text (the last one withheld is shown).
  void withheldLine(int level, int module, const char *file, const char *func, int line, const char *text);
  // Writes this limiter's count when its window ended with lines withheld; true if it wrote.
  bool writeDue(uint64_t nowMs);

 private:
  const uint32_t burst_;
  const uint64_t windowMs_;
  std::mutex m_;
  bool started_ = false;
  uint64_t windowStartMs_ = 0;
  uint32_t written_ = 0;
  uint64_t withheld_ = 0;
  bool listed_ = false;  // in the list writeDueLineCounts walks
  // The last line withheld (QVLOG_LIMITED's), written with the count.
  struct Line {
    int level = 0, module = 0;
    const char *file = "", *func = "";
    int line = 0;
    std::string text;
  };
  Line last_;
};

// Milliseconds of the steady clock, for callers without a clock of their own.
uint64_t steadyMs();

// The count of every QVLOG_LIMITED cause whose window (on the steady clock) ended with lines
// withheld, written with the last of them: a tick of the caller's calls it, so a flood that
// stopped is counted too.
void writeDueLineCounts();

}  // namespace kova::log

// Writes one line through QVLOG unless `limiter` withholds it; a line written after withheld
// ones says how many, and so does `writeDueLineCounts` when none comes. Arguments as QVLOG's.
#define QVLOG_LIMITED(limiter, level, module, fmt, ...)                                                     \
  do {                                                                                                      \
    const ::kova::log::LineLimiter::Verdict kova_v_ = (limiter).admit(::kova::log::steadyMs());            \
    if (!kova_v_.write) {                                                                                   \
      char kova_t_[256];                                                                                    \
      std::snprintf(kova_t_, sizeof kova_t_, fmt __VA_OPT__(,) __VA_ARGS__);                                \
      (limiter).withheldLine((level), (module), __FILE__, __func__, __LINE__, kova_t_);                     \
    } else {                                                                                                \
      if (kova_v_.withheld)                                                                                 \
        QVLOG((level), (module), fmt " (%llu more like this in the last minute not written)" __VA_OPT__(,) __VA_ARGS__, \
              static_cast<unsigned long long>(kova_v_.withheld));                                           \
      else                                                                                                  \
        QVLOG((level), (module), fmt __VA_OPT__(,) __VA_ARGS__);                                                       \
    }                                                                                                       \
  } while (0)
