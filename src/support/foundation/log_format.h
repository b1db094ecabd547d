// Logging with object placeholders: "%@" in the format takes the next argument and writes its
// description (dictionaries and lists with secrets masked), "%%" writes "%". The text then
// goes through QVPrintLogMsgA as one "%s" argument, so nothing in it is read as a format.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <cstdint>

namespace kova::foundation {

// The formatted text (exposed for tests). A placeholder without an argument writes "(null)".
QString formatObjects(const QString &format, const QVariantList &args);

// One QVariant per argument (a list argument stays one argument).
template <typename... T> QVariantList objectArgs(const T &...args) { return QVariantList{QVariant::fromValue(args)...}; }

} // namespace kova::foundation

void QVPrintLogMsgOSX(int32_t level, int32_t module, const char *sourceFile, const char *function, int32_t line,
                      const QString &format, const QVariantList &args = {});

#define QVLOG_OBJ(level, module, format, ...) \
  QVPrintLogMsgOSX((level), (module), __FILE__, __func__, __LINE__, (format), \
                   kova::foundation::objectArgs(__VA_ARGS__))
