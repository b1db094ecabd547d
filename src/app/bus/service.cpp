/*
 * Services are created once from named factories, in the fixed order of getAllServiceNames(), and
 * that order then governs broadcasts and, reversed, destruction. The registry owns them;
 * getService() hands out plain pointers that end with it. The base class reaches the application
 * through its host pointer and copes with a null one: the state is then null and log entries are
 * dropped.
 */
#include "app/bus/service.h"

#include "app/bus/message_types.h"
#include "support/errors/qv_error.h"
#include "support/log/logger.h"

namespace kova::app {

Service::Service(ServiceHost *delegate, QObject *parent) : QObject(parent), delegate_(delegate) {}

Service::~Service() = default;

bool Service::initService(const QVariant &) { return true; }

const ApplicationStateInfo *Service::appState() const { return delegate_ ? delegate_->appState() : nullptr; }

void Service::sendStatusToConnectionLog(int status) {
  if (!delegate_) return;
  const QVariantMap info = QVError::getMessageInfoDictionaryForStatus(status);
  // A status that yields an empty dictionary adds no log entry.
  if (!info.isEmpty()) delegate_->addConnectionLog(info);
}

void Service::sendVPNErrorToConnectionLog(int code) {
  if (!delegate_) return;
  const auto error = QVError::errorWithIKECode(code);
  if (error && !error->userInfo.isEmpty()) delegate_->addConnectionLog(error->userInfo);
}

QStringList ServiceRegistry::getAllServiceNames() {
  return {QString::fromLatin1(msg::kAutoUpdateService), QString::fromLatin1(msg::kVPNService),
          QString::fromLatin1(msg::kConnectionManager)};
}

ServiceRegistry::~ServiceRegistry() {
  // Later services may use earlier ones while they stop: release in reverse order.
  while (!services_.empty()) services_.pop_back();
}

bool ServiceRegistry::loadServicesWithDelegate(ServiceHost *delegate, const std::map<QString, Factory> &factories) {
  // A repeated call builds nothing and reports the first outcome again: with one of three
  // factories failed, two services are held, 2 != 3, and the answer stays false.
  if (loaded_) return services_.size() == static_cast<size_t>(getAllServiceNames().size());
  loaded_ = true;
  bool all = true;
  for (const QString &name : getAllServiceNames()) {
    const auto it = factories.find(name);
    std::unique_ptr<Service> service;
    // Calling an empty std::function would throw, so a name mapped to one is treated like a
    // missing name.
    if (it != factories.end() && it->second) service = it->second(delegate);
    if (!service) {
      QVLOG(kLogError, kLogModuleProduct, "Faled to create/initlaize service - %s", qPrintable(name));
      all = false;
      // One failure does not stop the loop; later services still load, and the failed name has no
      // entry for lookups or broadcasts.
      continue;
    }
    // Initialised before it is listed: a getService() made during initService() finds only
    // services created earlier.
    service->initService(QVariant());
    services_.emplace_back(name, std::move(service));
  }
  return all;
}

Service *ServiceRegistry::getService(const QString &name) const {
  if (services_.empty()) {
    QVLOG(kLogError, kLogModuleProduct, "failed to get service - %s. No services loaded.", qPrintable(name));
    return nullptr;
  }
  for (const auto &entry : services_) {
    if (entry.first == name) return entry.second.get();
  }
  QVLOG(kLogError, kLogModuleProduct, "Failed to get service with name - %s", qPrintable(name));
  return nullptr;
}

void ServiceRegistry::sendMsgToAllServices(const Message &message) const {
  for (const auto &entry : services_) entry.second->sendMsg(message);
}

} // namespace kova::app
