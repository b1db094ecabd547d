// The kit's debug console. Fragments of a line (strings, numbers, hex) go to the
// fragment hook; the end of each line goes to the line hook with "%s\n" and the line's
// last text, or "%s %d\n" with a text and a status for an error line. With no hooks
// installed the console is silent.
#pragma once

#include <stdarg.h>

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Message classes (filter bits).
enum {
  DEBUG_PLATFORM = 0x0001,
  DEBUG_CRYPTO = 0x0002,
  DEBUG_CERT = 0x0004,
  DEBUG_IKE = 0x0008,
  DEBUG_IPSEC = 0x0010,
  DEBUG_EAP = 0x0020,
  DEBUG_SELFTEST = 0x0040,
  DEBUG_ALL = 0xFFFF,
};

typedef sbyte4 (*VSK_fragmentLogger)(sbyte4 descriptor, const char *text, sbyte4 length, void *context);
typedef sbyte4 (*VSK_lineLogger)(ubyte4 level, const char *format, ...);

// Installs both hooks (either may be NULL) and the context handed to the fragment hook.
void DEBUG_CONSOLE_setLoggers(VSK_fragmentLogger fragment, VSK_lineLogger line, void *context);
void DEBUG_CONSOLE_enableClasses(ubyte4 mask);   // default: all classes
ubyte4 DEBUG_CONSOLE_enabledClasses(void);

void DEBUG_CONSOLE_printString(ubyte4 mask, const char *text);
void DEBUG_CONSOLE_printInteger(ubyte4 mask, sbyte4 value);
void DEBUG_CONSOLE_printHexByte(ubyte4 mask, ubyte value);
void DEBUG_CONSOLE_hexDump(ubyte4 mask, const ubyte *data, ubyte4 len);
// Ends the line with text.
void DEBUG_CONSOLE_printNewLine(ubyte4 mask, const char *text);
// Ends the line with text and a status.
void DEBUG_CONSOLE_printError(ubyte4 mask, const char *text, sbyte4 status);

// The kit log: one formatted line at a level (2 error, 4 info, 5 debug) and category,
// handed to the installed kit log function (silent when none).
typedef void (*VSK_logFunction)(sbyte4 level, sbyte4 category, const char *line);
void VSK_setLogFunction(VSK_logFunction fn);
void VSK_log(sbyte4 level, sbyte4 category, const char *format, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
