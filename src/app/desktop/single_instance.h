// SingleInstance: one MacKova per user session. The running instance owns the well-known
// session-bus name (claimed atomically: no queueing, no replacement) and serves "Activate",
// which a later start calls to bring it forward before ending itself.
//
// Threads: the main thread (the Qt event loop delivers Activate).
// Ownership: borrows the connection for its lifetime.
#pragma once

#include <QDBusConnection>
#include <QObject>

namespace kova::app::desktop {

class SingleInstance : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.zarvo.kova.MacKova")
public:
  explicit SingleInstance(QDBusConnection connection, QObject *parent = nullptr);
  ~SingleInstance() override;

  // True when this process now owns the name (it then serves Activate). False when another
  // process owns it, or when the bus cannot be used (then why is logged).
  bool claim();
  bool isOwner() const { return owner_; }
  // Asks the owner to come forward; false when it does not answer in time.
  bool activateRunningInstance();

public Q_SLOTS:
  Q_SCRIPTABLE void Activate();

Q_SIGNALS:
  // Another start asked this instance to show itself.
  void activationRequested();

private:
  QDBusConnection connection_;
  bool owner_ = false;
};

} // namespace kova::app::desktop
