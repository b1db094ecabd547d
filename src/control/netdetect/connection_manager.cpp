/*
 * Works out whether the machine is on a trusted, untrusted, captive or unknown network. A start
 * installs a watch on the gateway's external address and reads its flags; a reachable gateway
 * leads to port probes of both addresses with a captive-portal check beside them, and two open
 * ports lead to an HTTPS request whose reply headers decide trust. finishTrustDetection holds or
 * drops a detection's verdict while a portal may still stand. mutex_ guards the shared state and
 * is released before network waits; signals are posted to this object's thread.
 */
#include "control/netdetect/connection_manager.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QMetaObject>
#include <QSettings>
#include <QStringDecoder>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "control/netdetect/port_scanner.h"
#include "control/netdetect/reachability_watch.h"
#include "platform/core/pool_task.h"
#include "profile/model/string_ciphers.h"
#include "support/config/app_configuration_info.h"
#include "support/log/logger.h"

namespace kova::control {

using kova::profile::Controller;
using kova::profile::GatewayReply;
using kova::profile::GatewayRequest;
using kova::profile::GatewayResponse;

namespace {
constexpr int32_t kModule = kLogModuleProduct;
constexpr uint64_t kGatewayPort = 443;
} // namespace

// Static, so it spans all instances: one round of port probes at a time in the process. It is
// taken with try_to_lock, so a second request is dropped and does not wait.
std::mutex ConnectionManager::trustDetectionLock;

// One round of port probes: cancelling it wakes the probes through the eventfd.
struct ConnectionManager::ScanRun {
  // If eventfd fails, wake is -1 and the round still works: a cancel then sets only the flag, and
  // the probes run until their time-out.
  ScanRun() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ScanRun() {
    if (wake >= 0) ::close(wake);
  }
  void cancel() {
    // Set before the write, so by the time the woken probes return, the round already reads as
    // cancelled.
    cancelled = true;
    const uint64_t one = 1;
    if (wake >= 0 && ::write(wake, &one, sizeof one) < 0) { /* the probes end on their time-out */ }
  }
  int wake;
  std::atomic<bool> cancelled{false};
};

QString GetNetworkTypeString(int32_t type) {
  const QString text = kova::app::networkTypeText(type);
  if (!text.isEmpty()) return text;
  QVLOG(kLogError, kModule, "Failed to get string type. Invalid network type - %d", type);
  return QStringLiteral("Unknown Network Type");
}

ConnectionManager::ConnectionManager(const AppStateReader &state, kova::profile::URLSessionManager &session,
                                     platform::EventLoop &loop, NetDetectSettings settings, QObject *parent)
    : QObject(parent), state_(state), session_(session), loop_(loop), settings_(std::move(settings)) {
  qRegisterMetaType<kova::app::ReachabilityDetails>();
  qRegisterMetaType<kova::profile::Controller>();
  // Both addresses count as reachable until a check says otherwise.
  details_.externalNetworkReachable = true;
  details_.internalNetworkReachable = true;
  pool_.setMaxThreadCount(8);
}

ConnectionManager::~ConnectionManager() {
  // closing_ comes first so that running work starts nothing new and emitQueued posts nothing
  // more. The cancels then cut short what is in progress; without them the wait below could last
  // until the network time-outs. The wait must come last, because the workers use this object's
  // members.
  closing_ = true;
  stopReachabilityTest();
  session_.cancelDataTask(QLatin1String(kInternalNetworkReachabilityTask));
  pool_.waitForDone();
}

// ---- helpers ------------------------------------------------------------------

void ConnectionManager::runOnWorker(std::function<void()> work) {
  pool_.start(kova::platform::releasingOpenSslThreadState(std::move(work)));
}

// The emitters carry copies taken when they were posted, so a receiver sees the state of that
// moment even if the details have changed since. An event still queued when this object goes is
// dropped with it.
void ConnectionManager::emitQueued(std::function<void()> emitter) {
  if (closing_) return;
  QMetaObject::invokeMethod(this, std::move(emitter), Qt::QueuedConnection);
}

Controller ConnectionManager::controller() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return details_.controller.value_or(Controller());
}

ReachabilityDetails ConnectionManager::reachabilityDetails() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return details_;
}

// Detection runs only for the raw states 0 and 1. The unsigned cast makes a negative value very
// large, so it fails the test as well.
bool ConnectionManager::shouldCheckNetworkTrust() const {
  return static_cast<unsigned>(state_.vpnStatus()) < 2u;
}

bool ConnectionManager::isNetworksDetectionInProgress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return details_.networkType == NetworkTypeDetectionInProgress;
}

QString ConnectionManager::description() const {
  const ReachabilityDetails d = reachabilityDetails();
  return QStringLiteral("Internal IP %1 External IP %2 Current state %3")
      .arg(d.controller ? d.controller->internal_ip : QString(), d.controller ? d.controller->external_ip() : QString(),
           GetNetworkTypeString(d.networkType));
}

// ---- messages -------------------------------------------------------------------

void ConnectionManager::handleMessage(const QString &type, const QVariantMap &items) {
  if (type == QLatin1String("ConfigDidClear") || type == QLatin1String("NTStopDetection")) {
    stopReachabilityTest();
  } else if (type == QLatin1String("NTStartDetection")) {
    // The gateway may come as a Controller or as a map of its fields. The exact type is compared
    // too, since canConvert alone would also accept types that merely convert.
    const QVariant item = items.value(QStringLiteral("ControllerParameter"));
    Controller gateway;
    if (item.canConvert<Controller>() && item.userType() == qMetaTypeId<Controller>()) {
      gateway = item.value<Controller>();
    } else if (item.userType() == QMetaType::QVariantMap) {
      gateway = Controller(item.toMap());
    }
    // Without an external address there is nothing to watch. The message is dropped before the
    // stored controller is touched, so a detection already going on continues.
    if (gateway.external_ip().isEmpty()) {
      QVLOG(kLogError, kModule, "Invalid controller");
      return;
    }
    startDetection(gateway);
  } else if (type == QLatin1String("NTStartCaptivePortalDetection")) {
    requestCaptivePortalDetection();
  } else if (type == QLatin1String("WorkspaceWake")) {
    handleWorkspaceWakeup();
  } else if (type == QLatin1String("VPNConnectionChange")) {
    bool ok = false;
    const auto status = vpnStateFromRaw(items.value(QStringLiteral("VPNConnectStatus")).toLongLong(&ok));
    // A missing, non-numeric or unknown status is ignored, so it neither stops nor starts a
    // detection.
    if (ok && status) handleVpnConnectionChange(*status);
  }
}

void ConnectionManager::startDetection(const Controller &gateway) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    details_.controller = gateway;
  }
  // While the VPN is up no verdict can be reached, so the type becomes Unknown. That is also what
  // makes handleVpnConnectionChange start the test once the VPN has gone down.
  if (!shouldCheckNetworkTrust()) setNetworkTypeAndBroadCastMessage(NetworkTypeUnknown);
  startReachabilityTest();
}

void ConnectionManager::requestCaptivePortalDetection() {
  // Run number 0 marks a check that belongs to no trust detection, so it settles no waiting
  // verdict.
  runOnWorker([this] { startCaptivePortalDetection(0); });
}

void ConnectionManager::handleWorkspaceWakeup() {
  QVLOG(kLogDebug, kModule, "Received workspace wakeup message. Starting reachability test");
  startReachabilityTest();
}

void ConnectionManager::handleVpnConnectionChange(VpnState status) {
  // Only the probes and the HTTPS request end here. The watch stays installed, and its callback
  // ignores changes until the VPN state permits detection again.
  if (status == VpnState::Connected) {
    QVLOG(kLogDebug, kModule, "VPN connected, stopping network detection operation if running");
    cancelScanning();
    session_.cancelDataTask(QLatin1String(kInternalNetworkReachabilityTask));
  } else if (status == VpnState::Disconnected) {
    bool unknown = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      unknown = details_.networkType == NetworkTypeUnknown;
    }
    // Only Unknown calls for a new test; other types stay as they are, and the watch still reports
    // later changes.
    if (unknown) startReachabilityTest();
  }
}

// ---- detection ------------------------------------------------------------------

void ConnectionManager::unscheduleReachability() {
  std::shared_ptr<ReachabilityWatch> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moved out under the lock, so of two callers at once only one gets the watch to stop.
    old = std::move(watch_);
  }
  if (old) old->stop();  // outside the lock: a running callback may be waiting for it
}

void ConnectionManager::startReachabilityTest() {
  QVLOG(kLogDebug, kModule, "Installing reachability callback");
  // The old watch goes before the controller is read, because a watch is tied to one address and
  // the gateway may have changed.
  unscheduleReachability();
  const Controller gateway = controller();
  auto watch = std::make_shared<ReachabilityWatch>(loop_, gateway.external_ip().toStdString(),
                                                   [this](uint32_t flags) { externalIPReachabilityCallback(flags); });
  // A failed watch is only logged. It is stored all the same, and the initial check below still
  // asks it for the current flags.
  if (watch->start() != 0) {
    QVLOG(kLogError, kModule, "Failed to watch the network for changes. Server Address - %s",
          qPrintable(gateway.external_ip()));
  }
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watch_ = std::move(watch);
    // cancelScanning raises the number. If the test is queued with 4 and a stop makes it 5 before
    // a worker gets to it, testInitialConnectionStatus sees the difference and returns.
    generation = generation_;
  }
  runOnWorker([this, generation] { testInitialConnectionStatus(generation); });
}

void ConnectionManager::testInitialConnectionStatus(uint64_t generation) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;  // cancelled before it ran
  }
  if (!shouldCheckNetworkTrust()) {
    QVLOG(kLogError, kModule, "Not performing network detection. VPN already connected");
    return;
  }
  const Controller gateway = controller();
  emitQueued([this, gateway] {
    emit willStartNetworkReachabilityTestForController(QLatin1String(kConnectionManagerServiceName), gateway);
  });
  std::shared_ptr<ReachabilityWatch> watch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copied pointer keeps the watch alive during the lookup, even if another thread
    // unschedules it meanwhile.
    watch = watch_;
  }
  // The lookup may take a while: it runs without the lock. The watch notes the flags read, so
  // it calls back only when they change.
  const uint32_t flags = watch ? watch->currentFlags() : 0;
  runOnWorker([this, flags] { externalIPReachabilityCallback(flags); });
  // The callback was queued and is not awaited, so this result is the state as it stands now. The
  // type that the check leads to is announced later through didChangeReachability.
  const ReachabilityDetails result = reachabilityDetails();
  emitQueued([this, gateway, result] {
    emit didFinishNetworkReachabilityTestForController(QLatin1String(kConnectionManagerServiceName), gateway, result);
  });
}

// Called by the watch on a change and by a worker for the first reading. It hands the probes to a
// worker and does not wait for them, so the watch's caller is not held up.
void ConnectionManager::externalIPReachabilityCallback(uint32_t flags) {
  if (closing_) return;
  if (!shouldCheckNetworkTrust()) {
    QVLOG(kLogError, kModule, "Ignoring external reachability network event as VPN connection is going on");
    return;
  }
  const QString server = controller().external_ip();
  if (isReachableWithFlags(flags)) {
    QVLOG(kLogDebug, kModule, "External gateway rechable(flags - %d). Server Address - %s", static_cast<int>(flags),
          qPrintable(server));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      details_.externalNetworkReachable = true;
    }
    // Asked again because the VPN may have begun to connect since the check at the top.
    if (shouldCheckNetworkTrust()) {
      runOnWorker([this] { performInternalIPReachability(); });
    } else {
      QVLOG(kLogError, kModule, "Not performing internal ip reachability. Either VPN is connected or in conneting state");
    }
  } else {
    QVLOG(kLogDebug, kModule, "External Gateway Not Reachable(flags - %d). Server Address - %s", static_cast<int>(flags),
          qPrintable(server));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      details_.externalNetworkReachable = false;
    }
    // An unreachable gateway permits no statement about trust, so the type is Unknown and not
    // Untrusted.
    setNetworkTypeAndBroadCastMessage(NetworkTypeUnknown);
  }
}

void ConnectionManager::performInternalIPReachability() {
  QVLOG(kLogDebug, kModule, "Checking internal ip reachability");
  if (!shouldCheckNetworkTrust() || closing_) return;
  std::unique_lock<std::mutex> trust(trustDetectionLock, std::try_to_lock);
  if (!trust.owns_lock()) {
    QVLOG(kLogError, kModule, "Already performing trust detection. Ignoring this request.");
    return;
  }
  Controller gateway;
  auto run = std::make_shared<ScanRun>();
  uint64_t id = 0;
  {
    // Reading the old type, marking the detection and installing the new run form one step. A
    // portal found on another thread is therefore either seen here as onCaptive or recorded in the
    // new run; it cannot fall between the two.
    std::lock_guard<std::mutex> lock(mutex_);
    // Captive, or still in a detection that started captive and has published nothing since.
    const bool onCaptive = details_.networkType == NetworkTypeCaptivePortal ||
                           (details_.networkType == NetworkTypeDetectionInProgress && trust_.onCaptive);
    details_.networkType = NetworkTypeDetectionInProgress;  // no broadcast
    gateway = details_.controller.value_or(Controller());
    scan_ = run;
    // Taken from the old run before the reset below wipes it, so that numbers keep rising and a
    // late answer can be matched to its own detection.
    id = trust_.id + 1;
    trust_ = TrustRun();
    trust_.id = id;
    // Set before the check is queued, so its answer cannot come first and leave the flag set for
    // good.
    trust_.checkPending = true;
    trust_.onCaptive = onCaptive;
  }
  emitQueued([this, gateway] {
    emit willStartTrustDetectionForController(QLatin1String(kConnectionManagerServiceName), gateway);
  });
  runOnWorker([this, id] { startCaptivePortalDetection(id); });

  bool externalOpen = false;
  bool internalOpen = false;
  if (settings_.disablePortChecking()) {
    QVLOG(kLogDebug, kModule, "Port scanning is disabled. Performing https connection for trust detection");
    // With the probes switched off both ports count as open, which leaves the decision to the
    // HTTPS request.
    externalOpen = internalOpen = true;
  } else {
    QVLOG(kLogDebug, kModule, "Performing port scanningfor both internal and external addresses");
    const auto start = std::chrono::steady_clock::now();
    // The two probes run side by side, so a round takes as long as the slower one: 2 s and 5 s
    // make 5 s, not 7. Each thread writes its own flag, which is read only after both joins, so
    // the flags need no lock and the captured locals outlive the threads.
    std::thread external([&] {
      PortScanner scanner(kGatewayPort, gateway.external_ip(), settings_, run->wake);
      externalOpen = scanner.isPortOpen();
      if (scanner.lastErrorCode() != 0) {
        QVLOG(kLogDebug, kModule, "Error while performing external address port scanning. Error - %d", scanner.lastErrorCode());
        // A probe that failed with an error has not shown the port to be closed. It counts as
        // open, so the stricter HTTPS check decides.
        externalOpen = true;
      }
    });
    std::thread internal([&] {
      PortScanner scanner(kGatewayPort, gateway.internal_ip, settings_, run->wake);
      internalOpen = scanner.isPortOpen();
      if (scanner.lastErrorCode() != 0) {
        QVLOG(kLogDebug, kModule, "Error while performing internal address port scanning. Error - %d", scanner.lastErrorCode());
        internalOpen = true;
      }
    });
    external.join();
    internal.join();
    QVLOG(kLogDebug, kModule, "Total time required for both port scanning - %f",
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (run->cancelled.load()) {
      QVLOG(kLogError, kModule, "Port scanning operations are cancelled. Setting unknown network");
      bool captive = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (scan_ == run) scan_.reset();
        // A captive portal cancelled us, or we started behind one and never learnt otherwise:
        // the portal's verdict stands.
        captive = details_.networkType == NetworkTypeCaptivePortal || (trust_.id == id && trust_.onCaptive);
        if (captive) {
          // No broadcast here: the step to DetectionInProgress was not announced either, and a
          // newly found portal is announced by handleCaptivePortal.
          details_.networkType = NetworkTypeCaptivePortal;
          if (trust_.id == id) trust_.captiveStands = true;
        }
      }
      if (!captive) setNetworkTypeAndBroadCastMessage(NetworkTypeUnknown);
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (scan_ == run) scan_.reset();
    details_.internalNetworkReachable = internalOpen;
    details_.externalNetworkReachable = externalOpen;
  }
  QVLOG(kLogDebug, kModule, "Port scanning result - externalPort = %d internalPort = %d", externalOpen ? 1 : 0,
        internalOpen ? 1 : 0);
  // Open ports alone do not prove trust, since another host may answer at the same internal
  // address; hence the request when both are open. Both closed gives Unknown, and just one open
  // gives Untrusted.
  bool https = false;
  if (externalOpen && internalOpen) {
    QVLOG(kLogDebug, kModule, "Both ports are open. Performing https resource checking");
    https = true;
  } else if (!externalOpen && !internalOpen) {
    QVLOG(kLogDebug, kModule, "Both ports are closed. Going for captive portal detection");
    finishTrustDetection(id, NetworkTypeUnknown, gateway);
  } else if (externalOpen) {
    QVLOG(kLogDebug, kModule, "Internal port is not open. Detected untrusted network. Also going for captive portal check");
    finishTrustDetection(id, NetworkTypeUntrusted, gateway);
  } else {
    QVLOG(kLogError, kModule, "This should never happen. Internal port is open but external port is closed");
    finishTrustDetection(id, NetworkTypeUntrusted, gateway);
  }
  // Released before the HTTPS step, so a new detection may begin while that request runs. The run
  // number then tells the late verdict from the newer one.
  trust.unlock();
  if (https) testNetworkTypeUsingHTTPSConnectionInBackground(id);
}

// An empty verdict means that the type stays as it is. Take a captive network where run 7 finds
// only the external port open: Untrusted is held while the portal check is pending. If the check
// finds no portal, Untrusted goes out; if it finds one or is cancelled, the captive type stays and
// only the end of the detection is announced.
void ConnectionManager::finishTrustDetection(uint64_t run, std::optional<int32_t> verdict, const Controller &gateway) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (trust_.id == run) {
      if (trust_.captiveStands) {
        verdict.reset();
      } else if (trust_.onCaptive && trust_.checkPending) {
        QVLOG(kLogDebug, kModule, "Network was captive. Waiting for the captive portal check before the new network type");
        // Stored under the lock that also guards checkPending. The check therefore either finds
        // this verdict and publishes it, or has already cleared the flag and the verdict goes out
        // from here.
        trust_.held = TrustRun::Held{verdict, gateway};
        return;
      }
    } else if (trust_.onCaptive && (trust_.checkPending || trust_.captiveStands)) {
      verdict.reset();  // an older detection's late verdict: the one behind the portal decides
    }
  }
  publishTrustVerdict(verdict, gateway);
}

void ConnectionManager::publishTrustVerdict(std::optional<int32_t> verdict, const Controller &gateway) {
  // The type is set before the details are copied, so the finish signal carries it. Without a
  // verdict the signal still goes out, with the type as it stands.
  if (verdict) setNetworkTypeAndBroadCastMessage(*verdict);
  const ReachabilityDetails result = reachabilityDetails();
  emitQueued([this, gateway, result] {
    emit didFinishTrustDetectionForController(QLatin1String(kConnectionManagerServiceName), gateway, result);
  });
}

void ConnectionManager::testNetworkTypeUsingHTTPSConnectionInBackground(uint64_t run) {
  // The VPN may have come up during the probes. Unknown then lets a later disconnect start the
  // test again.
  if (!shouldCheckNetworkTrust()) {
    setNetworkTypeAndBroadCastMessage(NetworkTypeUnknown);
    QVLOG(kLogDebug, kModule, "No need to check network type.");
    return;
  }
  QVLOG(kLogDebug, kModule, "Goining for network check.");
  runOnWorker([this, run] { performHTTPSNetworkTypeDetection(run); });
}

void ConnectionManager::performHTTPSNetworkTypeDetection(uint64_t run) {
  const Controller gateway = controller();
  const QString key = QLatin1String(kInternalNetworkReachabilityTask);
  std::optional<int32_t> verdict;
  // Catches an empty address and a single character; no request is made for these.
  if (gateway.internal_ip.size() < 2) {
    QVLOG(1, kModule, "Internal IP Address Not Set.");
    verdict = NetworkTypeUnknown;
  } else {
    const QString url = QStringLiteral("https://%1/kova/login?tc&ak=1").arg(gateway.internal_ip);
    QVLOG(kLogDebug, kModule, "Performing HTTPS network detection operation - %s", qPrintable(url));
    const auto running = session_.identifyTask(key);
    // The request already running will answer for this address, under the run number it was
    // started with, so this call ends without a verdict.
    if (running && running->url == url) {
      QVLOG(kLogDebug, kModule, "Operation is in progress for same url. Ignoring this request.");
      return;
    }
    QVLOG(kLogDebug, kModule, "New request for HTTPS internal reachability. Stopping any previous requests");
    session_.cancelDataTask(key);
    GatewayRequest request;
    request.url = url;
    // The verdict uses only the reply's headers, so no body is asked for.
    request.method = "HEAD";
    request.headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/x-www-form-urlencoded")));
    request.handleCookies = false;
    // The verdict "trusted" rests on this reply: the internal address must prove itself.
    request.validateServerCertificate = true;
    request.recordUntrustedCertificate = false;  // nobody is asked about this certificate
    request.direct = true;                       // is the gateway's inside address reachable from here
    // Rounds to whole seconds and keeps at least one: 2.5 becomes 3, while 0.3 becomes 0 and is
    // raised to 1.
    request.timeoutSeconds = std::max(1, static_cast<int>(settings_.internalHTTPCheckTimeout() + 0.5));
    const GatewayReply reply = session_.fetchResponse(request, key);
    if (!reply.error) {
      // A reply without headers gives no verdict and leaves the type unchanged.
      if (reply.response) verdict = verifyNetowrkType(*reply.response);
    } else if (reply.trustCancelled || reply.error->code == kova::profile::kURLErrorServerCertificateUntrusted) {
      QVLOG(kLogError, kModule, "Server certificate of the internal address could not be validated. Network type unknown");
      // Something answered at the internal address but could not prove what it is. That shows
      // neither a trusted nor an untrusted network, hence Unknown.
      verdict = NetworkTypeUnknown;
    } else if (reply.error->code == kova::profile::kURLErrorCancelled) {
      // The verdict stays empty: whoever cancelled the request, such as a found portal or a
      // connected VPN, determines what happens to the type.
      QVLOG(kLogError, kModule, "HTTPS resource check operation is cancelled. No action taken");
    } else {
      QVLOG(kLogDebug, kModule, "Untrusted network detected.");
      // Other failures, such as a time-out or a refused connection, mean that the internal address
      // does not serve this machine from here.
      verdict = NetworkTypeUntrusted;
    }
  }
  finishTrustDetection(run, verdict, gateway);
}

// The status code has no part in the verdict: a 404 with the right header is Trusted, a 200
// without it Untrusted.
std::optional<int32_t> ConnectionManager::verifyNetowrkType(const GatewayResponse &response) {
  QVLOG(kLogDebug, kModule, "Network status code %ld", response.statusCode > 0 ? response.statusCode : 200L);
  if (response.headers.isEmpty()) return std::nullopt;
  const QString internal = controller().internal_ip;
  const QByteArray xKova = response.header("X-KOVA").trimmed();
  const QByteArray xKovaAk = response.header("X-KOVA-AK").trimmed();
  std::optional<QString> address;
  bool found = false;
  // X-KOVA goes first; when both headers are present, X-KOVA-AK is not read, even if the first
  // does not decrypt.
  if (!xKova.isEmpty()) {
    address = kova::profile::decryptUsing3DES(QString::fromLatin1(xKova));
    QVLOG(kLogDebug, kModule, "%s header found with ip %s", "X-KOVA", qPrintable(address.value_or(QString())));
    found = true;
  } else if (!xKovaAk.isEmpty()) {
    address = kova::profile::decryptUsingAES(QString::fromLatin1(xKovaAk));
    QVLOG(kLogDebug, kModule, "%s header found with ip %s", "X-KOVA-AK", qPrintable(address.value_or(QString())));
    found = true;
  }
  // The decrypted text must equal the configured internal address character for character. A
  // failed decryption leaves address empty and ends as Untrusted.
  if (found && address && *address == internal) {
    QVLOG(kLogDebug, kModule, "Trusted network detected.");
    return NetworkTypeTrusted;
  }
  QVLOG(kLogDebug, kModule, "Un-Trusted network detected.");
  return NetworkTypeUntrusted;
}

void ConnectionManager::setNetworkTypeAndBroadCastMessage(int32_t type) {
  QVLOG(kLogDebug, kModule, "New network type - %s", qPrintable(GetNetworkTypeString(type)));
  ReachabilityDetails result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    details_.networkType = type;
    // Copied under the same lock as the change, so the signal's type and reachability flags belong
    // together.
    result = details_;
  }
  // With the VPN connecting or up, a late Trusted or Untrusted is stored but not announced.
  // Unknown and captive go out in any state.
  if (shouldCheckNetworkTrust() || type == NetworkTypeUnknown || type == NetworkTypeCaptivePortal) {
    emitQueued([this, result] { emit didChangeReachability(QLatin1String(kConnectionManagerServiceName), result); });
  }
}

void ConnectionManager::cancelScanning() {
  std::shared_ptr<ScanRun> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also stops an initial test that is queued but has not begun, which has no scan to cancel
    // yet.
    ++generation_;
    run = scan_;
  }
  // The local pointer keeps the run and its eventfd open during the write, even if the round ends
  // meanwhile. Otherwise the write could hit a closed descriptor or one reused for something else.
  if (run) run->cancel();
}

void ConnectionManager::stopReachabilityTest() {
  QVLOG(kLogDebug, kModule, "Stopping reachability test. Stopping all network operations");
  // The watch goes first, so a network change cannot start new probes behind the cancels that
  // follow.
  unscheduleReachability();
  captiveProbe_.cancelAll();
  cancelScanning();
  const Controller gateway = controller();
  emitQueued([this, gateway] {
    emit didStopNetworkReachabilityForController(QLatin1String(kConnectionManagerServiceName), gateway);
  });
}

// ---- captive portal ----------------------------------------------------------------

bool ConnectionManager::isCaptivePortal(bool hasResponse, const QByteArray *body) const {
  // No answer at all is not a portal: a portal shows itself by answering with a page of its own.
  if (!hasResponse || body == nullptr) {
    QVLOG(kLogError, kModule, "NULL response or data. Can't check captive portal");
    return false;
  }
  const QString match = settings_.captivePortalMatchString();
  QVLOG(kLogDebug, kModule, "Captive portal match string - %s", qPrintable(match));
  // An undecodable body reads as the empty range {0, 0}: found, so no portal.
  long long location = 0;
  long long length = 0;
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(*body);
  if (!decoder.hasError()) {
    const qsizetype at = text.indexOf(match, 0, Qt::CaseSensitive);
    // INT64_MAX stands for "not found". A match of 7 characters at position 12 gives {12, 7} and
    // no portal; a page without the text gives {INT64_MAX, 0} and counts as a portal.
    location = at < 0 ? static_cast<long long>(INT64_MAX) : at;
    length = at < 0 ? 0 : match.size();
  }
  QVLOG(kLogError, kModule, "Captive portal check result - {%lld, %lld}", location, length);
  return location == static_cast<long long>(INT64_MAX);
}

// run: the trust detection that started the check (0: asked for by message).
void ConnectionManager::startCaptivePortalDetection(uint64_t run) {
  if (closing_) return;
  const QString address = AppConfigurationInfo::GetCaptivePortalAddress();
  const QString agent = QSettings(settings_.path(), QSettings::IniFormat)
                            .value(QStringLiteral("CaptivePortalUserAgent")).toString();
  QVLOG(kLogDebug, kModule, "Captive portal detection - %s", qPrintable(address));
  const CaptiveProbeReply reply = captiveProbe_.fetch(address, agent);
  if (reply.cancelled) {
    QVLOG(kLogDebug, kModule, "Captive portal detection cancelled");
    // Nothing learnt: a detection that started behind the portal leaves the network captive.
    std::optional<TrustRun::Held> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the check of the newest detection may settle trust_. Run 0 and checks of older
      // detections leave it alone.
      if (run != 0 && trust_.id == run) {
        trust_.checkPending = false;
        if (trust_.onCaptive) {
          trust_.captiveStands = true;
          // Only the unannounced in-progress mark is turned back; a type published in the meantime
          // stays.
          if (details_.networkType == NetworkTypeDetectionInProgress) details_.networkType = NetworkTypeCaptivePortal;
          held = std::exchange(trust_.held, std::nullopt);
        }
      }
    }
    // Called after the lock is released, because publishing takes mutex_ again and a std::mutex
    // must not be locked twice by one thread.
    if (held) publishTrustVerdict(std::nullopt, held->gateway);
    return;
  }
  if (!reply.hasResponse) QVLOG(kLogDebug, kModule, "Captive portal probe failed - %s", qPrintable(reply.error));
  // A portal counts whichever run found it, so even a check asked for by message ends the running
  // detection.
  if (isCaptivePortal(reply.hasResponse, reply.hasResponse ? &reply.body : nullptr)) {
    handleCaptivePortal();
    return;
  }
  // No portal: a verdict that waited for this answer goes out now.
  std::optional<TrustRun::Held> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (run != 0 && trust_.id == run) {
      trust_.checkPending = false;
      // Taken and cleared in one step, so a held verdict is published once at most.
      held = std::exchange(trust_.held, std::nullopt);
    }
  }
  if (held) {
    QVLOG(kLogDebug, kModule, "No captive portal any more");
    publishTrustVerdict(held->verdict, held->gateway);
  }
}

void ConnectionManager::handleCaptivePortal() {
  QVLOG(kLogDebug, kModule, "Broadcasting captive portal network detection and stopping rechability tests");
  session_.cancelDataTask(QLatin1String(kInternalNetworkReachabilityTask));
  std::optional<TrustRun::Held> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    details_.networkType = NetworkTypeCaptivePortal;  // set before the probes see their cancellation
    // The running detection's verdict, now or later, does not replace the portal's.
    trust_.captiveStands = true;
    trust_.checkPending = false;
    held = std::exchange(trust_.held, std::nullopt);
  }
  // Follows the change of type: the cancelled round reads networkType and trust_ to decide between
  // captive and Unknown, and in the other order it could announce Unknown.
  cancelScanning();
  // The assignment above was silent; this call announces the type.
  setNetworkTypeAndBroadCastMessage(NetworkTypeCaptivePortal);
  const QString address = AppConfigurationInfo::GetCaptivePortalAddress();
  QVLOG(kLogDebug, kModule, "Handling captive portal. Opening url - %s", qPrintable(address));
  emitQueued([this, address] { emit detectedCaptivePortal(QLatin1String(kConnectionManagerServiceName), address); });
  // The held verdict itself is discarded, but listeners still learn that its detection has ended,
  // with the captive type in the details.
  if (held) publishTrustVerdict(std::nullopt, held->gateway);
}

} // namespace kova::control
