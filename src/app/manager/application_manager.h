// ApplicationManager: the application's one coordinator. It loads the services and is their
// host, owns the application state and the page navigator, runs the paced start-up
// (initialisation state 1 -> 0 -> 2 -> 3, one-second steps), and is the facade through which
// every page change, banner, dialog and connection-log entry reaches the window.
//
// Threads: the main thread only; operations that touch the window check it and refuse (logged)
// elsewhere. Timed steps run through the TaskScheduler.
// Ownership: the manager owns the services, the state and the navigator; everything in
// Collaborators is borrowed (or shared) and outlives it. One manager per application, made by
// the code that wires the application: there is no global instance.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/bus/message.h"
#include "app/bus/service.h"
#include "app/connlog/connection_log_storage.h"
#include "app/manager/task_scheduler.h"
#include "app/manager/ui_navigator.h"
#include "app/state/application_state_info.h"
#include "profile/model/kova_profile_manager.h"
#include "profile/model/profile_services.h"

namespace kova::app {

// Initialisation states.
enum : int {
  kInitSplashShown = 0,
  kInitServicesLoaded = 1,
  kInitConnectionScreenShown = 2,
  kInitFinished = 3,
};
// Profile-refresh states.
enum : int {
  kRefreshRunning = 0,
  kRefreshFailed = 1,
  kRefreshSucceeded = 2,
  kRefreshNoneSinceStart = 3,
};

class ApplicationManager : public QObject, public ServiceHost {
  Q_OBJECT
public:
  struct Collaborators {
    std::map<QString, ServiceRegistry::Factory> serviceFactories;
    profile::KovaProfileManager *profiles = nullptr;                 // required
    std::shared_ptr<profile::SettingsStore> userDefaults;            // required
    std::shared_ptr<profile::SettingsStore> sharedDefaults;          // required
    TaskScheduler *scheduler = nullptr;                              // required
    ConnectionLogStorage *connectionLog = nullptr;                   // required
    // Makes the window's navigator; a null result stops the start-up.
    std::function<std::unique_ptr<UINavigator>(ApplicationManager &)> createUINavigator;
    // The tunnel configuration manager's status; none when there is no manager.
    std::function<std::optional<int>()> vpnStatus;
    // Ends the application's event loop.
    std::function<void()> quitApplication;
    std::function<std::optional<QVariantMap>(const QByteArray &)> certificateInfoForData;
    // The VPN service's readout for the state; unset: the service implements it.
    std::function<VPNServiceReadout *(Service *)> vpnReadout;
    int versionMajor = 0, versionMinor = 0, versionPatch = 0, versionBuild = 0;
    QString packageVersion;
  };

  // Throws std::invalid_argument when a required collaborator is missing.
  explicit ApplicationManager(Collaborators collaborators, QObject *parent = nullptr);
  ~ApplicationManager() override;

  // The start-up: services, state, navigator, splash, then the paced steps.
  void initialize();
  void handleServicesDidLoad();
  void checkAndHandleApplicationFirstLaunch() {}

  // --- ServiceHost ---
  const ApplicationStateInfo *appState() const override { return appState_.get(); }
  void addConnectionLog(const QVariantMap &entry) override;

  ApplicationStateInfo *mutableAppState() { return appState_.get(); }
  UINavigator *uiNavigator() const { return uiNavigator_.get(); }
  ServiceRegistry &services() { return services_; }
  ConnectionLogStorage &connectionLog() { return *c_.connectionLog; }

  int initializationState() const { return initializationState_; }
  int kovaProfileRefreshWithServerStatus = kRefreshNoneSinceStart;
  bool isManualRefreshInitiated = false;
  bool showProfileRefreshFromServerResultBanner = false;
  bool isDeviceLocked() const { return isDeviceLocked_; }
  bool isSplitTunnelConnection = false;

  // --- window ---
  void showApplicationWindow();
  void hideApplicationWindow();
  void makeOrderFront();
  bool isApplicationForeground() const;
  void updateApplicationUI();
  void updateRefreshButtonUI();
  void showWarningPopup(const kova::Error &error);

  // Quit: forced stops the tunnel and quits; otherwise asks first in the in-window dialog.
  void terminateApplication(bool force);

  // --- navigation ---
  void pushViewController(const QString &pageClass, const QVariantMap &input, const QString &transition);
  void popViewControllerWithInput(const QVariantMap &input, const QString &transition);
  void presentViewController(const QString &pageClass, const QVariantMap &input, const QString &transition,
                             DismissCallback dismissCallback);
  void dismissViewControllerWithAnimation(const QString &transition);

  // Records a "Last Logon <text>" entry.
  void willDisplayLogon(const QString &lastLogon);
  // Hands a system event (WorkspaceSleep, WorkspaceWake) to every service, then refreshes.
  void handleExternalEvent(const Message &message);
  // Opens the page of bit 2, 4 or 8 (the first present) and forwards the other bits.
  void handleInputAction(uint64_t actions);

  // --- banner and dialog ---
  void showMessageWithType(unsigned type, const QString &title, const QVariantMap &message);
  void hideMessage();
  void showDialogWithTitle(const QString &title, const QVariantMap &message, DialogCallback callback);
  void closeDialog();

  void disconnectVPNDueToConflict();

  // The session's screen lock: locking sets isDeviceLocked; unlocking clears it and hands
  // WorkspaceWake to the services.
  void screenLocked();
  void screenUnlocked();

  // --- requests to the services ---
  // VPNDisconnect while connecting or connected.
  void stopVPNConnection();
  // VPNDisconnectAndQuitKova while connecting or connected (the VPN service quits when the
  // tunnel is down); otherwise quits at once.
  void stopVPNConnectionAndQuitApp();
  void startNetworkDetectionForController(const std::optional<profile::Controller> &controller);
  void quitApplication();

private:
  bool checkMainThread(const char *function, int line) const;
  void loadServicesStep(int step);
  void sendToService(const char *name, const Message &message);

  Collaborators c_;
  ServiceRegistry services_;
  std::unique_ptr<ApplicationStateInfo> appState_;
  std::unique_ptr<UINavigator> uiNavigator_;
  int initializationState_ = kInitServicesLoaded;
  bool isDeviceLocked_ = false;
  bool initialized_ = false;
};

} // namespace kova::app
