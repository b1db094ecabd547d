// The VPN service's delegate and network source as the control tests see them: a delegate that
// records every call the service and the connection policy make, and a settable network trust.
// Main thread only.
#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "support/wait_for.h"
#include "control/vpn/vpn_service.h"

namespace kova::control::test {

using kova::test::waitFor;

// Stands in for the application and the network around the VPN service. Each report is turned into
// a plain value, such as an error code, a gateway's address or a counter, and appended in the
// order it came, so a test compares whole sequences after driving the service. The few questions
// the service asks are answered from fields the test can change at any time. Nothing is cleared
// between steps, so a test that wants only the later reports clears the lists itself or compares
// sizes.
struct FakeNetwork : NetworkTrustSource {
  bool detecting = false;
  int type = 2;
  bool isNetworksDetectionInProgress() const override { return detecting; }
  int networkType() const override { return type; }
};

// Accepts the privacy page at once; holds every PIN request until the test runs its `proceed`.
struct RecordingDelegate : VPNServiceDelegate {
  std::vector<kova::VpnState> states;
  // Filled together with the reasons below, so the same index in both lists belongs to the same
  // report.
  std::vector<int> failedToStart;              // error codes, 0 for none
  std::vector<QString> failedToStartReasons;   // failure reasons, empty for none
  std::vector<QString> configurationFailed;    // failure reasons, empty for none
  std::vector<std::optional<int>> disconnectCodes;
  std::vector<QString> disconnectReasons;  // each report's failure reason (the provider's detail) // code of each reported error, none for nil
  std::vector<qint64> maxSession;
  int sessionInfoUpdates = 0, statsUpdates = 0;
  std::vector<QVariantMap> connectionLog;
  std::optional<bool> displayLastLogon;
  bool foreground = true; // what applicationNeedSessionUpdates answers
  int terminated = 0;
  std::vector<QString> announced;
  // Connection policy.
  std::vector<QString> failovers; // addresses
  std::vector<quint64> reconnects;
  std::vector<quint64> exhausted;
  std::vector<std::pair<int, QVariantMap>> prompts;
  // The certificate's details and the continuation stay together, so a test can check the first
  // and then run the second when it wants the flow to go on, or leave it to act as a user who
  // never answers.
  std::vector<std::pair<QVariantMap, std::function<void()>>> pinRequests;
  std::vector<int> operationFailed;
  int refreshStarted = 0, refreshOk = 0, refreshFailed = 0, xmlOk = 0, xmlFailed = 0;
  // Empty before the first failure and also after a failure that came without an error; the
  // failure counters tell the two apart.
  std::optional<int> lastRefreshError, lastXmlError;

  // Gives an empty string both for no error and for an error without a reason, so a test that must
  // tell them apart looks at the code as well.
  static QString reason(const std::optional<kova::Error> &e) {
    return e ? e->userInfo.value("NSLocalizedFailureReason").toString() : QString();
  }

  const kova::app::ApplicationStateInfo *appState() const override { return nullptr; }
  void addConnectionLog(const QVariantMap &e) override { connectionLog.push_back(e); }
  void vpnStateDidChange(kova::VpnState s) override { states.push_back(s); }
  // A missing error is recorded as 0, which keeps this a plain list of numbers.
  // vpnDisconnectedWithError keeps a missing error as an empty optional instead, so expectations
  // for the two lists are written differently.
  void vpnFailedToStartConnection(int, const std::optional<kova::Error> &e) override {
    failedToStart.push_back(e ? e->code : 0);
    failedToStartReasons.push_back(reason(e));
  }
  void vpnConfigurationFailed(const std::optional<kova::Error> &e) override { configurationFailed.push_back(reason(e)); }
  void vpnDisconnectedWithError(const std::optional<kova::Error> &e) override {
    disconnectCodes.push_back(e ? std::optional<int>(e->code) : std::nullopt);
    disconnectReasons.push_back(e ? e->userInfo.value(QStringLiteral("NSLocalizedFailureReason")).toString() : QString());
  }
  // No acceptance is given and nothing is recorded, so a flow that waits for the user's agreement
  // gets none from this delegate.
  void vpnNeedLogonBannerAgreement(const kova::profile::KovaProfilePtr &) override {}
  void vpnConnectionMaxSessionTimeoutReached(qint64 m) override { maxSession.push_back(m); }
  void vpnSessionInfoDidUpdate(const kova::vendordata::QVVPNSessionInfo &) override { ++sessionInfoUpdates; }
  void vpnSessionStatisticsDidUpdate(const kova::vendordata::QVVPNSessionStats &) override { ++statsUpdates; }
  bool applicationNeedSessionUpdates() const override { return foreground; }
  void setShouldDisplayLastLogon(bool d) override { displayLastLogon = d; }
  void setIsSplitTunnelConnection(bool) override {}
  // Runs the continuation inside the call, so whatever follows the privacy page has already
  // started when this returns.
  void presentPrivacyPage(std::function<void()> accept) override { accept(); }
  void announce(const QString &t) override { announced.push_back(t); }
  void terminateApplication() override { ++terminated; }

  void willFailoverTo(const kova::profile::Controller &c) override { failovers.push_back(c.address); }
  // Keeps only the attempt's number; the second number and the gateway are dropped.
  void reconnectAttempt(quint64 a, quint64, const std::optional<kova::profile::Controller> &) override {
    reconnects.push_back(a);
  }
  void vpnDisconnectedMaxReconnectAttempted(const QString &, quint64 a,
                                            const std::optional<kova::profile::Controller> &) override {
    exhausted.push_back(a);
  }
  void vpnNeedXauthInput(int type, const QVariantMap &input) override { prompts.emplace_back(type, input); }
  // The continuation is moved into the list and not called here.
  void vpnNeedPinEntry(const QVariantMap &certificate, std::function<void()> proceed) override {
    pinRequests.emplace_back(certificate, std::move(proceed));
  }
  void vpnOperationFailedWithError(const kova::Error &e) override { operationFailed.push_back(e.code); }
  void vpnConfigRefreshStarted() override { ++refreshStarted; }
  // The last error is overwritten by each failure, even with nothing, so it describes the latest
  // one and the counter says how many there were.
  void vpnConfigRefreshDidFail(const std::optional<kova::Error> &e) override {
    ++refreshFailed;
    lastRefreshError = e ? std::optional<int>(e->code) : std::nullopt;
  }
  void vpnConfigRefreshDidSuccess(const kova::profile::KovaProfilePtr &) override { ++refreshOk; }
  void vpnConfigRefreshWithXMLDidFail(const std::optional<kova::Error> &e) override {
    ++xmlFailed;
    lastXmlError = e ? std::optional<int>(e->code) : std::nullopt;
  }
  void vpnConfigRefreshWithXMLDidSuccess(const kova::profile::KovaProfilePtr &) override { ++xmlOk; }
};

} // namespace kova::control::test
