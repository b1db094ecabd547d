// Small services every IKE part uses, and the debug-console trace.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ike/core/ike.h"
#include "kit/common/hex.h"
#include "support/log/line_limiter.h"
#include "support/log/logger.h"

// Formats the engine's trace lines for the debug log and supplies the cookie, hex, attribute and
// address helpers. IKE_traceRefused asks its cause's limiter whether a line may be written and
// keeps the text of a withheld one; IKE_traceRefusedDue later collects what the limiters report as
// due and writes one summary per cause. Both work on g_refused under g_refusedMtx, so summaries
// appear only if the second is called periodically. Trace text is cut at 511 characters.
void IKE_trace(const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  QVPrintLogMsgA(kLogDebug, kLogModuleTunnel, "ike", "IKE", 0, "%s", line);
}

namespace {

// One cause of refused-input line: its limiter and the last line it withheld, which the tick's
// summary shows.
struct RefusedCause {
  kova::log::LineLimiter limiter;
  std::string lastWithheld;
};
std::mutex g_refusedMtx;
std::map<int32_t, RefusedCause> g_refused;

void writeTrace(const char *line, uint64_t withheld) {
  if (withheld)
    QVPrintLogMsgA(kLogDebug, kLogModuleTunnel, "ike", "IKE", 0, "%s (%llu more like this in the last minute not written)",
                   line, static_cast<unsigned long long>(withheld));
  else
    QVPrintLogMsgA(kLogDebug, kLogModuleTunnel, "ike", "IKE", 0, "%s", line);
}

} // namespace

void IKE_traceRefused(int32_t cause, const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  kova::log::LineLimiter::Verdict v;
  {
    std::lock_guard<std::mutex> lock(g_refusedMtx);
    // The first line of a cause creates its entry; later ones find the same limiter, so a flood of
    // one cause does not use up another's allowance.
    RefusedCause &c = g_refused.try_emplace(cause).first->second;
    v = c.limiter.admit(IKE_nowMs());
    if (!v.write)
      c.lastWithheld = line;
  }
  if (v.write)
    writeTrace(line, v.withheld);
}

void IKE_traceRefusedDue(void) {
  // Due lines are moved out under the lock and logged after it is released, so logging does not
  // hold up IKE_traceRefused.
  std::vector<std::pair<std::string, uint64_t>> due;
  {
    std::lock_guard<std::mutex> lock(g_refusedMtx);
    const uint64_t now = IKE_nowMs();
    for (auto &[cause, c] : g_refused)
      if (uint64_t n = c.limiter.takeDue(now))
        due.emplace_back(std::move(c.lastWithheld), n);
  }
  for (const auto &[line, n] : due)
    QVPrintLogMsgA(kLogDebug, kLogModuleTunnel, "ike", "IKE", 0,
                   "%s (the last of %llu lines like this in the last minute not written)", line.c_str(),
                   static_cast<unsigned long long>(n));
  kova::log::writeDueLineCounts();  // the provider's other limited lines (refused ESP) on the same tick
}

int IKE_isEmptyCky(const uint8_t cky[8]) {
  for (int i = 0; i < 8; ++i)
    if (cky[i])
      return 0;
  return 1;
}

void IKE_scanHexKey(uint32_t textLen, const char *text, uint32_t bufSize, uint8_t *buf) {
  if (!buf)
    return;
  std::memset(buf, 0, bufSize);
  for (uint32_t i = 0; i < textLen && i / 2 < bufSize; ++i) {
    const int v = std::max(kova::kit::hexDigitValue(text[i]), 0);  // a stray character reads as 0
    // The even digit is the high half: "1A2" gives 0x1A, 0x20. Digits beyond bufSize are dropped
    // and unfilled bytes stay zero.
    buf[i / 2] |= static_cast<uint8_t>((i % 2 == 0) ? v << 4 : v);
  }
}

int32_t IKE_travAttrs(const uint8_t *attrs, uint32_t len, void *ctx, ikeAttrCallback cb) {
  if (!attrs || len == 0 || !cb)
    return ERR_BAD_ARGUMENT;
  uint32_t pos = 0;
  // pos never passes len, so the subtraction cannot wrap. One to three trailing bytes are ignored
  // and still end in success.
  while (len - pos >= 4) {
    uint16_t type = static_cast<uint16_t>(attrs[pos] << 8 | attrs[pos + 1]);
    uint16_t v = static_cast<uint16_t>(attrs[pos + 2] << 8 | attrs[pos + 3]);
    bool basic = (type & 0x8000) != 0;
    pos += 4;
    int32_t s;
    // With the top bit set the second field is the value itself: 80 01 00 05 is type 1, value 5.
    // Otherwise it is the length of the data that follows.
    if (basic) {
      s = cb(ctx, type & 0x7FFF, 1, v, nullptr);
    } else {
      if (v > len - pos)
        return ERR_IKE_BAD_LENGTH;
      s = cb(ctx, type & 0x7FFF, 0, v, attrs + pos);
      pos += v;
    }
    // Only a negative callback status stops the walk.
    if (s < 0)
      return s;
  }
  return 0;
}

bool IKE_addrEqual(const vsk_ipaddr *a, const vsk_ipaddr *b) {
  if (a->family != b->family)
    return false;
  if (a->family == VSK_AF_INET6)
    return std::memcmp(a->addr.v6, b->addr.v6, 16) == 0;
  return a->addr.v4 == b->addr.v4;
}

bool IKE_addrUsableV4(const vsk_ipaddr *a) {
  if (a->family == VSK_AF_INET6)
    return true;
  return a->addr.v4 != 0 && a->addr.v4 < 0xE0000000u;
}
