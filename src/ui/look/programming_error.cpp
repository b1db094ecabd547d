/*
 * Logs a caller's error and passes its text to the one process-wide handler, if set.
 */
#include "ui/look/programming_error.h"

#include "support/log/logger.h"

#include <utility>

namespace kova::ui {

namespace {
ProgrammingErrorHandler &handlerSlot() {
  static ProgrammingErrorHandler handler;
  return handler;
}
} // namespace

void reportProgrammingError(const QString &text) {
  QVLOG(kLogError, kLogModuleProduct, "Programming error: %s", text.toUtf8().constData());
  // Calling an empty std::function throws, and no handler is installed at first.
  if (handlerSlot()) {
    handlerSlot()(text);
  }
}

ProgrammingErrorHandler setProgrammingErrorHandler(ProgrammingErrorHandler handler) {
  return std::exchange(handlerSlot(), std::move(handler));
}

} // namespace kova::ui
