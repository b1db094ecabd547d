#include "assembly/app/application_assembly.h"

#include <QAccessible>
#include <QHash>
#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <type_traits>
#include <typeinfo>

#include "assembly/app/connection_window.h"
#include "assembly/app/manager_authentication_actions.h"
#include "assembly/app/manager_connection_requests.h"
#include "assembly/app/manager_delegates.h"
#include "assembly/app/manager_onboarding_requests.h"
#include "assembly/app/manager_settings_actions.h"
#include "assembly/app/network_trust_link.h"
#include "assembly/app/policed_vpn_service.h"
#include "assembly/app/route_monitor_runner.h"
#include "assembly/app/system_proxy_settings.h"
#include "assembly/app/vpn_service_readout.h"
#include "app/bus/message_types.h"
#include "app/bus/service_delegate.h"
#include "app/cardwatch/smart_card_slot_manager.h"
#include "app/connection/connection_handler.h"
#include "assembly/delegate/mac_kova_app_delegate.h"
#include "app/desktop/launch_at_login.h"
#include "app/diagnostics/log_helper.h"
#include "app/diagnostics/log_requests.h"
#include "app/diagnostics/mail_utils.h"
#include "app/manager/application_manager.h"
#include "app/manager/task_scheduler.h"
#include "app/notifications/kova_user_notification_center.h"
#include "app/update/auto_update_service.h"
#include "control/netdetect/connection_manager.h"
#include "control/netdetect/connection_manager_service.h"
#include "control/netdetect/location_permission_handler.h"
#include "control/netdetect/network_utils.h"
#include "control/netdetect/wifi_info.h"
#include "control/policy/keychain_certificate_services.h"
#include "control/policy/keychain_secret_store.h"
#include "control/policy/logon_banner_setting.h"
#include "control/vpn/zarvo_vpn_manager.h"
#include "platform/core/qt_event_loop.h"
#include "profile/gateway/url_session_manager.h"
#include "profile/model/kova_profile_manager.h"
#include "profile/model/ppk_xml_helper.h"
#include "profile/model/profile_services.h"
#include "support/certificates/certificate_utils.h"
#include "support/certificates/smart_card_pin.h"
#include "support/config/app_configuration_info.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"
#include "ui/certificates/certificates_manager.h"
#include "profile/savedgateways/saved_gateways.h"
#include "ui/look/accessibility.h"
#include "ui/look/look.h"
#include "ui/look/scheduler.h"
#include "ui/notification/custom_user_notification_panel.h"
#include "ui/tray/main_menu_bar_controller.h"
#include "ui/window/main_window_controller.h"
#include "support/common/page_input_keys.h"

#ifndef KOVA_VERSION_MAJOR
#define KOVA_VERSION_MAJOR 0
#define KOVA_VERSION_MINOR 0
#define KOVA_VERSION_PATCH 0
#endif

namespace kova::app {

namespace {

enum Need { kRequired, kOptional };

template <typename T> bool isUnset(const T &target) { return target == nullptr; }

// The class of the object a pointer slot holds (its dynamic class when it has virtuals), as
// the compiler names it; empty for a slot that holds a function or nothing.
template <typename T> QString classHeldBy(const T &target) {
  if constexpr (std::is_pointer_v<T>) {
    if (!target) return {};
    int status = 0;
    const char *raw = typeid(*target).name();
    char *readable = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    const QString name = QString::fromLatin1(status == 0 && readable ? readable : raw);
    std::free(readable);
    return name;
  } else {
    return {};
  }
}

// The profile services with the desktop keychain for saved passwords; the other services keep
// what they have. Installed once per process.
const profile::ProfileServices &keychainProfileServices() {
  static const bool installed = [] {
    profile::ProfileServices withKeychain = profile::profileServices();
    withKeychain.secrets = std::make_shared<control::KeychainSecretStore>();
    profile::installProfileServices(std::move(withKeychain));
    return true;
  }();
  (void)installed;
  return profile::profileServices();
}

} // namespace

// Every long-lived object of the application, in the order they are made (and, reversed, go).
struct ApplicationAssembly::Parts {
  explicit Parts(Options o)
      : options(std::move(o)), services(keychainProfileServices()),
        profiles(profile::KovaProfileManager::sharedManager()), scheduler(&context),
        vpnManager([this] {
          control::ZarvoVPNManager::Options vo;
          vo.userDefaults = services.userDefaults.get();
          // The system's proxies (libproxy, off the main thread, bounded) for the gateway, into the
          // provider's configuration.
          vo.systemProxies = [this](const QString &serverAddress, std::function<void(QList<QVariantMap>)> done) {
            proxyLookups.entriesFor(serverAddress, std::move(done));
          };
          return vo;
        }()),
        logonBanner(services.userDefaults.get()), notifications(options.sessionBus, &hub),
        certificateServices([this](const QByteArray &der) {
          return connectionHandler ? connectionHandler->savedPin(der) : certificates::SavedPinCheck::notNeeded;
        }),
        logRequests([this](const QVariantMap &entry) { if (manager) manager->addConnectionLog(entry); },
                    [this] { return logBundleSources(); }, MailEnvironment::desktop()),
        cardWatcher([this](QString *error) { return deleteSavedPin(error); }) {}

  // The log bundle's places, with the primary interface's network read now (the main thread:
  // the bundle itself is collected on a worker).
  LogBundleSources logBundleSources() {
    LogBundleSources sources = LogBundleSources::defaults();
    const QString network = networkInfoText();
    sources.networkInfo = [network] { return network; };
    return sources;
  }
  QVariantMap networkInfo() {
    if (!manager) return {};
    AppStateReaderAdapter reader(*manager);
    return control::NetworkUtils(reader, wifi).getNetworkInfoForPrimaryInterface().nwInfoAttributes;
  }
  QString networkInfoText() {
    if (!manager) return {};
    AppStateReaderAdapter reader(*manager);
    return control::NetworkUtils(reader, wifi).getNetworkInfoForPrimaryInterface().description();
  }
  bool deleteSavedPin(QString *error) { return KovaSmartCardSlotManager::keychainPinDeleter()(error); }
  ui::MainWindowController *window() const {
    return manager ? dynamic_cast<ui::MainWindowController *>(manager->uiNavigator()) : nullptr;
  }

  // The one list's filler: assigns unless the test leaves the slot unset, and records each
  // required slot to check.
  template <typename T, typename V> void slot(const char *name, T &target, V &&value, Need need) {
    if (!options.leaveUnset || !options.leaveUnset(name)) target = std::forward<V>(value);
    if (need != kRequired) return;
    required << QString::fromLatin1(name);
    if (isUnset(target)) missing << QString::fromLatin1(name);
    if (const QString held = classHeldBy(target); !held.isEmpty()) heldClasses.insert(QString::fromLatin1(name), held);
  }

  void fill();
  bool servicesDidLoad(ApplicationManager &m);
  bool reportMissing(const char *phase);
  void followTray();

  Options options;
  QObject context; // the scheduler's tasks end with the assembly
  const profile::ProfileServices &services;
  profile::KovaProfileManager &profiles;
  QtTaskScheduler scheduler;
  ConnectionLogStorage connectionLog;
  SystemProxyLookups proxyLookups; // goes after the manager that asks it
  control::ZarvoVPNManager vpnManager;
  platform::QtEventLoop eventLoop;
  control::LogonBannerSetting logonBanner;
  // The desktop notifications; an activation is routed through the hub. Without a notification
  // service on the desktop, the application's own panel shows them.
  ui::QtScheduler panelScheduler;
  ui::NotificationStack panelStack;
  ServiceDelegate hub;
  KovaUserNotificationCenter notifications;
  ui::AtSpiAnnouncer announcer;
  control::KeychainCertificateServices certificateServices;
  control::SystemWifiInfo wifi;
  LogRequests logRequests;
  NetworkTrustLink networkLink;
  KovaSmartCardSlotManager cardWatcher;
  // The connect decision and the one saved-PIN reading; made by the one list.
  ConnectionHandler::Collaborators handlerParts;
  std::unique_ptr<ConnectionHandler> connectionHandler;
  std::unique_ptr<control::LocationPermissionHandler> locationPermission;
  QTimer trayWatch;
  QRect trayGeometry;

  // Made with the manager (they borrow it) and released before it.
  ApplicationManager *manager = nullptr; // owned by the delegate
  std::unique_ptr<ManagerVPNDelegate> vpnDelegate;
  std::unique_ptr<AppStateReaderAdapter> detectionState;
  std::unique_ptr<AppStateReaderAdapter> routeMonitorState;
  std::unique_ptr<RouteMonitorRunner> routeMonitor;
  // What the window's pages ask of the manager; made with the window, outliving it.
  std::unique_ptr<ManagerConnectionRequests> connectionRequests;
  std::unique_ptr<profile::SavedGateways> savedGateways;
  std::unique_ptr<ManagerOnboardingRequests> onboardingRequests;
  std::unique_ptr<ManagerSettingsActions> settingsActions;
  std::unique_ptr<ManagerAuthenticationActions> authenticationActions;

  // The collaborator records, filled by the one list and handed over as the objects are made.
  MacKovaAppDelegate::Collaborators delegateParts;
  ApplicationManager::Collaborators managerParts;
  control::VPNService::Collaborators vpnParts;
  control::ConnectionPolicy::Collaborators policyParts;
  control::ConfigRefresh::Collaborators refreshParts;

  QStringList required;
  QStringList missing;
  QHash<QString, QString> heldClasses;
  std::unique_ptr<MacKovaAppDelegate> delegate;
};

// The one list, in the order the objects use it.
void ApplicationAssembly::Parts::fill() {
  required.clear();
  missing.clear();
  // The second phase's slots, checked once the services are loaded (servicesDidLoad).
  const QStringList secondPhase{QStringLiteral("NetworkTrustLink.source"), QStringLiteral("MainWindowController")};

  // --- the application delegate (start, single instance, session events) ---
  MacKovaAppDelegate::Collaborators &d = delegateParts;
  d.sessionBus = options.sessionBus; // optional: without a session bus the start logs and goes on
  d.logindBus = options.logindBus;   // optional: without logind no sleep or lock events (logged)
  slot("MacKovaAppDelegate.userDefaults", d.userDefaults, services.userDefaults, kRequired);
  slot("MacKovaAppDelegate.showAlert", d.showAlert,
       [](const QString &message, const QString &informative) {
         QMessageBox box(QMessageBox::Warning, QString(), message, QMessageBox::Ok);
         box.setInformativeText(informative);
         box.exec();
       },
       kRequired);
  slot("MacKovaAppDelegate.loadIconFont", d.loadIconFont,
       [this] { return ui::Look(options.resourceDir.isEmpty() ? ui::Look::defaultResourceDir() : options.resourceDir)
                    .iconFontAvailable(); },
       kRequired);
  slot("MacKovaAppDelegate.installIconFont", d.installIconFont,
       [this] {
         const QString dir = options.resourceDir.isEmpty() ? ui::Look::defaultResourceDir() : options.resourceDir;
         QDesktopServices::openUrl(QUrl::fromLocalFile(dir + QStringLiteral("/Fonts/zarvokova.ttf")));
       },
       kRequired);
  slot("MacKovaAppDelegate.createApplicationManager", d.createApplicationManager,
       [this] {
         auto made = std::make_unique<ApplicationManager>(std::move(managerParts));
         manager = made.get();
         vpnDelegate = std::make_unique<ManagerVPNDelegate>(*manager);
         routeMonitorState = std::make_unique<AppStateReaderAdapter>(*manager);
         routeMonitor = std::make_unique<RouteMonitorRunner>(*routeMonitorState);
         return made;
       },
       kRequired);
  slot("MacKovaAppDelegate.servicesDidLoad", d.servicesDidLoad,
       [this](ApplicationManager &m) { return servicesDidLoad(m); }, kRequired);
  slot("MacKovaAppDelegate.askLocationPermission", d.askLocationPermission,
       [this](bool firstLaunch) {
         locationPermission = std::make_unique<control::LocationPermissionHandler>();
         if (firstLaunch)
           locationPermission->requestLocationPermission();
         else
           locationPermission->checkLocationPermissionStatus();
       },
       kRequired);
  slot("MacKovaAppDelegate.deviceLockChanged", d.deviceLockChanged,
       [this](bool locked) {
         if (ui::MainWindowController *w = window()) w->setDeviceLocked(locked);
       },
       kRequired);

  // --- the connection handler: the connect decision of the screen and the tray, and the one
  // saved-PIN reading the screens, the manager and the connection policy ask ---
  ConnectionHandler::Collaborators &h = handlerParts;
  slot("ConnectionHandler.startVPNConnection", h.startVPNConnection,
       [this](const profile::KovaProfilePtr &profile) {
         if (!manager) return;
         if (profile)
           manager->startVPNConnection(profile);
         else
           manager->startVPNConnectionWithDefaultProfile();
       },
       kRequired);
  slot("ConnectionHandler.stopVPNConnection", h.stopVPNConnection,
       [this] {
         if (manager) manager->stopVPNConnection();
       },
       kRequired);
  slot("ConnectionHandler.applyRefreshFile", h.applyRefreshFile,
       [this] {
         if (manager) manager->handleRefreshKovaProfileWithXML();
       },
       kRequired);
  // Only the PIN saved for the card in the reader, bound to its certificate, counts.
  slot("ConnectionHandler.readSavedPin", h.readSavedPin,
       [](const QByteArray &der) { return certificates::SmartCardPin::check(CertBytes(der.begin(), der.end())); },
       kRequired);
  connectionHandler = std::make_unique<ConnectionHandler>(handlerParts);
  // The screen's, the tray's and the sign-in pages' handler, through their requests.
  const ConnectionHandler *pagesHandler = nullptr;
  slot("ConnectionRequests.connectionHandler", pagesHandler, connectionHandler.get(), kRequired);

  // --- the VPN service, its connection policy and its configuration refresh ---
  control::VPNService::Collaborators &v = vpnParts;
  // ZarvoVPNManager.systemProxies: given where the manager is made (libproxy), required.
  slot("VPNService.manager", v.manager, &vpnManager, kRequired);
  slot("VPNService.store", v.store, &profiles, kRequired);
  // Joined to network detection in the second phase, once the services are loaded.
  slot("VPNService.network", v.network, static_cast<const control::NetworkTrustSource *>(&networkLink), kRequired);
  slot("VPNService.userDefaults", v.userDefaults, services.userDefaults.get(), kRequired);
  slot("VPNService.canDisplayLogonBanner", v.canDisplayLogonBanner,
       [this] { return logonBanner.canDisplayLogonBanner(); }, kRequired);
  // VPNService.clock: optional, unset: the system clock.
  control::ConnectionPolicy::Collaborators &pc = policyParts;
  // ConnectionPolicy.service: the policed service sets itself.
  slot("ConnectionPolicy.certificates", pc.certificates,
       static_cast<control::CertificateServices *>(&certificateServices), kRequired);
  slot("ConnectionPolicy.keychain", pc.keychain, services.secrets.get(), kRequired);
  // ConnectionPolicy.uniform: optional, unset: the system's random source.
  control::ConfigRefresh::Collaborators &rc = refreshParts;
  // ConfigRefresh.service: the policed service sets itself.
  slot("ConfigRefresh.network", rc.network, static_cast<const control::NetworkTrustSource *>(&networkLink),
       kRequired);
  // ConfigRefresh.download, .cancelDownload, .readRefreshFile: optional, unset: the gateway's
  // download, its cancel and the dropped "RefreshProfile.xml".
  slot("ConfigRefresh.isManualRefresh", rc.isManualRefresh,
       [this] { return manager && manager->isManualRefreshInitiated; }, kRequired);
  // A refreshed profile is reported only once the store has kept it.
  slot("ConfigRefresh.store", rc.store, &profiles, kRequired);

  // --- the application manager: the services ---
  ApplicationManager::Collaborators &m = managerParts;
  slot("ApplicationManager.serviceFactories[VPNService]", m.serviceFactories[QString::fromLatin1(msg::kVPNService)],
       [this](ServiceHost *) -> std::unique_ptr<Service> {
         auto service = std::make_unique<PolicedVPNService>(vpnDelegate.get(), vpnParts, policyParts, refreshParts);
         vpnManager.initialize();
         return service;
       },
       kRequired);
  slot("ApplicationManager.serviceFactories[AutoUpdateService]",
       m.serviceFactories[QString::fromLatin1(msg::kAutoUpdateService)],
       autoUpdateServiceFactory(profile::URLSessionManager::sharedInstance(),
                                [](const QUrl &url) { return QDesktopServices::openUrl(url); }),
       kRequired);
  slot("ApplicationManager.serviceFactories[ConnectionManager]",
       m.serviceFactories[QString::fromLatin1(msg::kConnectionManager)],
       [this](ServiceHost *host) -> std::unique_ptr<Service> {
         detectionState = std::make_unique<AppStateReaderAdapter>(*manager);
         auto detection = std::make_unique<control::ConnectionManager>(
             *detectionState, profile::URLSessionManager::sharedInstance(), eventLoop);
         connectNetworkDetection(*manager, *detection);
         return std::make_unique<control::ConnectionManagerService>(host, std::move(detection));
       },
       kRequired);
  slot("ApplicationManager.profiles", m.profiles, &profiles, kRequired);
  slot("ApplicationManager.userDefaults", m.userDefaults, services.userDefaults, kRequired);
  slot("ApplicationManager.sharedDefaults", m.sharedDefaults, services.sharedDefaults, kRequired);
  slot("ApplicationManager.scheduler", m.scheduler, static_cast<TaskScheduler *>(&scheduler), kRequired);
  slot("ApplicationManager.connectionLog", m.connectionLog, &connectionLog, kRequired);
  slot("ApplicationManager.vpnStatus", m.vpnStatus, vpnStatusOf(&vpnManager), kRequired);
  slot("ApplicationManager.vpnReadout", m.vpnReadout, vpnServiceReadouts(), kRequired);
  slot("ApplicationManager.quitApplication", m.quitApplication, [] { QApplication::quit(); }, kRequired);
  slot("ApplicationManager.certificateInfoForData", m.certificateInfoForData,
       [this](const QByteArray &der) { return certificateServices.identityForCertificate(der); }, kRequired);
  m.versionMajor = KOVA_VERSION_MAJOR;
  m.versionMinor = KOVA_VERSION_MINOR;
  m.versionPatch = KOVA_VERSION_PATCH;
  // versionBuild: optional, no build number on this platform.
  m.packageVersion = AppConfigurationInfo::GetAppVersion();

  // --- the application manager: the desktop ---
  slot("ApplicationManager.announce", m.announce,
       [this](const QString &text) { announcer.postAccessibilityNotification(text); }, kRequired);
  slot("ApplicationManager.isVoiceOverEnabled", m.isVoiceOverEnabled, [] { return QAccessible::isActive(); },
       kRequired);
  notifications.setFallback([this](const QString &title, const QString &text, const QVariantMap &userInfo) {
    ui::CustomUserNotificationPanel::createPanel(panelStack, panelScheduler, QApplication::windowIcon().pixmap(48, 48),
                                                title, text, userInfo)
        ->showPanel();
  });
  slot("ApplicationManager.postUserNotification", m.postUserNotification,
       [this](const QString &title, const QString &subtitle, const QString &text) {
         notifications.postUserNotificationWithTitle(title, subtitle, text, {});
       },
       kRequired);
  slot("ApplicationManager.openUrl", m.openUrl, [](const QUrl &url) { return QDesktopServices::openUrl(url); },
       kRequired);
  slot("ApplicationManager.setLaunchOnLogin", m.setLaunchOnLogin,
       [](bool on, QString *reason) {
         std::optional<kova::Error> error;
         const bool ok = desktop::MiscConfig().setLaunchOnLoginWithBLaunchOnLogin(on, &error);
         if (!ok && error && reason) *reason = error->localizedDescription();
         return ok;
       },
       kRequired);

  // --- the application manager: the logon banner ---
  slot("ApplicationManager.canDisplayLogonBanner", m.canDisplayLogonBanner,
       [this] { return logonBanner.canDisplayLogonBanner(); }, kRequired);
  slot("ApplicationManager.updateLogonBannerAgreement", m.updateLogonBannerAgreement,
       [this] { logonBanner.updateUserAgreement(); }, kRequired);
  slot("ApplicationManager.resetLogonBannerSettings", m.resetLogonBannerSettings,
       [this] { logonBanner.resetSettings(); }, kRequired);
  slot("ApplicationManager.initializeLogonBanner", m.initializeLogonBanner,
       [this](const profile::KovaProfilePtr &profile) {
         if (profile) logonBanner.initializeWithKovaProfile(*profile);
       },
       kRequired);

  // --- the application manager: the gateway logo ---
  slot("ApplicationManager.fetchLogo", m.fetchLogo, &fetchGatewayLogo, kRequired);
  slot("ApplicationManager.cancelLogoFetch", m.cancelLogoFetch, &cancelGatewayLogoFetch, kRequired);
  // logoFilePath: optional, empty: the product's logo file.

  // --- the application manager: certificates, the smart card and stored secrets ---
  slot("ApplicationManager.clearPPKValues", m.clearPPKValues, [] { profile::PPKXmlHelper::clearPPKValues(); },
       kRequired);
  slot("ApplicationManager.clearLocalStoredCertificateData", m.clearLocalStoredCertificateData,
       [this] { ui::CertificatesManager::clearLocalStoredCertificateData(*services.userDefaults); }, kRequired);
  slot("ApplicationManager.deleteSavedPin", m.deleteSavedPin, [this](QString *error) { return deleteSavedPin(error); },
       kRequired);
  // The client certificates the default profile's "certificate_criteria" allows.
  slot("ApplicationManager.filteredCertificates", m.filteredCertificates,
       [this] {
         const profile::KovaProfilePtr profile = profiles.defaultProfile();
         return ui::CertificatesManager::filteredCertificates(
             profile ? profile->getAttributeForKey(QStringLiteral("certificate_criteria")).toString() : QString());
       },
       kRequired);
  slot("ApplicationManager.savedPin", m.savedPin,
       [this](const QByteArray &der) { return connectionHandler->savedPin(der); }, kRequired);
  slot("ApplicationManager.importCertificate", m.importCertificate,
       [](const QString &path, const QString &passphrase) {
         return ui::CertificatesManager::importPKCS12File(path, passphrase);
       },
       kRequired);

  // --- the application manager: the route-conflict monitor ---
  slot("ApplicationManager.startRouteMonitor", m.startRouteMonitor,
       [this](bool splitTunnel, std::function<void(int)> done) {
         if (routeMonitor) routeMonitor->start(splitTunnel, std::move(done));
       },
       kRequired);
  slot("ApplicationManager.stopRouteMonitor", m.stopRouteMonitor,
       [this] {
         if (routeMonitor) routeMonitor->stop();
       },
       kRequired);

  // --- the application manager: the logs ---
  slot("ApplicationManager.setLogStatus", m.setLogStatus, [](int on) { set_log_status(on); }, kRequired);
  slot("ApplicationManager.setLogComponent", m.setLogComponent, [](int component) { set_log_component(component); },
       kRequired);
  slot("ApplicationManager.logRequests", m.logRequests, &logRequests, kRequired);
  slot("ApplicationManager.revealFile", m.revealFile,
       [](const QString &path) { return MailUtils::revealInFolder(path, MailEnvironment::desktop()); }, kRequired);

  // --- the window, the tray and the pages ---
  slot("ApplicationManager.createUINavigator", m.createUINavigator,
       [this](ApplicationManager &am) -> std::unique_ptr<UINavigator> {
         connectionRequests = std::make_unique<ManagerConnectionRequests>(am, profiles, *connectionHandler);
         profile::SavedGateways::Options gatewayOptions;
         gatewayOptions.userDefaults = services.userDefaults.get();
         gatewayOptions.defaultProfile = [this] { return profiles.defaultProfile(); };
         savedGateways = std::make_unique<profile::SavedGateways>(gatewayOptions);
         onboardingRequests = std::make_unique<ManagerOnboardingRequests>(am);
         settingsActions = std::make_unique<ManagerSettingsActions>(am, profiles, services.userDefaults, logRequests,
                                                                    [this] { return networkInfo(); });
         authenticationActions = std::make_unique<ManagerAuthenticationActions>(am, profiles, *connectionHandler);
         return createConnectionWindowNavigator(am, *connectionRequests, options.resourceDir, savedGateways.get(),
                                                onboardingRequests.get(), settingsActions.get(),
                                                authenticationActions.get());
       },
       kRequired);
  required << secondPhase;
}

bool ApplicationAssembly::Parts::reportMissing(const char *phase) {
  if (missing.isEmpty()) return true;
  for (const QString &name : missing) {
    QVLOG(kLogError, kLogModuleProduct, "Application assembly: required slot %s is not set (%s)", qPrintable(name),
          phase);
    std::fprintf(stderr, "MacKova cannot start: the required part %s is missing.\n", qPrintable(name));
  }
  return false;
}

// The second phase: network detection joins the services that ask it, the window gets what
// only exists once it is made, and the card watcher starts.
bool ApplicationAssembly::Parts::servicesDidLoad(ApplicationManager &m) {
  missing.clear();
  auto *detection =
      dynamic_cast<control::ConnectionManagerService *>(m.services().getService(QString::fromLatin1(msg::kConnectionManager)));
  const control::NetworkTrustSource *source = nullptr;
  slot("NetworkTrustLink.source", source, static_cast<const control::NetworkTrustSource *>(detection), kRequired);
  ui::MainWindowController *w = nullptr;
  slot("MainWindowController", w, window(), kRequired);
  required.removeAll(QStringLiteral("NetworkTrustLink.source"));
  required.removeAll(QStringLiteral("MainWindowController"));
  required << QStringLiteral("NetworkTrustLink.source") << QStringLiteral("MainWindowController");
  if (!reportMissing("after the services loaded")) return false;
  networkLink.join(source);
  w->setDeviceLocked(m.isDeviceLocked());
  // The delegate sets its launch flag after this phase; the window's first placement under the
  // tray icon shows the window and clears it.
  if (delegate) w->setFirstAppLaunchFlag(&delegate->isFirstAppLaunch);
  followTray();
  // The slot watcher deletes the saved PIN once the card it saw has left.
  cardWatcher.observeSlot();
  return true;
}

// The window follows the tray icon: the desktop tells no move, so its place is looked at.
void ApplicationAssembly::Parts::followTray() {
  trayWatch.setInterval(1000);
  QObject::connect(&trayWatch, &QTimer::timeout, &context, [this] {
    ui::MainWindowController *w = window();
    if (!w) return;
    const QRect now = w->trayHooks() ? w->trayHooks()->statusButtonRect() : QRect();
    if (now == trayGeometry || now.isEmpty()) return;
    trayGeometry = now;
    if (auto *tray = dynamic_cast<ui::MainMenuBarController *>(w->trayHooks())) tray->setCheckstatusbarwindow(false);
    w->positionMainWindow(w->window());
  });
  trayWatch.start();
}

ApplicationAssembly::ApplicationAssembly(Options options) : p_(std::make_unique<Parts>(std::move(options))) {}

ApplicationAssembly::~ApplicationAssembly() {
  shutdown();
  // The delegate (and with it the manager and its services) goes before what they borrow.
  p_->delegate.reset();
  p_->manager = nullptr;
}

bool ApplicationAssembly::assemble() {
  p_->delegate.reset();
  p_->fill();
  if (!p_->reportMissing("at start")) return false;
  p_->delegate = std::make_unique<MacKovaAppDelegate>(p_->delegateParts);
  return true;
}

const QStringList &ApplicationAssembly::missingSlots() const { return p_->missing; }
const QStringList &ApplicationAssembly::requiredSlots() const { return p_->required; }
QString ApplicationAssembly::heldClass(const QString &slotName) const { return p_->heldClasses.value(slotName); }
MacKovaAppDelegate *ApplicationAssembly::delegate() const { return p_->delegate.get(); }

bool ApplicationAssembly::start() {
  if (!p_->delegate) return false;
  if (!p_->delegate->awakeFromNib()) return false;
  p_->delegate->applicationDidFinishLaunching();
  if (QCoreApplication *app = QCoreApplication::instance())
    QObject::connect(app, &QCoreApplication::aboutToQuit, p_->delegate.get(),
                     &MacKovaAppDelegate::applicationWillTerminate);
  return true;
}

int ApplicationAssembly::exitStatus() const {
  if (!p_->delegate) return 1;
  return p_->delegate->exitStatus();
}

void ApplicationAssembly::shutdown() {
  p_->trayWatch.stop();
  p_->cardWatcher.stop();
  p_->routeMonitor.reset();
}

} // namespace kova::app
