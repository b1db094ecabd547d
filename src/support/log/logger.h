// The one log front end of both processes: level filter, on/off switch, component
// (0 provider, 1 application) and the "file:function:line message" layout.
#pragma once

#include <cstdint>

#ifdef __cplusplus
extern "C" {
#endif

void QVPrintLogMsgA(int32_t level, int32_t module, const char *sourceFile, const char *function,
                    int32_t line, const char *format, ...) __attribute__((format(printf, 6, 7)));

int32_t get_log_level(void);
void set_log_level(int32_t level);
int32_t get_log_status(void);
void set_log_status(int32_t status);
int32_t get_log_component(void);
void set_log_component(int32_t component);

#ifdef __cplusplus
}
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
