// LogindWatcher: the computer's sleep and this session's screen lock, from systemd-logind:
// the manager's PrepareForSleep(true/false), and the session's Lock and Unlock signals and its
// LockedHint property (the session found by GetSessionByPID for this process, else by
// $XDG_SESSION_ID). A lock or unlock is signalled once per change, whichever source told it.
//
// Threads: the main thread. Ownership: borrows the connection (the system bus in the
// application; tests hand in a private bus with a fake logind).
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace kova::app::desktop {

class LogindWatcher : public QObject {
  Q_OBJECT
public:
  explicit LogindWatcher(QDBusConnection connection, QObject *parent = nullptr);

  // Subscribes to the signals. False when the bus cannot be used; the sleep signal may work
  // without a session (then sessionPath() is empty and why is logged).
  bool start();
  QString sessionPath() const { return sessionPath_; }

Q_SIGNALS:
  void willSleep();
  void didWake();
  void screenLocked();
  void screenUnlocked();

private Q_SLOTS:
  void onPrepareForSleep(bool start);
  void onLock();
  void onUnlock();
  void onPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
  QString findSessionPath();
  QDBusConnection connection_;
  QString sessionPath_;
  bool locked_ = false;
};

} // namespace kova::app::desktop
