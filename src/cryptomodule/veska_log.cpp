// Diagnostic output hook: fragments of one console line collect in a pending buffer and the
// end of the line writes them as one log line. One lock guards the buffers and the loggers.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "cryptomodule/qvcrypto.h"
#include "kit/platform/debug_console.h"

namespace {

// Buffer size including the terminator, so a pending line holds at most 511 characters.
constexpr size_t kBuf = 512;

// Recursive because writeLine calls the sink with the lock held; a sink that logs on the same
// thread would otherwise deadlock.
std::recursive_mutex g_lock;
veska_line_logger simple_veska_logger = nullptr;
veska_fragment_logger buffered_veska_logger = nullptr;
veska_log_sink g_sink = nullptr;
char g_veska_buf[kBuf];
size_t g_veska_buflen = 0;
char lbuffer[kBuf];

// One line to the sink, or to standard error with the time and process prefix.
void writeLine(const char *text, size_t len) {
  char line[kBuf + 2];
  // Copied because text need not end at len, as with the pieces of a long fragment. The sink gets
  // the bare line, without the prefix or an added newline.
  if (len > kBuf) len = kBuf;
  memcpy(line, text, len);
  line[len] = '\0';
  if (g_sink) {
    g_sink(line);
    return;
  }
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tmv {};
  localtime_r(&now, &tmv);
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
  bool nl = len > 0 && line[len - 1] == '\n';
  fprintf(stderr, "%s qvcrypto[%d] %s%s", stamp, static_cast<int>(getpid()), line, nl ? "" : "\n");
}

void clearPending() {
  g_veska_buf[0] = '\0';
  g_veska_buflen = 0;
}

}  // namespace

extern "C" {

void qvcrypto_setLogSink(veska_log_sink sink) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_sink = sink;
}

void setVeskaLoggingFunctions(veska_line_logger line, veska_fragment_logger fragment) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  simple_veska_logger = line;
  buffered_veska_logger = fragment;
  // Goes straight to writeLine, so this notice does not pass through the loggers just installed.
  const char *msg = "osx_log::setVeskaLoggingFunctions: ======= Custom logging function set ======";
  writeLine(msg, strlen(msg));
}

// Ends the current line: the pending fragments and this text are written together and the pending
// buffer is emptied. Returns the full formatted length, which can exceed what was written, or 0 on
// a format error.
int32_t log_veska(uint32_t, const char *fmt, ...) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  va_list ap;
  va_start(ap, fmt);
  int n = 0;
  if (fmt) n = vsnprintf(lbuffer, kBuf - 1, fmt, ap);
  else lbuffer[0] = '\0';
  va_end(ap);
  if (n < 0) n = 0;
  size_t len = strnlen(lbuffer, kBuf - 2);
  // 300 pending bytes and 200 new ones make one line; 300 and 212 reach 512, leave no room for the
  // terminator, and are written as two lines.
  if (g_veska_buflen + len >= kBuf) {
    writeLine(g_veska_buf, g_veska_buflen);
    writeLine(lbuffer, len);
  } else {
    memcpy(g_veska_buf + g_veska_buflen, lbuffer, len);
    g_veska_buflen += len;
    g_veska_buf[g_veska_buflen] = '\0';
    writeLine(g_veska_buf, g_veska_buflen);
  }
  clearPending();
  return n;
}

// Returns the number of bytes now pending. Text ends at len or at an earlier zero byte.
int32_t log_buffer_veska_default(int32_t, const char *text, int32_t len, void *) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  if (!text || len <= 0) return 0;
  size_t n = strnlen(text, static_cast<size_t>(len));
  if (g_veska_buflen + n < kBuf) {
    memcpy(g_veska_buf + g_veska_buflen, text, n);
    g_veska_buflen += n;
    g_veska_buf[g_veska_buflen] = '\0';
    return static_cast<int32_t>(g_veska_buflen);
  }
  // The older bytes go out first as a line of their own, which keeps the output in order.
  if (g_veska_buflen) {
    writeLine(g_veska_buf, g_veska_buflen);
    clearPending();
  }
  if (n <= kBuf - 1) {
    memcpy(g_veska_buf, text, n);
    g_veska_buflen = n;
    g_veska_buf[n] = '\0';
  } else {
    // Too long to hold, so it is written at once in pieces of 511: 1200 bytes give 511, 511 and
    // 178. Nothing stays pending.
    for (size_t off = 0; off < n; off += kBuf - 1) writeLine(text + off, n - off < kBuf - 1 ? n - off : kBuf - 1);
  }
  return static_cast<int32_t>(g_veska_buflen);
}

// End of a kit console line: the installed line logger, else log_veska.
static sbyte4 veska_line_dispatch(ubyte4 level, const char *fmt, ...) {
  char line[kBuf];
  va_list ap;
  va_start(ap, fmt);
  line[0] = '\0';
  if (fmt) vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  veska_line_logger simple;
  {
    // Only the pointer is read under the lock; the logger itself is called after it is released.
    std::lock_guard<std::recursive_mutex> lk(g_lock);
    simple = simple_veska_logger;
  }
  // The text is already formatted, so it is passed as an argument to "%s"; a percent sign in it
  // would otherwise be read as a conversion.
  return simple ? simple(level, "%s", line) : log_veska(level, "%s", line);
}

void qvcrypto_installConsoleHooks(void) {
  DEBUG_CONSOLE_setLoggers(log_buffer_veska, veska_line_dispatch, nullptr);
}

// Entry for console fragments: an installed fragment logger replaces the pending buffer entirely,
// otherwise the default one collects the text.
int32_t log_buffer_veska(int32_t fd, const char *text, int32_t len, void *ctx) {
  veska_fragment_logger fragment;
  {
    std::lock_guard<std::recursive_mutex> lk(g_lock);
    fragment = buffered_veska_logger;
  }
  if (fragment) return fragment(fd, text, len, ctx);
  return log_buffer_veska_default(fd, text, len, ctx);
}
}
