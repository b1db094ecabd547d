// The VPN service's callbacks: states, session data, errors, refresh results, failover,
// reconnects and session limits; the per-connection session-expiry warnings.
#include "app/manager/application_manager.h"

#include <QCoreApplication>

#include <algorithm>
#include <limits>
#include <QPointer>

#include "app/bus/message_types.h"
#include "app/manager/application_manager_internal.h"
#include "support/log/logger.h"
#include "support/errors/connection_texts.h"

namespace kova::app {

using detail::describe;
using detail::freeTextEntry;
using detail::latin;

namespace {
// Without an error the result is an empty array, whose constData is an empty string and not null,
// so it can go straight to a %s in the log calls.
QByteArray errorText(const std::optional<kova::Error> &error) {
  return error ? describe(error->userInfo) : QByteArray();
}
// Leaves the window up for two seconds after a connect before it is hidden.
constexpr int kHideWindowAfterConnectMs = 2000;
constexpr int kRouteMonitorDelayMs = 30000;
// Comes to 52,704,000 minutes. The LL suffix makes the whole product 64-bit, and in seconds the
// limit is 3,162,240,000, already more than a 32-bit int holds.
constexpr qint64 kMaxSessionMinutes = 100LL * 366 * 24 * 60;
// The scheduler takes its delay as an int. The largest one, 2,147,483,647 ms, is a little under 25
// days.
constexpr qint64 kMaxTimerMs = std::numeric_limits<int>::max();

// The banner's words for a failed connection, from the one table: the code's title, the
// provider's cause as the detail line and the code's advice. An error outside the product's
// catalogue (a system error) keeps its own words.
QVariantMap bannerMessage(VpnState state, const kova::Error &error) {
  // Only negative codes are looked up as errors; zero and positive codes give no row and keep the
  // error's own words.
  const ZarvoCodeDescription *row = error.code < 0 ? QVError::getErrorDescription(error.code) : nullptr;
  // The domain must match too: a system error may carry the same number as a catalogue entry, and
  // the number alone would then give it the wrong text.
  if (!row || error.domain != QLatin1String(row->domain)) return error.userInfo;
  const QString cause = error.userInfo.value(latin(kLocalizedFailureReasonKey)).toString();
  const ConnectionTexts texts = connectionTexts(state, error.code, cause);
  QVariantMap message = error.userInfo; // the connection log's line and the status code stay
  message.insert(latin(kLocalizedDescriptionKey), texts.bannerTitle);
  // Without a cause the key is removed, not set to an empty text, so that no detail is offered
  // where none was given.
  if (cause.isEmpty())
    message.remove(latin(kLocalizedFailureReasonKey));
  else
    message.insert(latin(kLocalizedFailureReasonKey), texts.bannerDetail);
  message.insert(latin(kLocalizedRecoverySuggestionErrorKey), texts.bannerAdvice);
  return message;
}

// A refreshed profile that could not be stored is lost at the next start: always say so, with
// the folder and the cause the store gave.
void showRefreshNotSaved(ApplicationManager &manager, const std::optional<kova::Error> &error) {
  // Acts on code -4 alone; a missing error or another code shows nothing here and is left to the
  // caller.
  if (error && error->code == -4)
    manager.showMessageWithType(
        pages::kMessageTypeError, ApplicationManager::tr("VPN configuration update failed"),
        detail::saveFailureMessage(error->userInfo.value(QLatin1String(profile::kLocalizedFailureReasonKey)).toString()));
}
} // namespace

// A notification's body says in a sentence which gateway and which authentication profile.
QString ApplicationManager::defaultGatewayAndAuthText(bool connected) const {
  // Without a default profile or a gateway address the text is empty. With gateway G and
  // authentication profile P it reads "Connected to the gateway G with the authentication profile
  // P."; without P it ends after G.
  const profile::KovaProfilePtr profile = c_.profiles->defaultProfile();
  QString address, auth;
  if (profile) {
    if (const auto g = profile->defaultController()) address = g->external_ip();
    if (const auto a = profile->defaultAuthProfile()) auth = a->name;
  }
  if (address.isEmpty()) return QString();
  const QString where = connected ? tr("Connected to the gateway %1").arg(address)
                                  : tr("Disconnected from the gateway %1").arg(address);
  return auth.isEmpty() ? where + QLatin1Char('.') : tr("%1 with the authentication profile %2.").arg(where, auth);
}

// Records the state first: log entries, warnings, banner and pages. It then posts the change to
// the services, and only for Connected goes on to the delayed and per-connection work.
void ApplicationManager::vpnStateDidChange(const QString &service, VpnState state) {
  QVLOG(kLogInfo, kLogModuleProduct, "== VPN Event: Service - %s VPN State changed - %s", qPrintable(service),
        qPrintable(vpnStateName(state)));
  // Raised on every state change, so that delayed tasks can tell whether their connection is still
  // the same one. A task posted at 5 does nothing after a drop (6) and a reconnect (7), although
  // the VPN is connected again.
  ++connectedGeneration_;
  // Read once at the top, so that stopping the route monitor and scheduling it work on the same
  // profile.
  const profile::KovaProfilePtr connection = appState_ ? appState_->currentConnectionProfile() : nullptr;
  if (state == VpnState::Connected) addConnectionLog(QVError::getMessageInfoDictionaryForStatus(2));
  if (state == VpnState::Disconnected) {
    addConnectionLog(QVError::getMessageInfoDictionaryForStatus(3));
    if (c_.isVoiceOverEnabled && c_.isVoiceOverEnabled())
      postNotification(tr(connectionTexts(VpnState::Disconnected).notification), QString(), defaultGatewayAndAuthText(false));
    // The monitor is stopped only for a profile that enables it, the same condition under which
    // scheduleRouteMonitor starts it.
    if (connection && connection->isRouteMonitorEnabled() && c_.stopRouteMonitor) c_.stopRouteMonitor();
  }
  // Any state but Connected ends the session's warnings, including the states on the way to a new
  // connection.
  if (state != VpnState::Connected) disarmSessionExpiryWarnings();
  // A connect under way or made: the error banner of the last attempt is over.
  if (vpnStateActive(state)) hideErrorMessage();
  updateApplicationUI();

  // Read now and carried into the posted task, because the answer may have changed by the time
  // that task runs.
  const bool byUser = appState_ && appState_->isVPNDisconnectedByUser();
  c_.scheduler->post([this, state, byUser] {
    Message m = Message::messageWithType(msg::kVPNConnectionChange);
    m.setItem(msg::kUserDisconnectedConnectionParameter, byUser);
    m.setItem(msg::kVPNConnectStatus, vpnStateRaw(state));
    sendToAllServices(m);
  });

  // What follows belongs to an established connection only; steps for other states must stand
  // above this line.
  if (state != VpnState::Connected) return;
  const quint64 generation = connectedGeneration_;
  c_.scheduler->postDelayed(kHideWindowAfterConnectMs, [this, generation] {
    // The generation catches a connection that was replaced within the two seconds, the state
    // check one that is no longer up.
    if (generation != connectedGeneration_ || !appState_ || !appState_->isVPNConnected()) return;
    if (c_.isVoiceOverEnabled && c_.isVoiceOverEnabled())
      postNotification(tr(connectionTexts(VpnState::Connected).notification), QString(), defaultGatewayAndAuthText(true));
    hideApplicationWindow();
  });
  if (appState_ && !appState_->lastlogon().isEmpty()) willDisplayLogon(appState_->lastlogon());
  downloadAndSaveLogo();
  // Armed after the connection is up, since the warnings count from the connection time already
  // elapsed.
  armSessionExpiryWarnings();
  scheduleRouteMonitor(connection);
}

void ApplicationManager::scheduleRouteMonitor(const profile::KovaProfilePtr &profile) {
  if (!profile || !profile->isRouteMonitorEnabled()) {
    QVLOG(kLogInfo, kLogModuleProduct, "route monitoring not enabled");
    return;
  }
  // Read at scheduling time, so the monitor starts with the setting this connection was made with
  // even if the profile is refreshed during the delay.
  const bool split = profile->loginAttributes().value(QStringLiteral("kova_split_tunneling")).toBool();
  QVLOG(kLogInfo, kLogModuleProduct, "route monitoring enabled");
  const quint64 generation = connectedGeneration_;
  c_.scheduler->postDelayed(kRouteMonitorDelayMs, [this, split, generation] {
    // The connection may have ended or been replaced during the 30 seconds, and then a monitor
    // started for it would watch the wrong one.
    if (generation != connectedGeneration_ || !appState_ || !appState_->isVPNConnected() || !c_.startRouteMonitor)
      return;
    QPointer<ApplicationManager> self(this);
    c_.startRouteMonitor(split, [self](int result) {
      // Only a result of 1 leads to a disconnect; any other result is ignored.
      if (result != 1) return;
      // Back to the main thread, where the manager is looked at (it may be gone by then).
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [self] {
            if (!self) return;
            // The monitor is stopped before the disconnect is requested, so it is not left running
            // for a tunnel that is going down.
            if (self->c_.stopRouteMonitor) self->c_.stopRouteMonitor();
            self->disconnectVPNDueToConflict();
          },
          Qt::QueuedConnection);
    });
  });
}

// Warnings 5 minutes and 1 minute before the profile's maximum session time, from timers of
// this connection (a session update need not land in the exact second).
void ApplicationManager::armSessionExpiryWarnings() {
  // Raising the number also retires timers from an earlier arming, so a second call does not
  // produce each warning twice.
  const quint64 generation = ++sessionExpiryGeneration_;
  const profile::KovaProfilePtr profile = appState_ ? appState_->currentConnectionProfile() : nullptr;
  if (!profile) return;
  // Minutes beyond a century are taken as a century: the seconds and milliseconds below stay
  // far inside 64 bits.
  const qint64 minutesLimit = std::min<qint64>(
      profile->loginAttributes().value(QStringLiteral("kova_max_timeout")).toLongLong(), kMaxSessionMinutes);
  // A missing or unreadable attribute converts to 0, and so does a limit of 0 itself. The next
  // line treats these, and negative values, as no session limit.
  const qint64 limit = minutesLimit * 60;
  if (limit <= 0) return;
  // appState_ needs no test here: the profile came from it, so a null one has already led to the
  // return above.
  const qint64 elapsed = qint64(appState_->connectionTime());
  const struct {
    qint64 before;
    int minutes;
  } warnings[] = {{300, 5}, {60, 1}};
  for (const auto &w : warnings) {
    // For a 60 minute limit, 3600 s, and a fresh session the warnings are due after 3300 s and
    // 3540 s. With 3400 s elapsed the first gives -100 and is skipped, while the second is still
    // due in 140 s.
    const qint64 due = limit - w.before - elapsed;
    // A warning whose moment has passed is dropped rather than shown late with a wrong number of
    // minutes. Exactly 0 is kept and shown at once.
    if (due < 0) continue;
    const int minutes = w.minutes;
    // due is 64-bit and bounded by the capped limit, so turning it into milliseconds cannot
    // overflow.
    postAfter(due * 1000, generation, [this, minutes] {
      postNotification(tr("VPN session will expire"),
                       minutes == 1 ? tr("Time left- %1 min").arg(minutes) : tr("Time left- %1 mins").arg(minutes),
                       QString());
    });
  }
}

// A timer holds at most kMaxTimerMs: a longer pause runs as a chain of such timers, each
// checking that the session is still the one that armed it.
void ApplicationManager::postAfter(qint64 milliseconds, quint64 generation, std::function<void()> task) {
  const qint64 step = std::min<qint64>(milliseconds, kMaxTimerMs);
  // A 30 day pause is 2,592,000,000 ms: the first timer takes 2,147,483,647 and 444,516,353 remain
  // for the second. A pause that fits one timer leaves 0, and the task then runs directly.
  const qint64 rest = milliseconds - step;
  // The lambda is mutable because it moves the task onward, either to the next timer in the chain
  // or into the call.
  c_.scheduler->postDelayed(int(step), [this, rest, generation, task = std::move(task)]() mutable {
    // The caller's generation is handed along unchanged, so a chain armed for an old session ends
    // at its next timer.
    if (generation != sessionExpiryGeneration_) return;
    if (rest > 0)
      postAfter(rest, generation, std::move(task));
    else
      task();
  });
}

// Takes no timer back: pending ones still fire, find another number and do nothing. Calling this
// with nothing armed does no harm.
void ApplicationManager::disarmSessionExpiryWarnings() { ++sessionExpiryGeneration_; }

void ApplicationManager::vpnConfigurationDidChange(const QString &service, const profile::KovaProfilePtr &profile) {
  QVLOG(kLogInfo, kLogModuleProduct, "== VPN Event: Service - %s VPN configuration changed - %s", qPrintable(service),
        profile ? qPrintable(profile->name()) : "");
  addConnectionLog(QVError::getMessageInfoDictionaryForStatus(12));
  updateApplicationUI();
}

// The new data is not used here. It only prompts a refresh, and only when the page on top asks for
// a continuous one, so other pages are not redrawn with each update.
void ApplicationManager::vpnSessionInfoDidUpdate(const QString &, const vendordata::QVVPNSessionInfo &) {
  if (uiNavigator_ && uiNavigator_->topViewControllerNeedsContinuousRefresh()) updateApplicationUI();
}

void ApplicationManager::vpnSessionStatisticsDidUpdate(const QString &, const vendordata::QVVPNSessionStats &) {
  if (uiNavigator_ && uiNavigator_->topViewControllerNeedsContinuousRefresh()) updateApplicationUI();
}

// Session updates are asked for only while the application is in the foreground.
bool ApplicationManager::applicationNeedSessionUpdates() const { return isApplicationForeground(); }

void ApplicationManager::vpnDisconnectedWithError(const QString &service, const std::optional<kova::Error> &error) {
  QVLOG(kLogInfo, kLogModuleProduct, "== VPN Event: Service - %s VPN connection disconnected. Error - %s",
        qPrintable(service), errorText(error).constData());
  // An error with an empty userInfo has nothing to show, so it is treated like a missing one:
  // logged above and followed only by the refresh.
  if (error && !error->userInfo.isEmpty()) {
    addConnectionLog(error->userInfo);
    // The connection log received the error's own entry; the banner and the notification below use
    // the words from bannerMessage, so that both say the same.
    const QVariantMap message = bannerMessage(VpnState::Disconnected, *error);
    showMessageWithType(pages::kMessageTypeError, tr("VPN disconnected"), message);
    // The desktop's notification says why, as the banner does; it follows the plain
    // "VPN Disconnected" one, which the notification centre then replaces.
    if (c_.isVoiceOverEnabled && c_.isVoiceOverEnabled()) {
      // The notification's body is the cause if there is one, otherwise the advice.
      const QString reason = message.value(latin(kLocalizedFailureReasonKey)).toString();
      postNotification(tr("VPN disconnected"), message.value(latin(kLocalizedDescriptionKey)).toString(),
                       reason.isEmpty() ? message.value(latin(kLocalizedRecoverySuggestionErrorKey)).toString() : reason);
    }
  }
  updateApplicationUI();
}

void ApplicationManager::vpnFailedToStartConnection(const QString &service, int authenticationType,
                                                    const std::optional<kova::Error> &error) {
  QVLOG(kLogInfo, kLogModuleProduct,
        "== VPN Event: Service - %s VPN failed to start vpn connection for authentication type - %d Error - %s",
        qPrintable(service), authenticationType, errorText(error).constData());
  // Unlike a disconnect, a failed start is reported even without an error; the log entry and the
  // message then get an empty map.
  const QVariantMap info = error ? error->userInfo : QVariantMap();
  addConnectionLog(info);
  showMessageWithType(pages::kMessageTypeError, tr("Failed to start VPN connection"),
                      error ? bannerMessage(VpnState::Disconnected, *error) : info);
}

void ApplicationManager::vpnConfigurationFailed(const QString &service, const std::optional<kova::Error> &error) {
  QVLOG(kLogInfo, kLogModuleProduct, "== VPN Event: Service - %s VPN failed to configure vpn connection. Error - %s",
        qPrintable(service), errorText(error).constData());
  const QVariantMap info = error ? error->userInfo : QVariantMap();
  addConnectionLog(info);
  // Shows the error's own words and does not go through bannerMessage, whose texts are for
  // connection failures.
  showMessageWithType(pages::kMessageTypeError, tr("VPN configuration update failed"), info);
}

void ApplicationManager::vpnOperationFailedWitError(const QString &service, const std::optional<kova::Error> &error) {
  QVLOG(kLogInfo, kLogModuleProduct, "== VPN Event: Service - %s. VPN operation failed with error - %s",
        qPrintable(service), errorText(error).constData());
  // Without an error the failure is only written to the log.
  if (error) showMessageWithType(pages::kMessageTypeError, tr("This operation Failed"), error->userInfo);
}

void ApplicationManager::vpnConfigRefreshStarted(const QString &service) {
  QVLOG(kLogInfo, kLogModuleProduct, "== VPN Event: Service - %s VPN configuration refresh started", qPrintable(service));
  // Set here as well as in handleRefreshKovaProfileFromServer, because a refresh can also begin
  // without the user asking for it.
  kovaProfileRefreshWithServerStatus = kRefreshRunning;
  c_.scheduler->post([this] { updateRefreshButtonUI(); });
}

void ApplicationManager::vpnConfigRefreshDidFail(const QString &service, const std::optional<kova::Error> &error) {
  QVLOG(kLogInfo, kLogModuleProduct, "== VPN Event: Service - %s VPN configuration update failed - %s",
        qPrintable(service), errorText(error).constData());
  addConnectionLog(QVError::getMessageInfoDictionaryForStatus(-7));
  // Comes before the manual or background choice, so a profile that could not be stored is
  // reported in both cases.
  showRefreshNotSaved(*this, error);
  // A manual refresh gets a log entry and an announcement. A background one shows a message only
  // while connected and only for code -7, which cannot coincide with the -4 handled just above.
  if (isManualRefreshInitiated) {
    addConnectionLog(QVError::getMessageInfoDictionaryForStatus(-35));
    announce(tr("Profile refresh failed"));
    // Cleared once reported; otherwise the next background failure would be announced as the
    // user's own refresh.
    isManualRefreshInitiated = false;
  } else if (appState_ && appState_->isVPNConnected() && error && error->code == -7) {
    showMessageWithType(pages::kMessageTypeError, tr("VPN configuration update failed"), error->userInfo);
  }
  kovaProfileRefreshWithServerStatus = kRefreshFailed;
  c_.scheduler->post([this] { updateApplicationUI(); });
}

void ApplicationManager::vpnConfigRefreshDidSuccess(const QString &service, const profile::KovaProfilePtr &profile) {
  QVLOG(kLogInfo, kLogModuleProduct, "== VPN Event: Service - %s VPN configuration refresh successful - %s",
        qPrintable(service), profile ? qPrintable(profile->name()) : "");
  addConnectionLog(QVError::getMessageInfoDictionaryForStatus(9));
  isManualRefreshInitiated = false;
  // Set before saveUpdatedConfig, which posts the refresh of the pages, so that the refresh finds
  // the new status.
  kovaProfileRefreshWithServerStatus = kRefreshSucceeded;
  saveUpdatedConfig(profile);
}

void ApplicationManager::vpnConfigRefreshWithXMLDidSuccess(const QString &service,
                                                           const profile::KovaProfilePtr &profile) {
  QVLOG(kLogInfo, kLogModuleProduct, "== VPN Event: Service - %s VPN configuration refresh with XML successful - %s",
        qPrintable(service), profile ? qPrintable(profile->name()) : "");
  // Neither the refresh status nor the manual flag is touched: those belong to the refresh from
  // the server.
  saveUpdatedConfig(profile);
}

void ApplicationManager::vpnConfigRefreshWithXMLDidFail(const QString &service, const std::optional<kova::Error> &error) {
  QVLOG(kLogInfo, kLogModuleProduct, "== VPN Event: Service - %s VPN configuration refresh with XML failed - %s",
        qPrintable(service), errorText(error).constData());
  addConnectionLog(QVError::getMessageInfoDictionaryForStatus(-35));
  showRefreshNotSaved(*this, error);
  c_.scheduler->post([this] { updateApplicationUI(); });
}

void ApplicationManager::saveUpdatedConfig(const profile::KovaProfilePtr &profile) {
  if (profile) {
    // The profile is made the default before the save, so that the save covers it. A null profile
    // changes nothing in the store and leads only to the refresh below.
    c_.profiles->setDefaultProfile(profile);
    c_.profiles->saveProfilesToConfigStore();
  }
  c_.scheduler->post([this] { updateApplicationUI(); });
}

void ApplicationManager::willFailoverTo(const QString &service, const profile::Controller &controller) {
  QVLOG(kLogError, kLogModuleProduct, "== VPN Event: Service - %s Performing connection failover with controller - %s",
        qPrintable(service), qPrintable(controller.description()));
  // Failover has no fixed status entry here: the line names the server, so it is built as free
  // text.
  addConnectionLog(freeTextEntry(tr("Failover: connecting to server %1").arg(controller.external_ip())));
}

void ApplicationManager::reconnectAttempt(const QString &service, quint64 attempt, quint64 maxAttempt,
                                          const profile::Controller &controller) {
  QVLOG(kLogError, kLogModuleProduct,
        "== VPN Event: Service - %s Performing re-connect attempt %ld maxAttempts - %ld with controller - %s",
        qPrintable(service), long(attempt), long(maxAttempt), qPrintable(controller.description()));
  // Numbers the attempts for the user, for example "Reconnecting... attempt 2 out of 5". Each
  // attempt adds its own line.
  addConnectionLog(freeTextEntry(tr("Reconnecting... attempt %1 out of %2").arg(attempt).arg(maxAttempt)));
}

void ApplicationManager::vpnDisconnectedMaxReconnectAttempted(const QString &service, quint64 attempts,
                                                              const profile::Controller &controller) {
  QVLOG(kLogError, kLogModuleProduct,
        "== VPN Event: Service - %s VPN disconnected. Max reconnect attempt reached %ld with controller - %s",
        qPrintable(service), long(attempts), qPrintable(controller.description()));
  addConnectionLog(freeTextEntry(tr("Cannot reconnect- Maximum attempts reached")));
  // The page on top is dismissed before the message is shown, so that the message is not covered
  // by it.
  dismissViewControllerWithAnimation(latin(kCATransitionFromTop));
  showMessageWithType(pages::kMessageTypeError, tr("VPN reconnect failed"),
                      detail::errorMessage(tr("Cannot reconnect- Maximum attempts reached."), tr("Reconnect manually.")));
}

void ApplicationManager::vpnConnectionMaxSessionTimeoutReached(const QString &service, double limit) {
  QVLOG(kLogError, kLogModuleProduct, "== VPN Event: Service - %s Max session timeout reached - %f",
        qPrintable(service), limit);
  // The limit passed in is only written to the log above; the user's texts do not state it.
  addConnectionLog(QVError::getMessageInfoDictionaryForStatus(10));
  QVariantMap message = detail::errorMessage(tr("VPN Disconnected due to session timeout"),
                                             tr("Reconnect to establish VPN connection"));
  message.insert(latin(pages::keyInputAttributeDialogButton1String), tr("OK"));
  message.insert(latin(pages::keyInputAttributeDialogType), pages::kDialogTypeConfirmation);
  // No callback is given: OK just closes the dialog, and a new connection is left to the user.
  showDialogWithTitle(tr("VPN disconnected"), message, nullptr);
}

} // namespace kova::app
