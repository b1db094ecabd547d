// The command-line notification between instances of the same user: a signal on the session
// bus named MacKovaCommandLineNotificationCenter whose argument is the notification's object
// ("PrepareUninstall" asks the running instance to quit; "StopVPN" to stop its tunnel).
// An observer acts only on a signal sent by a connection of its own Unix user.
//
// Threads: the main thread. Ownership: borrows the connection.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

namespace kova::app::desktop {

class CommandLineEvents : public QObject {
  Q_OBJECT
public:
  explicit CommandLineEvents(QDBusConnection connection, QObject *parent = nullptr);

  // Posts the notification and waits until it has left this process (not for delivery).
  bool post(const QString &object);
  // Starts observing; false when the bus cannot be used.
  bool registerCommandLineEvents();

Q_SIGNALS:
  void quitRequested();
  void stopVPNRequested();

private Q_SLOTS:
  void handleCommandLineEvent(const QDBusMessage &message);

private:
  bool senderIsSameUser(const QString &sender) const;
  QDBusConnection connection_;
};

} // namespace kova::app::desktop
