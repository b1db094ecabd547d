// Services: the application's long-lived workers (the software-update service, the VPN
// service, the network-detection service). The application manager creates them through a
// ServiceRegistry, is the host (delegate) of each, and talks to them only through sendMsg().
// Services answer through their own callback interfaces on the host, never through the bus.
//
// Threads: services are created, addressed and destroyed on the main thread; sendMsg() runs on
// the caller's thread and a service moves long work to its own workers, whose results come back
// to the main thread.
// Ownership: the registry owns the services; the host is borrowed and outlives them.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/bus/message.h"

namespace kova::app {

class ApplicationStateInfo;

// What every service may ask of its host (the application manager). A service with more
// callbacks takes an interface derived from this one.
class ServiceHost {
public:
  virtual ~ServiceHost() = default;
  // The state the screens display; owned by the host, valid while the host lives.
  virtual const ApplicationStateInfo *appState() const = 0;
  // Adds a connection-log entry (error or status user information with the connection-log text).
  virtual void addConnectionLog(const QVariantMap &info) = 0;
};

class Service : public QObject {
  Q_OBJECT
public:
  explicit Service(ServiceHost *delegate, QObject *parent = nullptr);
  ~Service() override;

  // Second initialisation step, called once by the registry after construction (argument
  // null); the result is not used. The base answers true.
  virtual bool initService(const QVariant &argument);
  // Handles one message. A type the service does not handle is ignored and answers an invalid
  // QVariant; no sender uses the result.
  virtual QVariant sendMsg(const Message &message) = 0;

  ServiceHost *delegate() const { return delegate_; }
  const ApplicationStateInfo *appState() const;

  // Connection-log entry of a product status code (QVError's status catalogue).
  void sendStatusToConnectionLog(int status);
  // Connection-log entry of the error of a tunnel-engine code (QVError::errorWithIKECode).
  void sendVPNErrorToConnectionLog(int code);

private:
  ServiceHost *delegate_;
};

// The services of one application, created once in the fixed name order.
class ServiceRegistry {
public:
  using Factory = std::function<std::unique_ptr<Service>(ServiceHost *)>;

  // "AutoUpdateService", "VPNService", "ConnectionManager".
  static QStringList getAllServiceNames();

  ServiceRegistry() = default;
  ~ServiceRegistry();
  ServiceRegistry(const ServiceRegistry &) = delete;
  ServiceRegistry &operator=(const ServiceRegistry &) = delete;

  // For each name of the fixed list, in order: creates the service with its factory, gives it
  // the host and calls initService(null). A name without a factory, or a factory that gives
  // nothing, is logged ("Faled to create/initlaize service - ...") and skipped. Loading a
  // second time does nothing. True when every name has its service.
  bool loadServicesWithDelegate(ServiceHost *delegate, const std::map<QString, Factory> &factories);

  // The service loaded under the name; null (logged) when none is.
  Service *getService(const QString &name) const;
  // Hands the message to every loaded service in name order; results are discarded.
  void sendMsgToAllServices(const Message &message) const;

  bool isLoaded() const { return loaded_; }

private:
  bool loaded_ = false;
  std::vector<std::pair<QString, std::unique_ptr<Service>>> services_;
};

} // namespace kova::app
