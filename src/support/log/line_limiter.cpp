/*
 * Remembers the last withheld line of a limiter and writes it with the count once the window is
 * over. A limiter joins a global list at its first withheld line, writeDueLineCounts walks that
 * list, and the destructor leaves it.
 */
#include "support/log/line_limiter.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace kova::log {

namespace {

// The limiters that withheld a line at some time, for the tick's counts. Never destroyed: a
// static limiter may end after them at the process's exit.
std::mutex &listMtx() {
  static auto *m = new std::mutex;
  return *m;
}
std::vector<LineLimiter *> &listed() {
  static auto *all = new std::vector<LineLimiter *>;
  return *all;
}

} // namespace

uint64_t steadyMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

LineLimiter::~LineLimiter() {
  std::lock_guard<std::mutex> lock(listMtx());
  auto &all = listed();
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void LineLimiter::withheldLine(int level, int module, const char *file, const char *func, int line, const char *text) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    last_ = {level, module, file, func, line, text};
    first = !listed_;
    listed_ = true;
  }
  // The list lock is taken only after m_ is released: the tick locks the list first and m_ second,
  // so nesting them here the other way round could deadlock.
  if (first) {
    std::lock_guard<std::mutex> lock(listMtx());
    listed().push_back(this);
  }
}

bool LineLimiter::writeDue(uint64_t nowMs) {
  // takeDue locks m_ itself, so this must run unlocked. With a burst of 5, 12 lines in one window
  // give n = 7.
  const uint64_t n = takeDue(nowMs);
  if (n == 0)
    return false;
  Line w;
  {
    std::lock_guard<std::mutex> lock(m_);
    w = last_;
  }
  QVPrintLogMsgA(w.level, w.module, w.file, w.func, w.line,
                 "%s (the last of %llu lines like this in the last minute not written)", w.text.c_str(),
                 static_cast<unsigned long long>(n));
  return true;
}

void writeDueLineCounts() {
  const uint64_t now = steadyMs();
  std::lock_guard<std::mutex> lock(listMtx());
  for (LineLimiter *l : listed())
    l->writeDue(now);
}

}  // namespace kova::log
