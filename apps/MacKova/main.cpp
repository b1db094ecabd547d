// MacKova: the application. Command-line commands first; then the single instance, the
// application manager and the session's events; then the event loop.
#include <QApplication>
#include <QDBusConnection>

#include "app/delegate/mac_kova_app_delegate.h"
#include "app/desktop/command_line_events.h"
#include "app/desktop/external_command_handler.h"
#include "app/manager/task_scheduler.h"
#include "profile/model/kova_profile_manager.h"
#include "profile/model/profile_services.h"
#include "support/config/app_configuration_info.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"
#include "ui/window/application_window.h"

#ifndef KOVA_VERSION_MAJOR
#define KOVA_VERSION_MAJOR 0
#define KOVA_VERSION_MINOR 0
#define KOVA_VERSION_PATCH 0
#endif

using namespace kova::app;

int main(int argc, char **argv) {
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false); // the tray keeps the application
  set_log_component(1);
  logUtil::checkLogStatus();

  QDBusConnection sessionBus = QDBusConnection::sessionBus();
  desktop::CommandLineEvents commands(sessionBus);
  if (desktop::ExternalCommandHandler::handleCommands(QApplication::arguments(),
                                                      sessionBus.isConnected() ? &commands : nullptr))
    return 0;

  // logind lives on the system bus; a test session may serve a fake on the session bus.
  const bool logindOnSession = qEnvironmentVariable("KOVA_LOGIND_BUS") == QLatin1String("session");

  QtTaskScheduler scheduler(&application);
  ConnectionLogStorage connectionLog;
  const kova::profile::ProfileServices &services = kova::profile::profileServices();
  kova::profile::KovaProfileManager &profiles = kova::profile::KovaProfileManager::sharedManager();

  MacKovaAppDelegate::Collaborators c;
  c.sessionBus = sessionBus;
  c.logindBus = logindOnSession ? sessionBus : QDBusConnection::systemBus();
  c.userDefaults = services.userDefaults;
  c.createApplicationManager = [&] {
    ApplicationManager::Collaborators m;
    // The services and the window join here as their layers land; without a window the
    // start-up ends after loading the services (logged).
    m.profiles = &profiles;
    m.userDefaults = services.userDefaults;
    m.sharedDefaults = services.sharedDefaults;
    m.scheduler = &scheduler;
    m.connectionLog = &connectionLog;
    m.quitApplication = [] { QApplication::quit(); };
    m.createUINavigator = [](ApplicationManager &manager) { return kova::ui::createMainWindowNavigator(manager); };
    m.versionMajor = KOVA_VERSION_MAJOR;
    m.versionMinor = KOVA_VERSION_MINOR;
    m.versionPatch = KOVA_VERSION_PATCH;
    m.packageVersion = AppConfigurationInfo::GetAppVersion();
    return std::make_unique<ApplicationManager>(std::move(m));
  };

  MacKovaAppDelegate delegate(std::move(c));
  if (!delegate.awakeFromNib()) return 0;
  delegate.applicationDidFinishLaunching();
  QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate,
                   &MacKovaAppDelegate::applicationWillTerminate);
  return QApplication::exec();
}
