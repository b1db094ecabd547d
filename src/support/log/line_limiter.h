// A bound on how often one cause of log line is written: the first few lines of a window, then
// nothing but a count, which goes out with the first line after the window (a minute) ends. A
// flood of refused input then neither fills the log nor rotates away what came before it.
#pragma once

#include <cstdint>
#include <mutex>

#include "support/log/logger.h"

namespace kova::log {

class LineLimiter {
 public:
  static constexpr uint32_t kBurst = 5;
  static constexpr uint64_t kWindowMs = 60000;

  explicit LineLimiter(uint32_t burst = kBurst, uint64_t windowMs = kWindowMs) : burst_(burst), windowMs_(windowMs) {}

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

 private:
  const uint32_t burst_;
  const uint64_t windowMs_;
  std::mutex m_;
  bool started_ = false;
  uint64_t windowStartMs_ = 0;
  uint32_t written_ = 0;
  uint64_t withheld_ = 0;
};

// Milliseconds of the steady clock, for callers without a clock of their own.
uint64_t steadyMs();

}  // namespace kova::log

// Writes one line through QVLOG unless `limiter` withholds it; a line written after withheld
// ones says how many. Arguments as QVLOG's.
#define QVLOG_LIMITED(limiter, level, module, fmt, ...)                                                     \
  do {                                                                                                      \
    const ::kova::log::LineLimiter::Verdict kova_v_ = (limiter).admit(::kova::log::steadyMs());            \
    if (kova_v_.write) {                                                                                    \
      if (kova_v_.withheld)                                                                                 \
        QVLOG((level), (module), fmt " (%llu more like this in the last minute not written)" __VA_OPT__(,) __VA_ARGS__, \
              static_cast<unsigned long long>(kova_v_.withheld));                                           \
      else                                                                                                  \
        QVLOG((level), (module), fmt __VA_OPT__(,) __VA_ARGS__);                                                       \
    }                                                                                                       \
  } while (0)
