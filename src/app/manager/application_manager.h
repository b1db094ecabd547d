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
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/bus/message.h"
#include "app/bus/service.h"
#include "app/connlog/connection_log_storage.h"
#include "app/diagnostics/log_requests.h"
#include "app/manager/task_scheduler.h"
#include "app/manager/ui_navigator.h"
#include "app/state/application_state_info.h"
#include "profile/model/kova_profile_manager.h"
#include "profile/model/profile_services.h"
#include "support/certificates/smart_card_pin.h"
#include "support/vendordata/provider_messages.h"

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

// What a logo fetch gave: the body, or an error (transport, HTTP status or size).
struct LogoAnswer {
  std::optional<QByteArray> body;
  std::optional<kova::Error> error;
};

// The largest logo the application stores.
inline constexpr qsizetype kMaxLogoBytes = 1024 * 1024;
// The logo's body is a complete PNG, JPEG, GIF, BMP or SVG image of at most kMaxLogoBytes.
bool isAcceptableLogoImage(const QByteArray &body);

// The web sign-on answer: the user name and password carried by the "sso_user" cookie, taken
// only from a cookie that belongs to the gateway's own host (no domain, or the host itself) and
// to a path the sign-on pages are under. None when there is no such cookie or its value is not
// "<user>,sso_cookie=<token>[,...]" (the 11-character prefix is dropped, not compared).
struct SsoCredentials {
  QString userName;
  QString password;
};
std::optional<SsoCredentials> ssoCredentialsFromCookies(const QVariantList &cookies, const QString &gatewayHost);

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
    std::function<std::optional<VpnState>()> vpnStatus;
    // Ends the application's event loop.
    std::function<void()> quitApplication;
    std::function<std::optional<QVariantMap>(const QByteArray &)> certificateInfoForData;
    // The VPN service's readout for the state; unset: the service implements it.
    std::function<VPNServiceReadout *(Service *)> vpnReadout;
    int versionMajor = 0, versionMinor = 0, versionPatch = 0, versionBuild = 0;
    QString packageVersion;

    // --- what the flows use; the application's assembly fills each (a test may leave one
    // unset, and its step is then skipped) ---
    std::function<void(const QString &)> announce; // screen-reader announcement
    std::function<bool()> isVoiceOverEnabled;
    // title, subtitle, informative text
    std::function<void(const QString &, const QString &, const QString &)> postUserNotification;
    // Opens an http or https address with the desktop's URL handler; false when it could not.
    std::function<bool(const QUrl &)> openUrl;
    // Adds (true) or removes the launch-at-login entry; false with a reason on failure.
    std::function<bool(bool, QString *)> setLaunchOnLogin;
    // The logon banner's acceptance record.
    std::function<bool()> canDisplayLogonBanner;
    std::function<void()> updateLogonBannerAgreement;
    std::function<void()> resetLogonBannerSettings;
    std::function<void(const profile::KovaProfilePtr &)> initializeLogonBanner;
    // The gateway logo. Runs on a worker thread: fetch the logo of the gateway (validated
    // HTTPS); the answer's body, or an error. The manager checks and stores the image.
    std::function<LogoAnswer(const profile::Controller &gateway, bool overTunnel)> fetchLogo;
    // Cancels a running logo fetch (any thread).
    std::function<void()> cancelLogoFetch;
    QString logoFilePath; // empty: AppConfigurationInfo::GetOEMImageFilePath()
    // Stored secrets and settings that belong to a profile.
    std::function<void()> clearPPKValues;
    std::function<void()> clearLocalStoredCertificateData;
    std::function<bool(QString *)> deleteSavedPin; // false with a reason
    // Client certificates that match the profile (certificate-information dictionaries).
    std::function<QVariantList()> filteredCertificates;
    // The connection handler's saved-PIN reading for a certificate (DER).
    std::function<certificates::SavedPinCheck(const QByteArray &certificate)> savedPin;
    // The route-conflict monitor: runs on a worker and reports its result (1: conflict) to the
    // callback on any thread; stop may be called from any thread.
    std::function<void(bool splitTunnel, std::function<void(int)> done)> startRouteMonitor;
    std::function<void()> stopRouteMonitor;
    // Log files of the application and the provider ("LogLevel"/"LogStatus" follow).
    std::function<void(int)> setLogStatus;
    std::function<void(int)> setLogComponent;
    // The log bundle, its mail and the clearing of the log files; unset: logs cannot be sent.
    LogRequests *logRequests = nullptr;
    // Shows a file in the desktop's file manager; false when it could not.
    std::function<bool(const QString &path)> revealFile;
    // Imports a PKCS #12 file into the keychain: 0, or the store's status (-25293: wrong
    // passphrase or not a PKCS #12 file).
    std::function<int(const QString &path, const QString &passphrase)> importCertificate;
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
  // At start: without a readable string-cipher key the saved gateways cannot be read or
  // stored; the user is told (the gateways' file is left as it is).
  void checkStringCipherKey();
  // At start: a profile store that could not be read was kept aside; the banner names the copy.
  void checkDamagedProfileStore();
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
  void hideErrorMessage();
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
  void stopNetworkDetection();
  void quitApplication();

  // A screen-reader announcement.
  void announce(const QString &text);

  // --- connections ---
  void startVPNConnection(const profile::KovaProfilePtr &profile);
  void startVPNConnectionWithDefaultProfile();
  // Empty texts take the defaults. The one place a VPNConnect is built.
  void startVPNConnectionForKovaProfile(const QString &profileName, const QString &controllerAddress,
                                        const QString &authProfileName);
  void checkProfileAndStartVPNConnection();
  void configureVPNServiceWithProfile(const profile::KovaProfilePtr &profile);
  void handleConnectOnDemand(bool enable);

  // --- the VPN service's callbacks (service name first) ---
  void vpnStateDidChange(const QString &service, VpnState state);
  void vpnConfigurationDidChange(const QString &service, const profile::KovaProfilePtr &profile);
  void vpnSessionInfoDidUpdate(const QString &service, const vendordata::QVVPNSessionInfo &info);
  void vpnSessionStatisticsDidUpdate(const QString &service, const vendordata::QVVPNSessionStats &stats);
  void vpnDisconnectedWithError(const QString &service, const std::optional<kova::Error> &error);
  // A refresh from the gateway began: the refresh status is "running" (0) and the refresh
  // button is updated on the next turn of the main loop.
  void vpnConfigRefreshStarted(const QString &service);
  void vpnConfigRefreshDidFail(const QString &service, const std::optional<kova::Error> &error);
  void vpnConfigRefreshDidSuccess(const QString &service, const profile::KovaProfilePtr &profile);
  void vpnConfigRefreshWithXMLDidSuccess(const QString &service, const profile::KovaProfilePtr &profile);
  void vpnConfigRefreshWithXMLDidFail(const QString &service, const std::optional<kova::Error> &error);
  void vpnConfigurationFailed(const QString &service, const std::optional<kova::Error> &error);
  void willFailoverTo(const QString &service, const profile::Controller &controller);
  void reconnectAttempt(const QString &service, quint64 attempt, quint64 maxAttempt, const profile::Controller &controller);
  void vpnDisconnectedMaxReconnectAttempted(const QString &service, quint64 attempts, const profile::Controller &controller);
  void vpnConnectionMaxSessionTimeoutReached(const QString &service, double limit);
  void vpnFailedToStartConnection(const QString &service, int authenticationType, const std::optional<kova::Error> &error);
  void vpnOperationFailedWitError(const QString &service, const std::optional<kova::Error> &error);
  bool applicationNeedSessionUpdates() const;
  void saveUpdatedConfig(const profile::KovaProfilePtr &profile);

  // --- network detection and software update ---
  void didChangeReachability(const QString &service, int networkType, const QString &description);
  void networkEvent(const char *format, const QString &service, const QString &subject);
  void willStartTrustDetectionForController(const QString &service, const profile::Controller &controller);
  bool shouldStartCaptiveDetection() const;
  void detectedCaptivePortal(const QString &service, const QString &address);
  void startCaptivePortalDetection();
  void softwareUpdateEvent(const char *format, const QString &service, const QString &subject);
  void softwareUpdateCheckFailedWithError(const QString &service, const std::optional<kova::Error> &error);
  void softwareUpdateNeedUserConfirmation(const QString &service, const QString &version, DialogCallback callback);
  void willStartSoftwareUpdateWithInstaller(const QString &service, const QString &installerPath);
  void softwareUpdateWasSuccessful(const QString &service, const QString &version);
  void startApplicationUpgrade(const QVariantMap &input);

  // --- profile events ---
  // Stores a downloaded profile as the default one. False when the store could not be written:
  // memory then keeps what the disk holds and `cause` (when given) names the folder and why.
  bool storeKovaProfile(const profile::KovaProfilePtr &profile, QString *cause);
  // A downloaded profile that storeKovaProfile kept goes on to the connection screen or the
  // authentication-profile list; one that is not the stored default is refused (logged).
  void handleKovaProfileDownload(const profile::KovaProfilePtr &profile);
  // A delete the store could not write is undone in memory and shown to the user.
  void handleKovaProfileDeleted(const profile::KovaProfilePtr &profile);
  void handleDefaultControllerChange(const profile::Controller &controller);
  void handleDefaultAuthProfileChange(const profile::AuthProfile &authProfile);
  void handleDefaultKovaProfileChange(const profile::KovaProfilePtr &profile);
  void handleRefreshKovaProfileWithXML();
  void handleRefreshKovaProfileFromServer(bool showResultBanner);
  void clearAcceptedCertifcates();
  // False (logged) when refused, a tunnel being connected, or when the emptied store could not
  // be written: memory then keeps what the disk holds, nothing else belonging to the profiles
  // is cleared, and the cause goes to `cause` when given, else to the user as a message.
  bool handleClearAllKovaProfiles(bool showConnectionScreen, QString *cause = nullptr);
  bool clearProfilesFromMultiProfileScreen(QString *cause = nullptr) { return handleClearAllKovaProfiles(false, cause); }
  void resetLogonTime();
  void resetLogStatus();
  void resetRTMConfig();
  void resetTunnelType();

  // --- logs and certificates ---
  // Collects the log bundle and mails it to the default profile's support addresses; a
  // failure gets the "Log generation failed" banner. A request while one runs is dropped: no
  // block is called. Blocks run on the main thread.
  void sendLogs(std::function<void()> started, std::function<void(const kova::Error &)> failed,
                std::function<void(const QString &path)> success);
  void clearLogs(std::function<void()> started, std::function<void(const kova::Error &)> failed,
                 std::function<void()> success);
  void handleLogGenerationSuccess(const QString &path);
  void handleLogGenerationFailure(const kova::Error &error);
  // Puts the mail in front of the user; when the bundle could not be attached, a dialog names
  // where it lies and shows it in the file manager.
  void sendLogsTo(const QStringList &recipients, const QString &path);
  // After the mail: unless the bundle went attached, the dialog that tells where it lies.
  void mailLogBundleFinished(const MailResult &mailed, const QString &path);
  // Imports a client certificate file; 0 or the store's status (-1: no importer).
  int installCertificateFromPath(const QString &path, const QString &passphrase);

  // --- logo ---
  void downloadAndSaveLogo();
  // Logo fetches started and not yet finished (tests).
  int logoFetchesRunning() const { return logoFetchesRunning_; }

  // --- authentication hand-offs ---
  void vpnNeedXauthInput(const QString &service, int type, const QVariantMap &input);
  void presentXAuthViewControllerForAttributes(const QVariantMap &input);
  void handleCertConnection(const QVariantList &certificates);
  void presentSAMLViewController(const QVariantMap &input);
  void errorInvalidResponse();
  void handleNewXAuthUserCredentials(const QString &userName, const QString &password);
  void handleNewXAuthCertificate(const QVariantMap &certificate);
  void vpnNeedLogonBannerAgreement(const QString &service, const profile::KovaProfilePtr &profile);
  void handleLogonBannerUserAgreementResult(unsigned result);
  void updateVPNConfigurationCertificate(const std::optional<QVariantMap> &certificate);

private:
  bool checkMainThread(const char *function, int line) const;
  void loadServicesStep(int step);
  void sendToService(const char *name, const Message &message);
  void sendToAllServices(const Message &message);
  void postNotification(const QString &title, const QString &subtitle, const QString &text);
  QString defaultGatewayAndAuthText(bool connected) const;
  void armSessionExpiryWarnings();
  void disarmSessionExpiryWarnings();
  // Runs `task` after `milliseconds` (any 64-bit pause) unless the session warnings were
  // disarmed or re-armed meanwhile.
  void postAfter(qint64 milliseconds, quint64 generation, std::function<void()> task);
  void scheduleRouteMonitor(const profile::KovaProfilePtr &profile);
  void storeLogo(const LogoAnswer &answer);

  Collaborators c_;
  ServiceRegistry services_;
  std::unique_ptr<ApplicationStateInfo> appState_;
  std::unique_ptr<UINavigator> uiNavigator_;
  int initializationState_ = kInitServicesLoaded;
  bool isDeviceLocked_ = false;
  bool initialized_ = false;
  // Session-expiry warnings: each arming takes a new generation; a timer of an old one is void.
  quint64 sessionExpiryGeneration_ = 0;
  quint64 connectedGeneration_ = 0; // bumped on every state change (the 2 s hide, the 30 s monitor)
  int logoFetchesRunning_ = 0;
  quint64 logoGeneration_ = 0;
};

} // namespace kova::app
