#include "support/log/line_limiter.h"

#include <chrono>

namespace kova::log {

uint64_t steadyMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace kova::log
