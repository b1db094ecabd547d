// ConnectionManager: the network-detection service ("ConnectionManager" on the service bus).
// While no tunnel is up it decides, for one gateway, whether the machine is on a trusted network
// (the gateway's internal address answers the HTTPS probe with its own encrypted address, over a
// certificate that validates), an untrusted one, an unknown one, or behind a captive portal.
//
// How to use it (the application manager and the VPN service):
//  - feed it the bus messages through handleMessage() ("NTStartDetection" with
//    "ControllerParameter", "NTStopDetection", "ConfigDidClear", "NTStartCaptivePortalDetection",
//    "WorkspaceWake", "VPNConnectionChange" with "VPNConnectStatus"), or call the typed slots;
//  - connect to the signals: they are the delegate calls, each emitted on the thread that owns
//    this object (queued there from the workers, in order), first argument "ConnectionManager";
//  - read reachabilityDetails() and isNetworksDetectionInProgress() from any thread.
// A detection that starts on a network already found captive stays in progress until its own
// captive-portal check has answered: only then is its verdict published (the portal still there:
// captive again; gone: the trust verdict), so no "untrusted" goes out, and no automatic login
// starts, while the portal may still be there. A check that is cancelled leaves the network
// captive. A portal found during a detection is not replaced by that detection's later verdict.
// Collaborators are borrowed and must outlive the service: the application state (VPN status),
// the HTTPS session (the trust probe runs under the key "internalNetworkRechabilityTask") and the
// event loop that carries the rtnetlink watch. Work runs on the service's own worker threads;
// the destructor stops detection and waits for them (each wait is bounded by its time-outs).
#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "control/netdetect/app_state_reader.h"
#include "control/netdetect/captive_portal_probe.h"
#include "control/netdetect/netdetect_settings.h"
#include "control/netdetect/reachability_details.h"
#include "platform/core/event_loop.h"
#include "profile/gateway/url_session_manager.h"

namespace kova::control {

class ReachabilityWatch;

inline constexpr char kConnectionManagerServiceName[] = "ConnectionManager";
inline constexpr char kInternalNetworkReachabilityTask[] = "internalNetworkRechabilityTask";
inline constexpr char kCaptivePortalDetectionTask[] = "captivePortalDetectionTask";

class ConnectionManager : public QObject {
  Q_OBJECT

public:
  ConnectionManager(const AppStateReader &state, kova::profile::URLSessionManager &session,
                    platform::EventLoop &loop, NetDetectSettings settings = NetDetectSettings(),
                    QObject *parent = nullptr);
  ~ConnectionManager() override;

  // A bus message by type; unknown types are ignored.
  void handleMessage(const QString &type, const QVariantMap &items);

  bool shouldCheckNetworkTrust() const;
  bool isNetworksDetectionInProgress() const;
  ReachabilityDetails reachabilityDetails() const;
  // "Internal IP %@ External IP %@ Current state %@"
  QString description() const;

  // The reply test of the captive-portal probe: true when the body lacks the match text.
  bool isCaptivePortal(bool hasResponse, const QByteArray *body) const;

public slots:
  void startDetection(const kova::profile::Controller &controller);  // "NTStartDetection"
  void stopReachabilityTest();                                       // "NTStopDetection", "ConfigDidClear"
  void startReachabilityTest();
  void requestCaptivePortalDetection();                              // "NTStartCaptivePortalDetection"
  void handleWorkspaceWakeup();                                      // "WorkspaceWake"
  void handleVpnConnectionChange(VpnState status);                       // "VPNConnectionChange"

signals:
  void willStartNetworkReachabilityTestForController(const QString &service, const kova::profile::Controller &controller);
  void didFinishNetworkReachabilityTestForController(const QString &service, const kova::profile::Controller &controller,
                                                     const kova::app::ReachabilityDetails &result);
  void didStopNetworkReachabilityForController(const QString &service, const kova::profile::Controller &controller);
  void willStartTrustDetectionForController(const QString &service, const kova::profile::Controller &controller);
  void didFinishTrustDetectionForController(const QString &service, const kova::profile::Controller &controller,
                                            const kova::app::ReachabilityDetails &result);
  void didChangeReachability(const QString &service, const kova::app::ReachabilityDetails &result);
  void detectedCaptivePortal(const QString &service, const QString &address);

private:
  struct ScanRun;

  void testInitialConnectionStatus(uint64_t generation);
  void externalIPReachabilityCallback(uint32_t flags);
  void performInternalIPReachability();
  void testNetworkTypeUsingHTTPSConnectionInBackground(uint64_t run);
  void performHTTPSNetworkTypeDetection(uint64_t run);
  std::optional<int32_t> verifyNetowrkType(const kova::profile::GatewayResponse &response);
  void setNetworkTypeAndBroadCastMessage(int32_t type);
  // A trust detection's end: its verdict (none: the type stays) and the trust-finished call, held
  // while the detection waits for its captive-portal check.
  void finishTrustDetection(uint64_t run, std::optional<int32_t> verdict, const kova::profile::Controller &gateway);
  void publishTrustVerdict(std::optional<int32_t> verdict, const kova::profile::Controller &gateway);
  void startCaptivePortalDetection(uint64_t run);
  void handleCaptivePortal();
  void cancelScanning();
  void unscheduleReachability();
  kova::profile::Controller controller() const;
  void runOnWorker(std::function<void()> work);
  void emitQueued(std::function<void()> emitter);

  const AppStateReader &state_;
  kova::profile::URLSessionManager &session_;
  platform::EventLoop &loop_;
  NetDetectSettings settings_;
  CaptivePortalProbe captiveProbe_;

  mutable std::mutex mutex_;  // guards details_, watch_, scan_, generation_, trust_
  ReachabilityDetails details_;
  std::shared_ptr<ReachabilityWatch> watch_;  // shared with the initial test while it reads the flags
  std::shared_ptr<ScanRun> scan_;
  uint64_t generation_ = 0;
  // The trust detections, numbered; the last one's captive-portal check and held verdict.
  struct TrustRun {
    uint64_t id = 0;
    bool checkPending = false;    // its captive-portal check has not answered yet
    bool onCaptive = false;       // it started on a network found captive: its verdict waits
    bool captiveStands = false;   // a portal was found (or not ruled out) while it ran: its verdict is dropped
    // The verdict (none: the type stays) and its trust-finished call, waiting for the check.
    struct Held {
      std::optional<int32_t> verdict;
      kova::profile::Controller gateway;
    };
    std::optional<Held> held;
  } trust_;
  std::atomic<bool> closing_{false};
  QThreadPool pool_;

  // Port phases of all instances exclude each other; a second one gives up at once.
  static std::mutex trustDetectionLock;
};

} // namespace kova::control
