/*
 * Expands "%@" formats into plain text and passes the result to the printf-style logger.
 * formatObjects() scans the format once from left to right and consumes arguments in order, while
 * QVPrintLogMsgOSX() decides first whether the message is wanted at all.
 */
#include "support/foundation/log_format.h"

#include "support/foundation/masked_dump.h"
#include "support/log/logger.h"

namespace kova::foundation {

QString formatObjects(const QString &format, const QVariantList &args) {
  QString out;
  out.reserve(format.size());
  int next = 0;
  for (int i = 0; i < format.size(); ++i) {
    // A "%" at the very end has no partner and is copied as it is, as are sequences such as "%d".
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '@') {
        if (next < args.size()) {
          const QVariant &a = args[next++];
          // Strings go in raw, without quotes or masking; other values are masked and then
          // described.
          out += (a.typeId() == QMetaType::QString) ? a.toString() : describe(maskSecrets(a));
        } else {
          out += QStringLiteral("(null)");
        }
        // Steps over the second character of the pair, so "%%@" yields a literal "%@" and takes no
        // argument.
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

} // namespace kova::foundation

void QVPrintLogMsgOSX(int32_t level, int32_t module, const char *sourceFile, const char *function, int32_t line,
                      const QString &format, const QVariantList &args) {
  if (level > get_log_level() || get_log_status() == 0) {
    return; // no formatting for a dropped message
  }
  const QByteArray text = kova::foundation::formatObjects(format, args).toUtf8();
  // A non-empty format can still expand to nothing, for instance "%@" with an empty string; a
  // fixed text is logged then.
  if (text.isEmpty() && !format.isEmpty()) {
    QVPrintLogMsgA(level, module, sourceFile, function, line, "%s", "Failed to get cfstring");
    return;
  }
  QVPrintLogMsgA(level, module, sourceFile, function, line, "%s", text.constData());
}
