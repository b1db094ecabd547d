/*
 * Builds the application's desktop parts in a fixed order and passes their signals on to the
 * application manager. awakeFromNib() claims the single instance first, then sets up the
 * command-line events, the manager and the sleep and screen-lock watcher. It returns false when
 * another instance holds the claim, and then neither the manager nor the watcher has been created.
 * Handlers that are connected before the manager exists test appManager_ for null.
 */
#include "app/delegate/mac_kova_app_delegate.h"

#include <stdexcept>

#include "app/bus/message_types.h"
#include "support/log/logger.h"

namespace kova::app {

MacKovaAppDelegate::MacKovaAppDelegate(Collaborators collaborators, QObject *parent)
    : QObject(parent), c_(std::move(collaborators)) {
  // Both are used later without a null test, so a missing one stops construction here instead of
  // failing during start-up.
  if (!c_.userDefaults || !c_.createApplicationManager)
    throw std::invalid_argument("MacKovaAppDelegate: a required collaborator is missing");
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Creating AppDelegate");
}

MacKovaAppDelegate::~MacKovaAppDelegate() {
  // The watcher goes first: its lock and unlock handlers use appManager_ without a null test, so
  // its signals must have ended before the manager is destroyed.
  logind_.reset();
  appManager_.reset();
}

bool MacKovaAppDelegate::awakeFromNib() {
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Application nib loaded");

  singleInstance_ = std::make_unique<desktop::SingleInstance>(c_.sessionBus);
  if (!singleInstance_->claim()) {
    // A refused claim ends the start only when the session bus is connected; otherwise it is
    // logged and the start goes on.
    if (c_.sessionBus.isConnected()) {
      QVLOG(kLogError, kLogModuleProduct, "== Application Event: Application already running");
      singleInstance_->activateRunningInstance();
      return false;
    }
    // Without a session bus there is no way to find another instance: run.
    QVLOG(kLogError, kLogModuleProduct, "Single-instance check not possible without a session bus");
  }
  // The manager does not exist yet, so an activation request that arrives before it is created is
  // dropped by the handler's null test.
  connect(singleInstance_.get(), &desktop::SingleInstance::activationRequested, this,
          &MacKovaAppDelegate::applicationShouldHandleReopen);

  QVLOG(kLogInfo, kLogModuleProduct, "Registering for command line events");
  commandLineEvents_ = std::make_unique<desktop::CommandLineEvents>(c_.sessionBus);
  if (!commandLineEvents_->registerCommandLineEvents())
    QVLOG(kLogError, kLogModuleProduct, "Command line events not available");
  connect(commandLineEvents_.get(), &desktop::CommandLineEvents::quitRequested, this, [this] {
    if (appManager_) appManager_->terminateApplication(true);
  });
  connect(commandLineEvents_.get(), &desktop::CommandLineEvents::stopVPNRequested, this, [this] {
    if (appManager_) appManager_->stopVPNConnection();
  });

  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Creating Application Manager");
  // The result is used at once, so the factory must not return null. The manager is initialised
  // before the watcher is created, so no sleep or lock event reaches one that is half set up.
  appManager_ = c_.createApplicationManager();
  appManager_->initialize();

  QVLOG(kLogInfo, kLogModuleProduct, "Registering for OS power notifications");
  logind_ = std::make_unique<desktop::LogindWatcher>(c_.logindBus);
  // The signals are connected before start(), so events reported from the start on find their
  // handlers. A failed start is only logged, and the application runs without these events.
  connect(logind_.get(), &desktop::LogindWatcher::willSleep, this, &MacKovaAppDelegate::handleSleepNotification);
  connect(logind_.get(), &desktop::LogindWatcher::screenLocked, this, [this] { appManager_->screenLocked(); });
  connect(logind_.get(), &desktop::LogindWatcher::screenUnlocked, this, [this] { appManager_->screenUnlocked(); });
  if (!logind_->start()) QVLOG(kLogError, kLogModuleProduct, "Sleep and screen-lock events not available");
  return true;
}

// An invalid value means the key was never stored. Only then is true written; a stored value, even
// false, is left as it is.
void MacKovaAppDelegate::applicationDidFinishLaunching() {
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Application launched ==");
  // Location permission has no counterpart here: the network name is readable without it.
  if (!c_.userDefaults->value(QStringLiteral("isFirstLaunch")).isValid())
    c_.userDefaults->setValue(QStringLiteral("isFirstLaunch"), true);
  isFirstAppLaunch = true;
  c_.userDefaults->sync();
}

void MacKovaAppDelegate::applicationShouldHandleReopen() {
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Application reopen event for application - MacKova flag - 0");
  if (appManager_) appManager_->showApplicationWindow();
}

void MacKovaAppDelegate::applicationWillTerminate() {
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Application will terminate. Quiting application");
  // Ends sleep and lock events from here on while the manager lives until the destructor, whose
  // own reset of the watcher then has no effect.
  logind_.reset();
}

void MacKovaAppDelegate::handleSleepNotification() {
  if (appManager_) appManager_->handleExternalEvent(Message::messageWithType(msg::kWorkspaceSleep));
}

void MacKovaAppDelegate::handleWakeNotification() {
  if (appManager_) appManager_->handleExternalEvent(Message::messageWithType(msg::kWorkspaceWake));
}

} // namespace kova::app
