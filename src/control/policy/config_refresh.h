// The configuration refresh beside the VPN service: the profile downloaded again from the
// gateway's inner address (after each connect and on the user's request) or read from a
// dropped refresh file, merged into the connection profile, and applied to the vendor data
// only after the tunnel drops, so a running tunnel keeps its configuration. Also the service's
// reaction to the network-status broadcast.
//
// Threads: lives on the service's thread (the main thread). The download runs on a worker
// thread and hands its bytes back; parsing, the merge and every report happen on the main
// thread. One refresh at a time; a second request while one runs is ignored. A failed or
// cancelled refresh leaves the profile as it was and is never reported as a success.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "app/bus/message.h"
#include "control/vpn/vpn_service.h"
#include "profile/model/gateway_records.h"
#include "profile/model/kova_profile_manager.h"
#include "support/errors/qv_error.h"

namespace kova::control {

inline constexpr const char *kConfigRefreshTask = "configRefreshTask";

class ConfigRefresh : public QObject {
  Q_OBJECT
public:
  struct DownloadResult {
    std::optional<QByteArray> data;
    std::optional<kova::Error> error; // code -999 when cancelled
  };
  // Runs on a worker thread: fetches the profile from the gateway's inner address.
  using Download = std::function<DownloadResult(const kova::profile::Controller &,
                                                const std::optional<kova::profile::AuthProfile> &)>;

  struct Collaborators {
    VPNService *service = nullptr;            // required
    const NetworkTrustSource *network = nullptr; // none: type unknown
    Download download;                        // none: the gateway download (QVDownloadConfig)
    std::function<void()> cancelDownload;     // none: cancels "configRefreshTask"
    std::function<QByteArray()> readRefreshFile; // none: the dropped "RefreshProfile.xml"
    // Whether the user asked for this refresh (the change is then logged).
    std::function<bool()> isManualRefresh;
    // The profile store: a refreshed profile becomes its default and is saved before the
    // refresh is reported; a save that fails is reported as -4 with its cause, and the profile
    // goes back to what it was. None: the delegate stores it, and a failed save goes unseen.
    kova::profile::KovaProfileManager *store = nullptr;
  };

  explicit ConfigRefresh(Collaborators collaborators, QObject *parent = nullptr);
  ~ConfigRefresh() override;

  void configRefresh();
  void applyInternalIPDownloadConfig();
  void handleProfileRefreshWithXML();
  void checkIfConfigIschanged(const kova::profile::KovaProfile &current, const kova::profile::KovaProfile &refreshed);
  void handleNetworkStatusBroadcastMessage();
  bool isRunning() const { return running_; }

  // "NTNetwrokStatus", "ConfigDidRefreshWithXML", "ConfigDidRefreshFromServer".
  void handleMessage(const kova::app::Message &message);

signals:
  // After a download ended (applied, failed or cancelled); for tests and the lab.
  void refreshFinished();

private:
  void finishDownload(quint64 generation, const DownloadResult &result);
  // Saves `profile` (merged into from a refresh) through the store; on failure puts `before`
  // back into it and answers the error to report.
  std::optional<kova::Error> storeRefreshed(const kova::profile::KovaProfilePtr &profile,
                                            const kova::profile::KovaProfile &before);
  void tunnelDropped();
  void log(int level, const QString &text) const;

  Collaborators c_;
  VPNService *s_;
  bool running_ = false;
  quint64 generation_ = 0; // a download of an older generation is ignored when it ends
  bool ownsStatusProvider_ = false; // the URL session asks this refresh whether the tunnel is up
};

} // namespace kova::control
