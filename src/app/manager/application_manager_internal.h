// Helpers shared by the application manager's source files (not part of its interface).
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include "app/manager/page_names.h"
#include "app/manager/ui_navigator.h"
#include "support/errors/qv_error.h"
#include "support/foundation/masked_dump.h"

// In a member of ApplicationManager: return (with the value given) off the main thread.
#define KOVA_MAIN_THREAD_OR_RETURN(...)                                                                           \
  do {                                                                                                            \
    if (!checkMainThread(__func__, __LINE__)) return __VA_ARGS__;                                                 \
  } while (0)

namespace kova::app::detail {

inline QByteArray describe(const QVariantMap &map) { return foundation::maskedDescription(map).toUtf8(); }
inline QString latin(const char *text) { return QString::fromLatin1(text); }
inline QVariantMap freeTextEntry(const QString &text) { return {{latin(kova::kConnectionLogStringKey), text}}; }
inline QVariantMap errorMessage(const QString &description, const QString &recovery) {
  return {{latin(kova::kLocalizedDescriptionKey), description},
          {latin(kova::kLocalizedRecoverySuggestionErrorKey), recovery}};
}
// The message of a profile store the disk refused: the save failure, with the folder and the
// cause where the user reads what to do.
inline QVariantMap saveFailureMessage(const QString &why) { return QVError::getMessageInfoWithSuggestion(-4, why); }

} // namespace kova::app::detail
