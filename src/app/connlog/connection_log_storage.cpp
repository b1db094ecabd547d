/*
 * Keeps log entries in a list with the newest at the front, stamping each on arrival and trimming
 * from the back.
 */
#include "app/connlog/connection_log_storage.h"

#include <QDateTime>

#include "support/log/logger.h"

namespace kova::app {

// A limit below 1 becomes 1, so the entry just added is never trimmed away.
ConnectionLogStorage::ConnectionLogStorage(int maxEntries) : maxEntries_(maxEntries > 0 ? maxEntries : 1) {}

void ConnectionLogStorage::addLog(const QVariantMap &entry) {
  if (entry.isEmpty()) {
    QVLOG(kLogError, kLogModuleProduct, "NULL log");
    return;
  }
  QVariantMap copy = entry;
  copy.insert(QString::fromLatin1(kEventTimeKey), QDateTime::currentDateTime());
  logs_.prepend(copy);
  while (logs_.size() > maxEntries_) logs_.removeLast();
}

} // namespace kova::app
