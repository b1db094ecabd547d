// The one log front end of both processes: level filter, on/off switch, component
// (0 provider, 1 application) and the "file:function:line message" layout.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#endif

void QVPrintLogMsgA(int32_t level, int32_t module, const char *sourceFile, const char *function,
                    int32_t line, const char *format, ...) __attribute__((format(printf, 6, 7)));

// Logs texts[0] verbatim (never read as a format) under the bridge's own file, function and
// line 26; the entry the provider's and the application's classes use. No text: nothing.
void QVDebugPrintForBridge(int32_t level, int32_t module, const char *const *texts, size_t count);

int32_t get_log_level(void);
void set_log_level(int32_t level);
int32_t get_log_status(void);
void set_log_status(int32_t status);
int32_t get_log_component(void);
void set_log_component(int32_t component);

#ifdef __cplusplus
}

void QVDebugPrintForBridge(int32_t level, int32_t module, const std::vector<std::string> &texts);

// The bytes before the terminator, at most maxLength of them; empty when there are none.
std::string charToString(const char *bytes, int32_t maxLength);

// Base name used in a line: text after the last '/', cut before its last '.', at most 127 bytes.
std::string QVLogBaseName(const char *sourceFile);

// Builds the line QVPrintLogMsgA would write, without filtering or writing (for tests).
std::string QVFormatLogLine(const char *sourceFile, const char *function, int32_t line,
                            const std::string &message);
#endif

// Module masks carried by every call.
enum : int32_t {
  kLogModuleTunnel = 0x800,
  kLogModuleCertificate = 0x2000,
  kLogModuleProduct = 0x2000000,
};

// Levels that reach a file.
enum : int32_t { kLogError = 2, kLogInfo = 4, kLogDebug = 5 };

#define QVLOG(level, module, ...) \
  QVPrintLogMsgA((level), (module), __FILE__, __func__, __LINE__, __VA_ARGS__)
