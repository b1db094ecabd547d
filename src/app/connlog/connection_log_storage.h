// The connection log: the short, user-readable history of this run (connecting, connected,
// failover, profile refresh, errors), newest entry first. Kept in memory only, never written.
// An entry (ConnectionLogEntry) is a QVariantMap: QVError's user information of a code
// ("KovaMessageStatusCode", "KovaMessageLocalizedConnectionLogString", the description and the
// recovery suggestion), or a text entry with the connection-log text alone. addLog stamps
// "EventTime". The log is bounded: past the limit the oldest entries are dropped.
//
// Threads: the main thread only (entries arrive through the application manager).
#pragma once

#include <QList>
#include <QVariantMap>

namespace kova::app {

inline constexpr const char *kEventTimeKey = "EventTime";

class ConnectionLogStorage {
public:
  static constexpr int kDefaultMaxEntries = 500;

  explicit ConnectionLogStorage(int maxEntries = kDefaultMaxEntries);

  // Stores a copy of the entry at the front with "EventTime" set to now (an EventTime the
  // entry carries is replaced). An empty entry is refused (logged).
  void addLog(const QVariantMap &entry);
  // Newest first. A copy: a view keeps what it read until it reads again.
  QList<QVariantMap> allLogs() const { return logs_; }
  void clearLogs() { logs_.clear(); }
  int maxEntries() const { return maxEntries_; }

private:
  int maxEntries_;
  QList<QVariantMap> logs_;
};

} // namespace kova::app
