// Small services every IKE part uses, and the debug-console trace.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <map>
#include <mutex>

#include "ike/core/ike.h"
#include "support/log/line_limiter.h"
#include "support/log/logger.h"

void IKE_trace(const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  QVPrintLogMsgA(kLogDebug, kLogModuleTunnel, "ike", "IKE", 0, "%s", line);
}

void IKE_traceRefused(int32_t cause, const char *fmt, ...) {
  static std::mutex m;
  static std::map<int32_t, kova::log::LineLimiter> limiters;
  kova::log::LineLimiter::Verdict v;
  {
    std::lock_guard<std::mutex> lock(m);
    v = limiters.try_emplace(cause).first->second.admit(IKE_nowMs());
  }
  if (!v.write)
    return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (v.withheld)
    QVPrintLogMsgA(kLogDebug, kLogModuleTunnel, "ike", "IKE", 0, "%s (%llu more like this in the last minute not written)",
                   line, static_cast<unsigned long long>(v.withheld));
  else
    QVPrintLogMsgA(kLogDebug, kLogModuleTunnel, "ike", "IKE", 0, "%s", line);
}

int IKE_isEmptyCky(const uint8_t cky[8]) {
  for (int i = 0; i < 8; ++i)
    if (cky[i])
      return 0;
  return 1;
}

static int hexNibble(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return 0;
}

void IKE_scanHexKey(uint32_t textLen, const char *text, uint32_t bufSize, uint8_t *buf) {
  if (!buf)
    return;
  std::memset(buf, 0, bufSize);
  for (uint32_t i = 0; i < textLen && i / 2 < bufSize; ++i) {
    int v = hexNibble(text[i]);
    buf[i / 2] |= static_cast<uint8_t>((i % 2 == 0) ? v << 4 : v);
  }
}

int32_t IKE_travAttrs(const uint8_t *attrs, uint32_t len, void *ctx, ikeAttrCallback cb) {
  if (!attrs || len == 0 || !cb)
    return ERR_BAD_ARGUMENT;
  uint32_t pos = 0;
  while (len - pos >= 4) {
    uint16_t type = static_cast<uint16_t>(attrs[pos] << 8 | attrs[pos + 1]);
    uint16_t v = static_cast<uint16_t>(attrs[pos + 2] << 8 | attrs[pos + 3]);
    bool basic = (type & 0x8000) != 0;
    pos += 4;
    int32_t s;
    if (basic) {
      s = cb(ctx, type & 0x7FFF, 1, v, nullptr);
    } else {
      if (v > len - pos)
        return ERR_IKE_BAD_LENGTH;
      s = cb(ctx, type & 0x7FFF, 0, v, attrs + pos);
      pos += v;
    }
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
