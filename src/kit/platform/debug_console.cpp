/*
 * Sends debug text to hooks that the caller installs, and does nothing while a hook is null. The
 * print functions first test their class mask against gMask; strings, numbers and hex then pass
 * through fragment(), while line ends go straight to the line hook. VSK_log is a separate path
 * with its own hook, and gMask does not filter it.
 */
#include "kit/platform/debug_console.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {
std::atomic<VSK_fragmentLogger> gFragment{nullptr};
std::atomic<VSK_lineLogger> gLine{nullptr};
std::atomic<void *> gContext{nullptr};
std::atomic<ubyte4> gMask{DEBUG_ALL};
std::atomic<VSK_logFunction> gLog{nullptr};

// One shared bit is enough, so a mask of 0 never prints.
bool enabled(ubyte4 mask) { return (gMask.load() & mask) != 0; }

// Fragments are handed on in pieces of at most 256 characters.
void fragment(const char *text, size_t len) {
  VSK_fragmentLogger f = gFragment.load();
  if (!f || !text) return;
  // 600 characters go out as 256, 256 and 88; the pieces are not null-terminated, so the hook must
  // use the length.
  while (len > 0) {
    size_t n = len > 256 ? 256 : len;
    f(1, text, (sbyte4)n, gContext.load());
    text += n;
    len -= n;
  }
}
} // namespace

extern "C" {

void DEBUG_CONSOLE_setLoggers(VSK_fragmentLogger fragmentFn, VSK_lineLogger line, void *context) {
  gFragment = fragmentFn;
  gLine = line;
  gContext = context;
}

void DEBUG_CONSOLE_enableClasses(ubyte4 mask) { gMask = mask; }
ubyte4 DEBUG_CONSOLE_enabledClasses(void) { return gMask.load(); }

void DEBUG_CONSOLE_printString(ubyte4 mask, const char *text) {
  if (!enabled(mask) || !text) return;
  fragment(text, std::strlen(text));
}

void DEBUG_CONSOLE_printInteger(ubyte4 mask, sbyte4 value) {
  if (!enabled(mask)) return;
  // The longest value, -2147483648, takes 11 characters plus the terminator.
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%d", value);
  fragment(buf, (size_t)n);
}

void DEBUG_CONSOLE_printHexByte(ubyte4 mask, ubyte value) {
  if (!enabled(mask)) return;
  char buf[4];
  int n = std::snprintf(buf, sizeof buf, "%02x", value);
  fragment(buf, (size_t)n);
}

void DEBUG_CONSOLE_hexDump(ubyte4 mask, const ubyte *data, ubyte4 len) {
  if (!enabled(mask) || !data) return;
  static const char hex[] = "0123456789abcdef";
  char buf[256];
  size_t n = 0;
  for (ubyte4 i = 0; i < len; i++) {
    buf[n++] = hex[data[i] >> 4];
    buf[n++] = hex[data[i] & 15];
    // Each byte adds two digits and the buffer size is even, so n lands exactly on 256 after 128
    // bytes and no pair is split.
    if (n == sizeof buf) {
      fragment(buf, n);
      n = 0;
    }
  }
  if (n) fragment(buf, n);
}

void DEBUG_CONSOLE_printNewLine(ubyte4 mask, const char *text) {
  if (!enabled(mask)) return;
  if (VSK_lineLogger l = gLine.load()) l(mask, "%s\n", text ? text : "");
}

void DEBUG_CONSOLE_printError(ubyte4 mask, const char *text, sbyte4 status) {
  if (!enabled(mask)) return;
  if (VSK_lineLogger l = gLine.load()) l(mask, "%s %d\n", text ? text : "", status);
}

void VSK_setLogFunction(VSK_logFunction fn) { gLog = fn; }

void VSK_log(sbyte4 level, sbyte4 category, const char *format, ...) {
  VSK_logFunction fn = gLog.load();
  if (!fn || !format) return;
  char line[512];
  va_list ap;
  va_start(ap, format);
  // Longer text is cut to 511 characters and still terminated.
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  fn(level, category, line);
}

} // extern "C"
