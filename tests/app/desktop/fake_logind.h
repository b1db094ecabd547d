// A fake systemd-logind on the private bus: "org.freedesktop.login1" with GetSessionByPID
// answering one session, and the signals the application watches (PrepareForSleep, the
// session's Lock and Unlock, and its LockedHint changes). It lives on its own thread, so the code under test may call it
// with blocking calls from the main thread.
#pragma once

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QThread>

namespace kova::app::test {

inline const QString kFakeSessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");

class FakeLogindManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
  using QObject::QObject;
public Q_SLOTS:
  Q_SCRIPTABLE QDBusObjectPath GetSessionByPID(uint) { return QDBusObjectPath(kFakeSessionPath); }
};

class FakeLogind : public QObject {
  Q_OBJECT
public:
  explicit FakeLogind(QString address) : address_(std::move(address)) {
    moveToThread(&thread_);
    thread_.start();
    QMetaObject::invokeMethod(this, "setUp", Qt::BlockingQueuedConnection);
  }
  ~FakeLogind() override {
    QMetaObject::invokeMethod(this, "tearDown", Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
  }
  bool ok() const { return ok_; }

  void prepareForSleep(bool start) {
    QDBusMessage s = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                "PrepareForSleep");
    s << start;
    send(s);
  }
  void lock() { send(QDBusMessage::createSignal(kFakeSessionPath, "org.freedesktop.login1.Session", "Lock")); }
  void unlock() { send(QDBusMessage::createSignal(kFakeSessionPath, "org.freedesktop.login1.Session", "Unlock")); }
  // What a desktop that only keeps the session's hint sends.
  void setLockedHint(bool locked) {
    QDBusMessage s = QDBusMessage::createSignal(kFakeSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged");
    s << QStringLiteral("org.freedesktop.login1.Session") << QVariantMap{{QStringLiteral("LockedHint"), locked}}
      << QStringList();
    send(s);
  }

private Q_SLOTS:
  void setUp() {
    QDBusConnection c = QDBusConnection::connectToBus(address_, QStringLiteral("fake-logind"));
    manager_ = new FakeLogindManager(this);
    ok_ = c.isConnected() &&
          c.registerObject("/org/freedesktop/login1", manager_, QDBusConnection::ExportScriptableSlots) &&
          c.interface()->registerService("org.freedesktop.login1").value() ==
              QDBusConnectionInterface::ServiceRegistered;
  }
  void tearDown() {
    delete manager_;
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
  }

private:
  void send(const QDBusMessage &m) { QDBusConnection(QStringLiteral("fake-logind")).send(m); }
  QString address_;
  QThread thread_;
  FakeLogindManager *manager_ = nullptr;
  bool ok_ = false;
};

} // namespace kova::app::test
