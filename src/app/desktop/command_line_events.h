// The command-line notification between starts of the same user: the call
// MacKovaCommandLineNotificationCenter(object) to the running instance's well-known name on the
// session bus ("PrepareUninstall" asks it to quit; "StopVPN" to stop its tunnel). A call, not a
// broadcast signal, so that the sender is still connected while the instance checks that it
// belongs to the same Unix user; the poster waits for the answer a short, bounded time, not for
// the request to be carried out.
//
// Threads: the main thread. Ownership: borrows the connection (the one that owns the
// application's name, for the observer).
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>

namespace kova::app::desktop {

class CommandLineEvents : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.zarvo.kova.CommandLine")
public:
  explicit CommandLineEvents(QDBusConnection connection, QObject *parent = nullptr);

  // Delivers the notification to the running instance; false when none answers in time.
  bool post(const QString &object);
  // Starts observing; false when the bus cannot be used.
  bool registerCommandLineEvents();

public Q_SLOTS:
  // The observed call (sender checked here).
  Q_SCRIPTABLE void MacKovaCommandLineNotificationCenter(const QString &object);

Q_SIGNALS:
  void quitRequested();
  void stopVPNRequested();

private:
  void handleCommandLineEvent(const QString &object, const QString &sender);
  bool senderIsSameUser(const QString &sender) const;
  QDBusConnection connection_;
};

} // namespace kova::app::desktop
