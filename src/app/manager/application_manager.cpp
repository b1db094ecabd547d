/*
 * Brings the application up in timed stages, then passes requests on to the services, the page
 * navigator and the connection log. initialize() loads the services, builds the state object that
 * reads this manager's fields through callbacks, makes the navigator and queues the first tasks;
 * loadServicesStep() carries on from there until handleServicesDidLoad() announces the launch.
 * Requests to one service become a Message that sendToService() delivers by name, while window
 * requests go through uiNavigator_, which is null until initialize() has made it and may stay
 * null. Tasks handed to the scheduler capture this, so the manager must still exist when they run.
 */
#include "app/manager/application_manager.h"

#include <algorithm>
#include <iterator>

#include "profile/model/string_ciphers.h"

#include <QCoreApplication>
#include <QThread>

#include <stdexcept>

#include "app/bus/message_types.h"
#include "app/manager/application_manager_internal.h"
#include "app/manager/page_names.h"
#include "support/config/app_configuration_info.h"
#include "support/foundation/masked_dump.h"
#include "support/log/logger.h"


namespace kova::app {

using detail::describe;

ApplicationManager::ApplicationManager(Collaborators collaborators, QObject *parent)
    : QObject(parent), c_(std::move(collaborators)) {
  // The check reads c_ because the parameter has already been moved from. createUINavigator,
  // announce, postUserNotification and quitApplication may stay unset; they are tested where they
  // are used.
  if (!c_.profiles || !c_.userDefaults || !c_.sharedDefaults || !c_.scheduler || !c_.connectionLog)
    throw std::invalid_argument("ApplicationManager: a required collaborator is missing");
}

// reset() empties the pointer before it destroys the navigator, so a call back into this manager
// from the navigator's destructor finds uiNavigator_ null and skips it, while the state and the
// services are still alive.
ApplicationManager::~ApplicationManager() {
  // The navigator's window may still refer to the state: drop it first, then the services.
  uiNavigator_.reset();
}

// Compares the calling thread with the thread of the QCoreApplication object. When no application
// object exists, the thread this manager belongs to takes its place. On a mismatch it logs the
// given function and line and returns false; it does not move the call to the right thread.
bool ApplicationManager::checkMainThread(const char *function, int line) const {
  const QCoreApplication *app = QCoreApplication::instance();
  const QThread *mainThread = app ? app->thread() : thread();
  if (QThread::currentThread() == mainThread) return true;
  QVLOG(kLogError, kLogModuleProduct, "Funtion - %s line - %d Error - GUI update message called on background thread",
        function, line);
  return false;
}

void ApplicationManager::initialize() {
  // The flag is set before any work, so a second or nested call returns at once. It also stays set
  // when no navigator could be made, so the start-up cannot be repeated on the same object.
  if (initialized_) return;
  initialized_ = true;
  QVLOG(kLogInfo, kLogModuleProduct, "Initialize Application Manager");
  QVLOG(kLogInfo, kLogModuleProduct, "OEM Information: short - %s full - %s",
        qPrintable(AppConfigurationInfo::GetOEMShortName()), qPrintable(AppConfigurationInfo::GetOEMFullName()));

  // The services receive this object as their host before the state exists: appState() returns
  // null until the state is built further down, so a service must not count on it while it is
  // being loaded.
  services_.loadServicesWithDelegate(this, c_.serviceFactories);
  initializationState_ = kInitServicesLoaded;

  // The state gets a pointer to the registry and callbacks that capture this, so it reads current
  // values at each call instead of copies from start-up. That holds because the manager owns the
  // state and outlives it.
  ApplicationStateInfo::Sources sources;
  sources.services = &services_;
  sources.vpnStatus = c_.vpnStatus;
  sources.vpnReadout = c_.vpnReadout;
  sources.initializationState = [this] { return initializationState_; };
  sources.profileRefreshStatus = [this] { return kovaProfileRefreshWithServerStatus; };
  sources.isKovaProfileAvailable = [this] {
    const auto p = c_.profiles->defaultProfile();
    return p && p->isInititalized();
  };
  sources.userDefaults = c_.userDefaults;
  sources.sharedDefaults = c_.sharedDefaults;
  sources.certificateInfoForData = c_.certificateInfoForData;
  sources.versionMajor = c_.versionMajor;
  sources.versionMinor = c_.versionMinor;
  sources.versionPatch = c_.versionPatch;
  sources.versionBuild = c_.versionBuild;
  sources.packageVersion = c_.packageVersion;
  appState_ = std::make_unique<ApplicationStateInfo>(std::move(sources));

  if (c_.createUINavigator) uiNavigator_ = c_.createUINavigator(*this);
  // Without a navigator the start-up ends here: the services and the state exist, but no splash,
  // check or timed step is queued and initializationState_ stays at kInitServicesLoaded (1).
  if (!uiNavigator_) {
    QVLOG(kLogError, kLogModuleProduct,
          "Failed to create UI Navigator. ApplicationManager subclass should override createUINavigator");
    QVLOG(1, kLogModuleProduct, "Failed to create UINavigator");
    return;
  }

  // These tasks are queued rather than run inside initialize(). The splash page is queued ahead of
  // showing the window, so that the window has a page to show, and the two checks come after it
  // because their banners need the window.
  c_.scheduler->post([this] { addConnectionLog(QVError::getMessageInfoDictionaryForStatus(13)); });
  c_.scheduler->post([this] {
    // The value goes down here, from 1 to 0, before it rises to 2 and 3, so the states cannot be
    // compared as if a larger number meant a later stage.
    initializationState_ = kInitSplashShown;
    pushViewController(QString::fromLatin1(pages::kSplashViewController), {}, QString());
  });
  c_.scheduler->post([this] { showApplicationWindow(); });
  c_.scheduler->post([this] { checkStringCipherKey(); });
  c_.scheduler->post([this] { checkDamagedProfileStore(); });
  loadServicesStep(0);

  kovaProfileRefreshWithServerStatus = kRefreshNoneSinceStart;
  isManualRefreshInitiated = false;
}

// The paced start: one second between the steps.
void ApplicationManager::loadServicesStep(int step) {
  // Each step arms the next one after its own work. Steps 0, 1 and 2 thus run about 1, 2 and 3
  // seconds after initialize(), and a slow step pushes back those behind it. Step 3 reaches the
  // default case and returns without arming another, which ends the chain.
  c_.scheduler->postDelayed(1000, [this, step] {
    switch (step) {
    case 0:
      initializationState_ = kInitConnectionScreenShown;
      pushViewController(QString::fromLatin1(pages::kVPNConnectionViewController), {},
                         QString::fromLatin1(kCATransitionFromRight));
      updateApplicationUI();
      break;
    case 1:
      // The state already reads kInitFinished a step before the services are told of the launch in
      // step 2, so it does not mean that handleServicesDidLoad() has run.
      initializationState_ = kInitFinished;
      updateApplicationUI();
      break;
    case 2:
      handleServicesDidLoad();
      break;
    default:
      return;
    }
    loadServicesStep(step + 1);
  });
}

// A name with no registered service drops the message without a log line, and the caller gets no
// sign of it.
void ApplicationManager::sendToService(const char *name, const Message &message) {
  if (Service *s = services_.getService(QString::fromLatin1(name))) s->sendMsg(message);
}

void ApplicationManager::handleServicesDidLoad() {
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Service loaded successfully");
  services_.sendMsgToAllServices(Message::messageWithType(msg::kApplicationDidLaunch));

  // With an update waiting, the start stops after the launch message: no network detection, no
  // preparation of the connection and no first-launch handling.
  if (c_.userDefaults->value(QStringLiteral("PerformAutoUpdateOnNextStart")).toBool()) {
    QVLOG(kLogInfo, kLogModuleProduct, "Software update is ready for installation. Not starting network detection");
    return;
  }
  const profile::KovaProfilePtr profile = c_.profiles->defaultProfile();
  // Without an initialised default profile there is nothing to detect or prepare, and control goes
  // straight to the first-launch handling.
  if (profile && profile->isInititalized()) {
    startNetworkDetectionForController(profile->defaultController());
    const auto auth = profile->defaultAuthProfile();
    // A missing authentication profile and one with an empty name are treated alike: the user is
    // shown the list to choose from. Otherwise the VPN service is told to prepare, and the message
    // carries just the profile's name.
    if (!auth || auth->name.isEmpty()) {
      presentViewController(QString::fromLatin1(pages::kIKEAuthenticationListViewController),
                            {{QString::fromLatin1(pages::keyInputAttributeKovaProfile), QVariant::fromValue(profile)}},
                            QString::fromLatin1(kCATransitionFromTop), nullptr);
    } else {
      Message m = Message::messageWithType(msg::kVPNPrepareForConnect);
      m.setItem(msg::kKovaProfileNameParameter, profile->name());
      sendToService(msg::kVPNService, m);
    }
  }
  checkAndHandleApplicationFirstLaunch();
}

void ApplicationManager::showApplicationWindow() {
  QVLOG(kLogInfo, kLogModuleProduct, "== User Event: Showing main window");
  if (!uiNavigator_) return;
  uiNavigator_->showMainWindow();
  updateApplicationUI();
}

void ApplicationManager::hideApplicationWindow() {
  QVLOG(kLogInfo, kLogModuleProduct, "== User Event: Hide main window");
  if (uiNavigator_) uiNavigator_->hideMainWindow();
}

void ApplicationManager::makeOrderFront() {
  if (uiNavigator_) uiNavigator_->orderWindowFront();
}

// Also false when there is no navigator.
bool ApplicationManager::isApplicationForeground() const {
  return uiNavigator_ && uiNavigator_->isApplicationForeground();
}

void ApplicationManager::updateApplicationUI() {
  // Called off the main thread, a method guarded this way returns without doing its work, and the
  // request is not queued for later. A worker must therefore post to the main thread itself.
  KOVA_MAIN_THREAD_OR_RETURN();
  if (uiNavigator_) uiNavigator_->updateUI();
}

// Loads the key just to learn whether that works, 0 meaning success; the bytes are not used for
// anything else here.
void ApplicationManager::checkStringCipherKey() {
  unsigned char key[24];
  const bool readable = profile::zarvoLoadStringKey(key) == 0;
  std::fill(std::begin(key), std::end(key), 0);
  if (readable) return;
  const QString path = profile::stringCipherKeyPath();
  // With an empty path the text reads "The string-cipher key file is missing or unreadable";
  // otherwise the path stands in place of "file".
  QVLOG(kLogError, kLogModuleProduct, "The string-cipher key %s is missing or unreadable",
        path.isEmpty() ? "file" : qPrintable(path));
  showMessageWithType(pages::kMessageTypeError, tr("Saved gateways unavailable"),
                      detail::errorMessage(tr("The key that protects the saved gateways is missing or unreadable."),
                                           tr("Reinstall the application. The saved gateways are kept as they are.")));
}

void ApplicationManager::checkDamagedProfileStore() {
  const QString copy = c_.profiles->damagedStoreCopy();
  if (copy.isEmpty()) return;
  showMessageWithType(pages::kMessageTypeError, tr("Saved gateways could not be read"),
                      detail::errorMessage(tr("The saved gateways could not be read; the damaged file is kept as %1.").arg(copy),
                                           tr("Add the gateways again.")));
}

void ApplicationManager::updateRefreshButtonUI() {
  KOVA_MAIN_THREAD_OR_RETURN();
  if (uiNavigator_) uiNavigator_->updateRefreshProfileButtonUI();
}

void ApplicationManager::showWarningPopup(const kova::Error &error) {
  KOVA_MAIN_THREAD_OR_RETURN();
  if (uiNavigator_) uiNavigator_->showSSLWarningPopup(error);
}

// The forced way asks nothing: it requests the disconnect and quits in the same call. The other
// way returns while the dialog is still open, and the decision arrives later in the callback.
void ApplicationManager::terminateApplication(bool force) {
  if (force) {
    stopVPNConnection();
    quitApplication();
    return;
  }
  // The question is shown inside the window, so the window has to be visible and in front before
  // the dialog opens.
  if (!isApplicationForeground()) showApplicationWindow();
  makeOrderFront();
  const QVariantMap message{
      {QString::fromLatin1(pages::keyInputAttributeDialogButton1String), tr("OK")},
      {QString::fromLatin1(pages::keyInputAttributeDialogButton2String), tr("Cancel")},
      {QString::fromLatin1(pages::keyInputAttributeDialogType), pages::kDialogTypeWarning},
      {QString::fromLatin1(kova::kLocalizedDescriptionKey), tr("Are you sure you want to quit?")},
      {QString::fromLatin1(kova::kLocalizedRecoverySuggestionErrorKey), tr("This will close any active VPN connection.")},
  };
  // Button 1 is "OK", as set in the map above; any other number leaves the application and the
  // tunnel as they are.
  showDialogWithTitle(tr("Quit"), message, [this](int button) {
    if (button == 1) stopVPNConnectionAndQuitApp();
  });
}

void ApplicationManager::pushViewController(const QString &pageClass, const QVariantMap &input,
                                            const QString &transition) {
  KOVA_MAIN_THREAD_OR_RETURN();
  // The pointers from qPrintable() and constData() refer to temporaries that die at the end of
  // this statement. They must stay in the argument list and not be kept in variables.
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Push UIController - %s. Animation - %s Attributes - %s",
        qPrintable(pageClass), qPrintable(transition), describe(input).constData());
  if (uiNavigator_) uiNavigator_->pushViewController(pageClass, input, transition);
}

void ApplicationManager::popViewControllerWithInput(const QVariantMap &input, const QString &transition) {
  KOVA_MAIN_THREAD_OR_RETURN();
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Pop UIController. Animation - %s Attributes - %s",
        qPrintable(transition), describe(input).constData());
  if (uiNavigator_) uiNavigator_->popViewControllerWithInput(input, transition);
}

void ApplicationManager::presentViewController(const QString &pageClass, const QVariantMap &input,
                                               const QString &transition, DismissCallback dismissCallback) {
  KOVA_MAIN_THREAD_OR_RETURN();
  QVLOG(kLogInfo, kLogModuleProduct,
        "== Application Event: Presenting UIController - %s. Animation - %s Attributes - %s", qPrintable(pageClass),
        qPrintable(transition), describe(input).constData());
  // Without a navigator the callback is destroyed uncalled, so a caller must not depend on it to
  // release something or to continue a flow.
  if (uiNavigator_) uiNavigator_->presentViewController(pageClass, input, transition, std::move(dismissCallback));
}

void ApplicationManager::dismissViewControllerWithAnimation(const QString &transition) {
  KOVA_MAIN_THREAD_OR_RETURN();
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Dismiss currently presenting view controller. Animation - %s",
        qPrintable(transition));
  if (uiNavigator_) uiNavigator_->dismissViewControllerWithAnimation(transition);
}

// An empty entry is dropped. Any other entry is stored before the navigator is looked at, so it is
// recorded even when there is no window to show it.
void ApplicationManager::addConnectionLog(const QVariantMap &entry) {
  KOVA_MAIN_THREAD_OR_RETURN();
  QVLOG(kLogDebug, kLogModuleProduct, "== Connection Log Event: Log - %s", describe(entry).constData());
  if (entry.isEmpty()) return;
  c_.connectionLog->addLog(entry);
  if (!uiNavigator_) return;
  uiNavigator_->connectionLogAdded(entry);
  // A full refresh for each entry is limited to top pages that ask for continuous updates.
  if (uiNavigator_->topViewControllerNeedsContinuousRefresh()) updateApplicationUI();
}

void ApplicationManager::willDisplayLogon(const QString &lastLogon) {
  QVLOG(3, kLogModuleProduct, "== VPN Event: Last Successful Logon Time - %s", qPrintable(lastLogon));
  addConnectionLog({{QString::fromLatin1(kova::kConnectionLogStringKey), tr("Last Logon %1").arg(lastLogon)}});
}

void ApplicationManager::handleExternalEvent(const Message &message) {
  KOVA_MAIN_THREAD_OR_RETURN();
  QVLOG(kLogDebug, kLogModuleProduct, "== Custom Event: Event Info - %s", qPrintable(message.description()));
  // A message without a type is dropped before it reaches any service. The window is refreshed
  // after the services have been handed the message.
  if (message.messageType().isEmpty()) return;
  services_.sendMsgToAllServices(message);
  updateApplicationUI();
}

// Opens at most one page per call, with login ahead of connection and connection ahead of
// settings. The bit that was served is cleared and the rest goes to the navigator. With login and
// settings both set, for example, the login page is pushed and the settings bit is forwarded.
void ApplicationManager::handleInputAction(uint64_t actions) {
  KOVA_MAIN_THREAD_OR_RETURN();
  QVLOG(kLogDebug, kLogModuleProduct, "== Custom Event: Input Actions  - %llu", static_cast<unsigned long long>(actions));
  if (actions == 0) return;
  if (actions & pages::kInputActionLogin) {
    actions &= ~pages::kInputActionLogin;
    pushViewController(QString::fromLatin1(pages::kLoginViewController), {}, QString::fromLatin1(kCATransitionFromRight));
  } else if (actions & pages::kInputActionConnection) {
    actions &= ~pages::kInputActionConnection;
    pushViewController(QString::fromLatin1(pages::kVPNConnectionViewController), {},
                       QString::fromLatin1(kCATransitionFromRight));
  } else if (actions & pages::kInputActionSettings) {
    actions &= ~pages::kInputActionSettings;
    presentViewController(QString::fromLatin1(pages::kSettingViewController), {},
                          QString::fromLatin1(kCATransitionFromTop), nullptr);
  }
  if (actions != 0) {
    // Posted so that the page opened above is requested before the navigator handles the remaining
    // bits. The navigator is tested inside the task, when it is really needed.
    c_.scheduler->post([this, actions] {
      if (uiNavigator_) uiNavigator_->handleInputAction(actions);
    });
  }
}

void ApplicationManager::showMessageWithType(unsigned type, const QString &title, const QVariantMap &message) {
  KOVA_MAIN_THREAD_OR_RETURN();
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Show Message - %s", describe(message).constData());
  if (uiNavigator_) uiNavigator_->showMessageWithType(type, title, message);
}

void ApplicationManager::hideMessage() {
  KOVA_MAIN_THREAD_OR_RETURN();
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Hide Message");
  if (uiNavigator_) uiNavigator_->hideMessage();
}

void ApplicationManager::hideErrorMessage() {
  KOVA_MAIN_THREAD_OR_RETURN();
  if (uiNavigator_) uiNavigator_->hideErrorMessage();
}

void ApplicationManager::showDialogWithTitle(const QString &title, const QVariantMap &message, DialogCallback callback) {
  KOVA_MAIN_THREAD_OR_RETURN();
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Show Dialog Title - %s Message - %s", qPrintable(title),
        describe(message).constData());
  // The callback passes to the navigator; when there is none it is dropped without an answer,
  // which a caller must not take for "Cancel".
  if (uiNavigator_) uiNavigator_->showDialogWithTitle(title, message, std::move(callback));
}

void ApplicationManager::closeDialog() {
  QVLOG(kLogInfo, kLogModuleProduct, "== Application Event: Close Dialog");
  if (uiNavigator_) uiNavigator_->closeDialog();
}

void ApplicationManager::disconnectVPNDueToConflict() {
  const auto error = QVError::errorWithCode(-36);
  QVLOG(kLogInfo, kLogModuleProduct, "== VPN connection disconnected. Error - %s",
        error ? qPrintable(error->localizedDescription()) : "");
  // The same user info fills both the log entry and the banner. When the code has no error or the
  // info is empty, the method ends before the tunnel is touched.
  if (!error || error->userInfo.isEmpty()) return;
  stopVPNConnection();
  addConnectionLog(error->userInfo);
  showMessageWithType(pages::kMessageTypeError, tr("VPN disconnected"), error->userInfo);
  updateApplicationUI();
}

void ApplicationManager::screenLocked() {
  QVLOG(kLogInfo, kLogModuleProduct, "Device Locked");
  isDeviceLocked_ = true;
}

void ApplicationManager::screenUnlocked() {
  QVLOG(kLogInfo, kLogModuleProduct, "Device Unlocked");
  // Cleared before the wake message goes out, so a service that asks the manager while handling it
  // no longer sees a locked device.
  isDeviceLocked_ = false;
  handleExternalEvent(Message::messageWithType(msg::kWorkspaceWake));
}

void ApplicationManager::stopVPNConnection() {
  QVLOG(kLogInfo, kLogModuleProduct, "== User Event: Request to stop vpn connection");
  // Before initialize() has built the state there is no status to read, and Invalid is used
  // instead.
  const VpnState status = appState_ ? appState_->vpnStatus() : VpnState::Invalid;
  if (vpnStateActive(status)) {
    Message m = Message::messageWithType(msg::kVPNDisconnect);
    m.setItem(msg::kUserDisconnectedConnectionParameter, true);
    sendToService(msg::kVPNService, m);
  }
  // Runs whether or not a disconnect was sent, so stopping with no active tunnel still goes
  // through the profile refresh handling and clears the manual-refresh mark.
  handleRefreshKovaProfileWithXML();
  isManualRefreshInitiated = false;
}

void ApplicationManager::stopVPNConnectionAndQuitApp() {
  QVLOG(kLogInfo, kLogModuleProduct, "== User Event: Request to stop vpn connection and Quit app");
  const VpnState status = appState_ ? appState_->vpnStatus() : VpnState::Invalid;
  if (!vpnStateActive(status)) {
    QVLOG(kLogInfo, kLogModuleProduct, "User Quiting the App");
    quitApplication();
    return;
  }
  // With an active tunnel this method does not quit by itself: the message hands both the
  // disconnect and the quitting to the VPN service, so the tunnel can come down first.
  Message m = Message::messageWithType(msg::kVPNDisconnectAndQuitKova);
  m.setItem(msg::kUserDisconnectedConnectionParameter, true);
  sendToService(msg::kVPNService, m);
}

void ApplicationManager::startNetworkDetectionForController(const std::optional<profile::Controller> &controller) {
  QVLOG(kLogDebug, kLogModuleProduct, "Starting network detection for controller - %s",
        controller ? qPrintable(controller->description()) : "");
  Message m = Message::messageWithType(msg::kNTStartDetection);
  // Without a controller the detection still starts; the message then simply lacks the parameter,
  // and the receiver has to allow for that.
  if (controller) m.setItem(msg::kControllerParameter, QVariant::fromValue(*controller));
  sendToService(msg::kConnectionManager, m);
}

void ApplicationManager::stopNetworkDetection() {
  QVLOG(kLogDebug, kLogModuleProduct, "Stopping network detection");
  sendToService(msg::kConnectionManager, Message::messageWithType(msg::kNTStopDetection));
}

void ApplicationManager::sendToAllServices(const Message &message) { services_.sendMsgToAllServices(message); }

void ApplicationManager::announce(const QString &text) {
  if (c_.announce) c_.announce(text);
}

void ApplicationManager::postNotification(const QString &title, const QString &subtitle, const QString &text) {
  if (c_.postUserNotification) c_.postUserNotification(title, subtitle, text);
}

// Does nothing when no quit function was supplied, so callers must not assume that the application
// is ending once this returns.
void ApplicationManager::quitApplication() {
  if (c_.quitApplication) c_.quitApplication();
}

} // namespace kova::app
