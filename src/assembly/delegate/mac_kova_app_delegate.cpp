/*
 * Runs the application's start as a chain of checks, any of which can end the process before the
 * application manager exists, and afterwards passes desktop events to that manager. awakeFromNib
 * builds the parts in a fixed order: instance claim, command-line events, icon font, manager, then
 * the session watcher, whose handlers rely on the manager. A false return goes with an exit status
 * set just before it. Sleep, wake and reopen requests then reach the manager as messages or direct
 * calls.
 */
#include "assembly/delegate/mac_kova_app_delegate.h"

#include <stdexcept>

#include "app/bus/message_types.h"
#include "support/log/logger.h"

namespace kova::app {

MacKovaAppDelegate::MacKovaAppDelegate(Collaborators collaborators, QObject *parent)
    : QObject(parent), c_(std::move(collaborators)) {
  // Checked once here, so the rest of the class calls these functions without testing them. An
  // empty std::function would otherwise throw std::bad_function_call in the middle of the start.
  if (!c_.userDefaults || !c_.createApplicationManager || !c_.servicesDidLoad || !c_.showAlert || !c_.loadIconFont ||
      !c_.installIconFont || !c_.askLocationPermission ||
      !c_.deviceLockChanged)
    throw std::invalid_argument("MacKovaAppDelegate: a required collaborator is missing");
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Creating AppDelegate");
}

// The watcher goes first because its lock and wake handlers use appManager_ without a null test.
MacKovaAppDelegate::~MacKovaAppDelegate() {
  logind_.reset();
  appManager_.reset();
}

bool MacKovaAppDelegate::awakeFromNib() {
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Application nib loaded");

  singleInstance_ = std::make_unique<desktop::SingleInstance>(c_.sessionBus);
  if (!singleInstance_->claim()) {
    // A failed claim has two meanings, told apart by the connection: with a bus, another instance
    // holds the name and this one gives way; without one, the start goes on.
    if (c_.sessionBus.isConnected()) {
      QVLOG(kLogError, kLogModuleProduct, "== Application Event: Application already running");
      // A second start from the desktop's launcher is how the user opens the application again.
      singleInstance_->activateRunningInstance();
      c_.showAlert(tr("Another instance of this application is already running"),
                   tr("Quit the running instance and try again"));
      exitStatus_ = 0;
      return false;
    }
    // Without a session bus there is no way to find another instance: run.
    QVLOG(kLogError, kLogModuleProduct, "Single-instance check not possible without a session bus");
  }
  connect(singleInstance_.get(), &desktop::SingleInstance::activationRequested, this,
          &MacKovaAppDelegate::applicationShouldHandleReopen);

  QVLOG(kLogInfo, kLogModuleProduct, "Registering for command line events");
  commandLineEvents_ = std::make_unique<desktop::CommandLineEvents>(c_.sessionBus);
  if (!commandLineEvents_->registerCommandLineEvents())
    QVLOG(kLogError, kLogModuleProduct, "Command line events not available");
  // The quit of an uninstall leaves the tunnel alone: the application ends at once.
  connect(commandLineEvents_.get(), &desktop::CommandLineEvents::quitRequested, this, [this] {
    // Connected before the manager is made, so a request that comes in early finds a null pointer
    // and is ignored. The same holds for the stop request below.
    if (appManager_) appManager_->quitApplication();
  });
  connect(commandLineEvents_.get(), &desktop::CommandLineEvents::stopVPNRequested, this, [this] {
    if (appManager_) appManager_->stopVPNConnection();
  });

  // Tested before the manager is created, so a start that ends here has brought up no services.
  if (!c_.loadIconFont()) {
    QVLOG(kLogError, kLogModuleProduct, "Failed to load application font file");
    c_.showAlert(tr("Failed to load application font file"),
                 tr("Click OK to install the font file. Later launch the application again."));
    c_.installIconFont();
    exitStatus_ = 0;
    return false;
  }

  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Creating Application Manager");
  appManager_ = c_.createApplicationManager();
  appManager_->initialize();
  // The manager must be initialised first, as this phase works on loaded services. On a refusal it
  // stays owned here and is destroyed with the delegate.
  if (!c_.servicesDidLoad(*appManager_)) {
    exitStatus_ = 1;
    return false;
  }

  QVLOG(kLogInfo, kLogModuleProduct, "Registering for OS power notifications");
  // Made only now: the lambdas connected below dereference appManager_ without a test, so the
  // watcher must not exist before the manager.
  logind_ = std::make_unique<desktop::LogindWatcher>(c_.logindBus);
  connect(logind_.get(), &desktop::LogindWatcher::willSleep, this, &MacKovaAppDelegate::handleSleepNotification);
  connect(logind_.get(), &desktop::LogindWatcher::screenLocked, this, [this] {
    appManager_->screenLocked();
    // The window gets the state the manager reports after the event, not an assumed true, so the
    // two cannot disagree.
    c_.deviceLockChanged(appManager_->isDeviceLocked());
  });
  // A resume reaches the services at once when the screen is not locked; under a lock the
  // unlock hands them the wake (the manager's unlock sends WorkspaceWake), so failover,
  // reconnect and automatic login come back after every resume, locked or not.
  connect(logind_.get(), &desktop::LogindWatcher::didWake, this, [this] {
    if (appManager_->isDeviceLocked()) {
      QVLOG(kLogInfo, kLogModuleProduct, "Resumed under the screen lock: the unlock wakes the services");
      return;
    }
    handleWakeNotification();
  });
  connect(logind_.get(), &desktop::LogindWatcher::screenUnlocked, this, [this] {
    QVLOG(kLogInfo, kLogModuleProduct, "== Notification Center Event: Notification received - %s", "SessionUnlocked");
    appManager_->screenUnlocked();
    c_.deviceLockChanged(appManager_->isDeviceLocked());
  });
  // Started after the handlers are connected, so no early signal is missed. A failure costs only
  // these events; the application still runs.
  if (!logind_->start()) QVLOG(kLogError, kLogModuleProduct, "Sleep and screen-lock events not available");
  return true;
}

void MacKovaAppDelegate::applicationDidFinishLaunching() {
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Application launched ==");
  // The presence of the key counts, not its value. On the first run it is missing, so firstLaunch
  // is true and the key is written as true; on the next run it is found and firstLaunch is false,
  // though the stored value still says true.
  const bool firstLaunch = !c_.userDefaults->value(QStringLiteral("isFirstLaunch")).isValid();
  if (firstLaunch) c_.userDefaults->setValue(QStringLiteral("isFirstLaunch"), true);
  c_.askLocationPermission(firstLaunch);
  // Set on each launch, unlike the stored key: it concerns the window's first placement in this
  // process.
  isFirstAppLaunch = true;
  c_.userDefaults->sync();
}

void MacKovaAppDelegate::applicationShouldHandleReopen() {
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Application reopen event for application - MacKova flag - 0");
  if (appManager_) appManager_->showApplicationWindow();
}

void MacKovaAppDelegate::applicationWillTerminate() {
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Application will terminate. Quiting application");
  // Ends the session events before the shutdown goes on; the manager itself lives until the
  // destructor.
  logind_.reset();
}

void MacKovaAppDelegate::handleSleepNotification() {
  QVLOG(kLogInfo, kLogModuleProduct, "== Notification Center Event: Notification received - %s", "WorkspaceWillSleep");
  if (appManager_) appManager_->handleExternalEvent(Message::messageWithType(msg::kWorkspaceSleep));
}

void MacKovaAppDelegate::handleWakeNotification() {
  QVLOG(kLogInfo, kLogModuleProduct, "== Notification Center Event: Notification received - %s", "WorkspaceDidWake");
  if (appManager_) appManager_->handleExternalEvent(Message::messageWithType(msg::kWorkspaceWake));
}

} // namespace kova::app
