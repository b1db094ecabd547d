// Caller errors of the window's building blocks (an invalid dialog type, a banner without a
// title, a text style outside the table): reported with a fixed text, then the caller goes on
// with its documented fallback. The report is logged at error level and handed to the installed
// handler (tests install one to see the reports); there is no handler by default. Main thread.
#pragma once

#include <QString>

#include <functional>

namespace kova::ui {

using ProgrammingErrorHandler = std::function<void(const QString &text)>;

void reportProgrammingError(const QString &text);
// Installs a handler and answers the one it replaces.
ProgrammingErrorHandler setProgrammingErrorHandler(ProgrammingErrorHandler handler);

} // namespace kova::ui
