// Shared pieces of the network-detection tests: a fixed application state, a recorder of the
// service's delegate signals, and waiting on the Qt loop with a bound.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>

#include "control/netdetect/app_state_reader.h"
#include "control/netdetect/connection_manager.h"
#include "support/wait_for.h"

namespace kova::test {

class FixedAppState : public kova::control::AppStateReader {
public:
  std::atomic<kova::VpnState> status{kova::VpnState::Disconnected};
  std::atomic<bool> disconnectedByUser{false};
  QString assigned;
  QString gateway;
  kova::VpnState vpnStatus() const override { return status.load(); }
  bool isVPNDisconnectedByUser() const override { return disconnectedByUser.load(); }
  QString vpnAssignedIPAddress() const override { return assigned; }
  QString currentGatewayAddress() const override { return gateway; }
};

// Every delegate call as one line: "willStartReachability", "finishReachability",
// "stopped", "willStartTrust", "finishTrust:<type>", "change:<type>", "captive:<address>".
class DelegateRecorder {
public:
  explicit DelegateRecorder(kova::control::ConnectionManager &service) {
    using CM = kova::control::ConnectionManager;
    QObject::connect(&service, &CM::willStartNetworkReachabilityTestForController, [this](auto &, auto &) { add("willStartReachability"); });
    QObject::connect(&service, &CM::didFinishNetworkReachabilityTestForController, [this](auto &, auto &, auto &) { add("finishReachability"); });
    QObject::connect(&service, &CM::didStopNetworkReachabilityForController, [this](auto &, auto &) { add("stopped"); });
    QObject::connect(&service, &CM::willStartTrustDetectionForController, [this](auto &, auto &) { add("willStartTrust"); });
    QObject::connect(&service, &CM::didFinishTrustDetectionForController,
                     [this](auto &, auto &, const kova::app::ReachabilityDetails &r) { add(QString("finishTrust:%1").arg(r.networkType)); });
    QObject::connect(&service, &CM::didChangeReachability,
                     [this](auto &, const kova::app::ReachabilityDetails &r) { add(QString("change:%1").arg(r.networkType)); });
    QObject::connect(&service, &CM::detectedCaptivePortal, [this](auto &, const QString &a) { add("captive:" + a); });
  }
  QStringList lines() const { return lines_; }
  bool has(const QString &line) const { return lines_.contains(line); }
  QStringList changes() const { return lines_.filter(QStringLiteral("change:")); }
  void clear() { lines_.clear(); }

private:
  void add(const QString &line) { lines_.append(line); }
  QStringList lines_;
};


// Lets queued signals arrive for a while (to see that nothing more comes).
inline void settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace kova::test
