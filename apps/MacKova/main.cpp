// MacKova: the application. Command-line commands first; then the single instance, the
// application manager and the session's events; then the event loop.
#include <QAccessible>
#include <QApplication>
#include <QDBusConnection>
#include <QDesktopServices>

#include "app/delegate/mac_kova_app_delegate.h"
#include "app/desktop/command_line_events.h"
#include "app/desktop/external_command_handler.h"
#include "app/bus/message_types.h"
#include "app/bus/service_delegate.h"
#include "app/diagnostics/log_helper.h"
#include "app/notifications/kova_user_notification_center.h"
#include "app/desktop/launch_at_login.h"
#include "app/wiring/connection_window.h"
#include "app/wiring/manager_onboarding_requests.h"
#include "app/wiring/manager_authentication_actions.h"
#include "app/wiring/manager_connection_requests.h"
#include "app/wiring/manager_delegates.h"
#include "app/wiring/manager_settings_actions.h"
#include "app/wiring/policed_vpn_service.h"
#include "app/wiring/route_monitor_runner.h"
#include "app/update/auto_update_service.h"
#include "app/wiring/vpn_service_readout.h"
#include "control/netdetect/connection_manager.h"
#include "control/netdetect/connection_manager_service.h"
#include "control/netdetect/network_utils.h"
#include "control/policy/keychain_certificate_services.h"
#include "control/policy/keychain_secret_store.h"
#include "control/policy/logon_banner_setting.h"
#include "control/vpn/vpn_service.h"
#include "platform/core/qt_event_loop.h"
#include "profile/gateway/url_session_manager.h"
#include "control/vpn/zarvo_vpn_manager.h"
#include "profile/model/ppk_xml_helper.h"
#include "app/manager/task_scheduler.h"
#include "profile/model/kova_profile_manager.h"
#include "profile/model/profile_services.h"
#include "support/certificates/smart_card_pin.h"
#include "support/config/app_configuration_info.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"
#include "support/certificates/certificate_utils.h"
#include "ui/certificates/certificates_manager.h"
#include "ui/look/accessibility.h"
#include "ui/look/scheduler.h"
#include "ui/notification/custom_user_notification_panel.h"

#ifndef KOVA_VERSION_MAJOR
#define KOVA_VERSION_MAJOR 0
#define KOVA_VERSION_MINOR 0
#define KOVA_VERSION_PATCH 0
#endif

using namespace kova::app;

int main(int argc, char **argv) {
  // The web sign-on's browser engine shares the application's OpenGL contexts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false); // the tray keeps the application
  set_log_component(1);
  logUtil::checkLogStatus();

  QDBusConnection sessionBus = QDBusConnection::sessionBus();
  desktop::CommandLineEvents commands(sessionBus);
  if (desktop::ExternalCommandHandler::handleCommands(QApplication::arguments(),
                                                      sessionBus.isConnected() ? &commands : nullptr))
    return 0;
  // The running application's logger: on or off from "LogStatus", the level from "LogLevel".
  LogHelper::enableLogger();

  // logind lives on the system bus; a test session may serve a fake on the session bus.
  const bool logindOnSession = qEnvironmentVariable("KOVA_LOGIND_BUS") == QLatin1String("session");

  QtTaskScheduler scheduler(&application);
  ConnectionLogStorage connectionLog;
  {
    // Saved passwords live in the desktop keychain; the other services keep what they have.
    kova::profile::ProfileServices withKeychain = kova::profile::profileServices();
    withKeychain.secrets = std::make_shared<kova::control::KeychainSecretStore>();
    kova::profile::installProfileServices(std::move(withKeychain));
  }
  const kova::profile::ProfileServices &services = kova::profile::profileServices();
  kova::profile::KovaProfileManager &profiles = kova::profile::KovaProfileManager::sharedManager();

  // The tunnel configuration manager and the VPN service's delegate live as long as the
  // application manager that owns the service.
  kova::control::ZarvoVPNManager::Options vpnOptions;
  vpnOptions.userDefaults = services.userDefaults.get();
  kova::control::ZarvoVPNManager vpnManager(vpnOptions);
  std::unique_ptr<ManagerVPNDelegate> vpnDelegate;
  kova::platform::QtEventLoop eventLoop;
  std::unique_ptr<AppStateReaderAdapter> stateReader;
  // What the connection screen and the tray ask of the manager; it outlives the window.
  std::unique_ptr<ManagerConnectionRequests> connectionRequests;
  // The saved gateways and what the onboarding asks of the manager; both outlive the window.
  std::unique_ptr<kova::profile::SavedGateways> savedGateways;
  std::unique_ptr<ManagerOnboardingRequests> onboardingRequests;
  // What the settings tabs ask of the manager, and the log bundle's requests; both outlive the window.
  std::unique_ptr<ManagerSettingsActions> settingsActions;
  ApplicationManager *logOwner = nullptr; // set once the manager exists
  LogRequests logRequests(
      [&logOwner](const QVariantMap &entry) {
        if (logOwner) logOwner->addConnectionLog(entry);
      },
      [] { return LogBundleSources::defaults(); }, MailEnvironment::desktop());
  kova::control::SystemWifiInfo wifi;
  // What the sign-in pages ask of the manager; made with the window, outlives it.
  std::unique_ptr<ManagerAuthenticationActions> authenticationActions;
  // The logon banner's record outlives the VPN service and the manager that ask it.
  kova::control::LogonBannerSetting logonBanner(services.userDefaults.get());
  // The desktop notifications; an activation is routed through the hub. Both outlive the manager.
  // Without a notification service on the desktop, the application's own panel shows them.
  kova::ui::QtScheduler panelScheduler;
  kova::ui::NotificationStack panelStack;
  ServiceDelegate hub;
  KovaUserNotificationCenter notifications(sessionBus, &hub);
  notifications.setFallback([&](const QString &title, const QString &text, const QVariantMap &userInfo) {
    kova::ui::CustomUserNotificationPanel::createPanel(panelStack, panelScheduler,
                                                      QApplication::windowIcon().pixmap(48, 48), title, text, userInfo)
        ->showPanel();
  });
  // Screen-reader announcements (AT-SPI) and the keychain's certificates for the policy.
  kova::ui::AtSpiAnnouncer announcer;
  kova::control::KeychainCertificateServices certificateServices;
  // The route-conflict monitor's worker reads the manager's state: made with the manager and
  // stopped at quit, before the manager goes.
  std::unique_ptr<AppStateReaderAdapter> routeMonitorState;
  std::unique_ptr<RouteMonitorRunner> routeMonitor;

  MacKovaAppDelegate::Collaborators c;
  c.sessionBus = sessionBus;
  c.logindBus = logindOnSession ? sessionBus : QDBusConnection::systemBus();
  c.userDefaults = services.userDefaults;
  c.createApplicationManager = [&] {
    ApplicationManager::Collaborators m;
    // The services and the window join here as their layers land; without a window the
    // start-up ends after loading the services (logged).
    m.serviceFactories[QString::fromLatin1(msg::kVPNService)] = [&](ServiceHost *host) {
      std::unique_ptr<Service> none;
      auto *manager = dynamic_cast<ApplicationManager *>(host);
      if (!manager) return none;
      vpnDelegate = std::make_unique<ManagerVPNDelegate>(*manager);
      kova::control::VPNService::Collaborators vc;
      vc.manager = &vpnManager;
      vc.store = &profiles;
      vc.userDefaults = services.userDefaults.get();
      vc.canDisplayLogonBanner = [&logonBanner] { return logonBanner.canDisplayLogonBanner(); };
      // The connection policy and the configuration refresh live inside the service's
      // lifetime: they are released before it.
      kova::control::ConnectionPolicy::Collaborators pc;
      pc.certificates = &certificateServices;
      pc.keychain = services.secrets.get();
      kova::control::ConfigRefresh::Collaborators rc;
      rc.isManualRefresh = [manager] { return manager->isManualRefreshInitiated; };
      std::unique_ptr<Service> service =
          std::make_unique<PolicedVPNService>(vpnDelegate.get(), vc, std::move(pc), std::move(rc));
      vpnManager.initialize();
      return service;
    };
    m.serviceFactories[QString::fromLatin1(msg::kAutoUpdateService)] = autoUpdateServiceFactory(
        kova::profile::URLSessionManager::sharedInstance(),
        [](const QUrl &url) { return QDesktopServices::openUrl(url); });
    m.canDisplayLogonBanner = [&logonBanner] { return logonBanner.canDisplayLogonBanner(); };
    m.updateLogonBannerAgreement = [&logonBanner] { logonBanner.updateUserAgreement(); };
    m.resetLogonBannerSettings = [&logonBanner] { logonBanner.resetSettings(); };
    m.initializeLogonBanner = [&logonBanner](const kova::profile::KovaProfilePtr &profile) {
      if (profile) logonBanner.initializeWithKovaProfile(*profile);
    };
    m.postUserNotification = [&notifications](const QString &title, const QString &subtitle, const QString &text) {
      notifications.postUserNotificationWithTitle(title, subtitle, text, {});
    };
    m.announce = [&announcer](const QString &text) { announcer.postAccessibilityNotification(text); };
    m.isVoiceOverEnabled = [] { return QAccessible::isActive(); };
    // The client certificates the default profile's "certificate_criteria" allows.
    m.filteredCertificates = [&profiles] {
      const kova::profile::KovaProfilePtr profile = profiles.defaultProfile();
      return kova::ui::CertificatesManager::filteredCertificates(
          profile ? profile->getAttributeForKey(QStringLiteral("certificate_criteria")).toString() : QString());
    };
    // The PIN step of a smart-card certificate. A blocked card takes no step here: the connection
    // policy refuses it without showing the PIN page.
    m.isSmartCardOnPIVCard = [](const QVariantMap &certificate) {
      using kova::certificates::SavedPinCheck;
      const QByteArray der = certificate.value(QStringLiteral("certificateRef")).toByteArray();
      const SavedPinCheck step = kova::certificates::SmartCardPin::check(CertBytes(der.begin(), der.end()));
      return step == SavedPinCheck::askForPin || step == SavedPinCheck::savedPin;
    };
    // Only the PIN saved for the card in the reader counts.
    m.readSavedPin = []() -> std::optional<QString> {
      auto pin = kova::certificates::SmartCardPin::read(kova::certificates::SmartCardPin::cardCertificate(), nullptr);
      if (!pin) return std::nullopt;
      QString text = QString::fromStdString(*pin);
      std::fill(pin->begin(), pin->end(), '\0');
      return text;
    };
    m.startRouteMonitor = [&routeMonitor](bool splitTunnel, std::function<void(int)> done) {
      if (routeMonitor) routeMonitor->start(splitTunnel, std::move(done));
    };
    m.stopRouteMonitor = [&routeMonitor] {
      if (routeMonitor) routeMonitor->stop();
    };
    m.certificateInfoForData = [&certificateServices](const QByteArray &der) {
      return certificateServices.identityForCertificate(der);
    };
    m.vpnReadout = vpnServiceReadouts();
    m.vpnStatus = vpnStatusOf(&vpnManager);
    m.fetchLogo = fetchGatewayLogo;
    m.cancelLogoFetch = cancelGatewayLogoFetch;
    m.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    m.serviceFactories[QString::fromLatin1(msg::kConnectionManager)] = [&](ServiceHost *host) {
      std::unique_ptr<Service> none;
      auto *manager = dynamic_cast<ApplicationManager *>(host);
      if (!manager) return none;
      stateReader = std::make_unique<AppStateReaderAdapter>(*manager);
      auto detection = std::make_unique<kova::control::ConnectionManager>(
          *stateReader, kova::profile::URLSessionManager::sharedInstance(), eventLoop);
      connectNetworkDetection(*manager, *detection);
      return std::unique_ptr<Service>(
          std::make_unique<kova::control::ConnectionManagerService>(host, std::move(detection)));
    };
    m.setLaunchOnLogin = [](bool on, QString *reason) {
      std::optional<kova::Error> error;
      const bool ok = desktop::MiscConfig().setLaunchOnLoginWithBLaunchOnLogin(on, &error);
      if (!ok && error && reason) *reason = error->localizedDescription();
      return ok;
    };
    m.clearPPKValues = [] { kova::profile::PPKXmlHelper::clearPPKValues(); };
    m.setLogStatus = [](int on) { set_log_status(on); };
    m.setLogComponent = [](int component) { set_log_component(component); };
    m.logRequests = &logRequests;
    m.revealFile = [](const QString &path) { return MailUtils::revealInFolder(path, MailEnvironment::desktop()); };
    m.importCertificate = [](const QString &path, const QString &passphrase) {
      return kova::ui::CertificatesManager::importPKCS12File(path, passphrase);
    };
    m.clearLocalStoredCertificateData = [&services] {
      kova::ui::CertificatesManager::clearLocalStoredCertificateData(*services.userDefaults);
    };
    m.profiles = &profiles;
    m.userDefaults = services.userDefaults;
    m.sharedDefaults = services.sharedDefaults;
    m.scheduler = &scheduler;
    m.connectionLog = &connectionLog;
    m.quitApplication = [] { QApplication::quit(); };
    // The window with the connection screen and the tray, both asking the manager through
    // the adapter; the adapter is made with the manager's window and outlives it.
    m.createUINavigator = [&](ApplicationManager &manager) {
      connectionRequests = std::make_unique<ManagerConnectionRequests>(manager, profiles);
      kova::profile::SavedGateways::Options gatewayOptions;
      gatewayOptions.userDefaults = services.userDefaults.get();
      gatewayOptions.defaultProfile = [&profiles] { return profiles.defaultProfile(); };
      savedGateways = std::make_unique<kova::profile::SavedGateways>(gatewayOptions);
      onboardingRequests = std::make_unique<ManagerOnboardingRequests>(manager);
      settingsActions = std::make_unique<ManagerSettingsActions>(
          manager, profiles, services.userDefaults, [&manager, &wifi] {
            AppStateReaderAdapter reader(manager);
            return kova::control::NetworkUtils(reader, wifi).getNetworkInfoForPrimaryInterface().nwInfoAttributes;
          });
      authenticationActions = std::make_unique<ManagerAuthenticationActions>(manager, profiles);
      return createConnectionWindowNavigator(manager, *connectionRequests, QString(), savedGateways.get(),
                                             onboardingRequests.get(), settingsActions.get(),
                                             authenticationActions.get());
    };
    m.versionMajor = KOVA_VERSION_MAJOR;
    m.versionMinor = KOVA_VERSION_MINOR;
    m.versionPatch = KOVA_VERSION_PATCH;
    m.packageVersion = AppConfigurationInfo::GetAppVersion();
    auto manager = std::make_unique<ApplicationManager>(std::move(m));
    logOwner = manager.get();
    routeMonitor.reset();
    routeMonitorState = std::make_unique<AppStateReaderAdapter>(*manager);
    routeMonitor = std::make_unique<RouteMonitorRunner>(*routeMonitorState);
    return manager;
  };

  // Connected first: the monitor ends before anything else reacts to the quit.
  QObject::connect(&application, &QCoreApplication::aboutToQuit, [&routeMonitor] { routeMonitor.reset(); });
  MacKovaAppDelegate delegate(std::move(c));
  if (!delegate.awakeFromNib()) return 0;
  delegate.applicationDidFinishLaunching();
  QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate,
                   &MacKovaAppDelegate::applicationWillTerminate);
  const int status = QApplication::exec();
  routeMonitor.reset(); // also when the loop ended without the quit signal
  return status;
}
