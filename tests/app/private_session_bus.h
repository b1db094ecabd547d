// A private D-Bus session bus per test: a dbus-daemon of our own (what dbus-run-session
// starts), its address in DBUS_SESSION_BUS_ADDRESS for the processes a test starts.
#pragma once

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <functional>


namespace kova::app::test {

class PrivateSessionBus {
public:
  // configFile: a bus configuration of the test's own; empty: the standard session bus.
  explicit PrivateSessionBus(const QString &configFile = QString()) {
    daemon_.setProgram(QStringLiteral("dbus-daemon"));
    daemon_.setArguments({configFile.isEmpty() ? QStringLiteral("--session") : "--config-file=" + configFile,
                          "--nofork", "--nosyslog", "--print-address=1"});
    daemon_.start();
    if (!daemon_.waitForStarted(5000)) return;
    QDeadlineTimer deadline(5000);
    while (!daemon_.canReadLine() && !deadline.hasExpired()) daemon_.waitForReadyRead(100);
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    if (!address_.isEmpty()) qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
  }
  ~PrivateSessionBus() {
    for (const QString &name : names_) QDBusConnection::disconnectFromBus(name);
    daemon_.terminate();
    daemon_.waitForFinished(5000);
  }
  PrivateSessionBus(const PrivateSessionBus &) = delete;
  PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;

  bool ok() const { return !address_.isEmpty(); }
  QString address() const { return address_; }
  // A new connection of this process to the bus, under its own name.
  QDBusConnection connect(const QString &name) {
    names_ << name;
    return QDBusConnection::connectToBus(address_, name);
  }

private:
  QProcess daemon_;
  QString address_;
  QStringList names_;
};

} // namespace kova::app::test
