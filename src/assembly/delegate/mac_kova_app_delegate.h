// MacKovaAppDelegate: the application's start and its answers to the desktop. It makes this
// the only running instance (a later start brings this one forward and ends), observes the
// command-line quit request of other starts, checks the icon font, creates the application
// manager, and turns the session's events into the manager's: sleep -> WorkspaceSleep,
// screen lock and unlock -> the manager's lock state and WorkspaceWake.
//
// Threads: the main thread. Ownership: owns the application manager and the desktop watchers;
// the buses and the user defaults are shared.
#pragma once

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <memory>

#include "app/desktop/command_line_events.h"
#include "app/desktop/logind_watcher.h"
#include "app/desktop/single_instance.h"
#include "app/manager/application_manager.h"
#include "profile/model/profile_services.h"

namespace kova::app {

class MacKovaAppDelegate : public QObject {
  Q_OBJECT
public:
  struct Collaborators {
    QDBusConnection sessionBus = QDBusConnection(QString());
    QDBusConnection logindBus = QDBusConnection(QString()); // the system bus in the application
    std::shared_ptr<profile::SettingsStore> userDefaults;    // required
    // Makes the application manager (not yet initialised); required.
    std::function<std::unique_ptr<ApplicationManager>()> createApplicationManager;
    // The second phase, once the manager has loaded its services (network detection joins the
    // services that ask it); false stops the start. Required.
    std::function<bool(ApplicationManager &)> servicesDidLoad;
    // A modal alert: message text, informative text, one OK button. Required.
    std::function<void(const QString &message, const QString &informative)> showAlert;
    // Loads the application's icon font; false when it cannot be loaded. Required.
    std::function<bool()> loadIconFont;
    // Hands the bundled icon-font file to the desktop's font installer. Required.
    std::function<void()> installIconFont;
    // Creates the location-permission handler and asks it: request on the first launch, else
    // read the status. Required.
    std::function<void(bool firstLaunch)> askLocationPermission;
    // The manager's lock state after a lock or unlock, for the window. Required.
    std::function<void(bool locked)> deviceLockChanged;
  };

  explicit MacKovaAppDelegate(Collaborators collaborators, QObject *parent = nullptr);
  ~MacKovaAppDelegate() override;

  // Single instance, command-line events, icon font, application manager, session events.
  // False when this process must end now, with exitStatus(): 0 after the alert of a second
  // instance or of a missing icon font, 1 when the second phase refused the start.
  bool awakeFromNib();
  int exitStatus() const { return exitStatus_; }
  void applicationDidFinishLaunching();
  // The user started the application again: show the window.
  void applicationShouldHandleReopen();
  void applicationWillTerminate();

  ApplicationManager *appManager() const { return appManager_.get(); }
  // Set at the launch; the main window controller clears it when its first placement under the
  // tray icon shows the window.
  bool isFirstAppLaunch = false;

public Q_SLOTS:
  void handleSleepNotification();
  void handleWakeNotification();

private:
  Collaborators c_;
  std::unique_ptr<desktop::SingleInstance> singleInstance_;
  std::unique_ptr<desktop::CommandLineEvents> commandLineEvents_;
  std::unique_ptr<desktop::LogindWatcher> logind_;
  std::unique_ptr<ApplicationManager> appManager_;
  int exitStatus_ = 0;
};

} // namespace kova::app
