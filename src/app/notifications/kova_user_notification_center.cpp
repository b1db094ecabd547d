/*
 * Sends desktop notifications as asynchronous D-Bus calls and turns the user's activation of one
 * into a message for a component. A post asks the service to close what is on record, waits for
 * the delay, then delivers. The id in the service's reply becomes the key in delivered_ under
 * which the user information is kept. Both signal handlers look ids up in that map, so a signal
 * with an unknown id changes nothing.
 */
#include "app/notifications/kova_user_notification_center.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMetaObject>
#include <QTimer>

#include "app/bus/message.h"
#include "app/bus/service_delegate.h"
#include "support/config/app_configuration_info.h"
#include "support/foundation/masked_dump.h"
#include "support/log/logger.h"

namespace kova::app {
namespace {

#define NC_LOG(level, ...) QVPrintLogMsgA((level), kLogModuleProduct, __FILE__, __func__, __LINE__, __VA_ARGS__)

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr int kCallTimeoutMs = 5000;

// Tests presence only; the values may still be empty. The same test decides whether a notification
// offers an action and whether an activation is routed.
bool hasRoute(const QVariantMap &userInfo) {
  return userInfo.contains(kKovaUserNotificationTypeKey) && userInfo.contains(kKovaUserNotificationActionListner);
}

} // namespace

KovaUserNotificationCenter::KovaUserNotificationCenter(QDBusConnection bus, ServiceDelegate *hub, int deliveryDelayMs,
                                                       QObject *parent)
    : QObject(parent), bus_(std::move(bus)), hub_(hub), deliveryDelayMs_(deliveryDelayMs) {
  NC_LOG(kLogDebug, "Initializing Kova user notification center");
  // Naming the service makes the bus library take these signals only from its owner.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
               SLOT(onActionInvoked(uint, QString)));
  bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
               SLOT(onNotificationClosed(uint, uint)));
}

KovaUserNotificationCenter::~KovaUserNotificationCenter() {
  bus_.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
  bus_.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint)));
}

void KovaUserNotificationCenter::postUserNotificationWithTitle(const QString &title, const QString &subTitle,
                                                               const QString &informativeText,
                                                               const QVariantMap &userInfo) {
  Pending n;
  n.title = title;
  QStringList lines;
  if (!subTitle.isEmpty()) lines << subTitle;
  if (!informativeText.isEmpty()) lines << informativeText;
  // Servers may read the body as markup: show the texts as they are.
  n.text = lines.join('\n');
  // Only the body is escaped: "R&D" goes to the service as "R&amp;D", while the fallback receives
  // n.text as it was given.
  n.body = n.text.toHtmlEscaped();
  n.userInfo = userInfo;
  NC_LOG(kLogDebug, "Posting user notification - %s: %s", title.toUtf8().constData(),
         foundation::maskedDescription(userInfo).toUtf8().constData());
  removeAllDeliveredNotifications();
  // The lambda keeps its own copy of n, since the local is gone when the timer fires. With this
  // object as context, the delivery is dropped if the centre is destroyed first.
  QTimer::singleShot(deliveryDelayMs_, this, [this, n] { deliver(n); });
}

void KovaUserNotificationCenter::removeAllDeliveredNotifications() {
  for (const auto &entry : delivered_) {
    QDBusMessage close = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    close << entry.first;
    bus_.asyncCall(close, kCallTimeoutMs);
  }
  // The map is emptied without waiting for the close calls, so the NotificationClosed signals that
  // follow find no entry to erase.
  delivered_.clear();
}

void KovaUserNotificationCenter::deliver(const Pending &n) {
  // Notify takes its arguments by position and type: uint(0) replaces no existing notification,
  // and int(-1) leaves the expiry time to the server.
  QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  // Actions are listed as pairs of key and label; "default" is the key for activating the
  // notification itself.
  const QStringList actions = hasRoute(n.userInfo) ? QStringList{QStringLiteral("default"), QStringLiteral("Open")}
                                                   : QStringList{};
  const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("com.zarvo.kova.MacKova")},
                          {QStringLiteral("sound-name"), QStringLiteral("message-new-instant")}};
  // The application's icon by its theme name, as its desktop entry names it.
  notify << AppConfigurationInfo::GetProductName() << uint(0) << QStringLiteral("com.zarvo.kova.MacKova") << n.title << n.body << actions << hints
         << int(-1);
  // The watcher is a child of the centre and goes with it, so a late reply can't reach a destroyed
  // object.
  auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(notify, kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, n](QDBusPendingCallWatcher *w) {
    QDBusPendingReply<uint> reply = *w;
    // The watcher is still emitting its signal here, so its deletion has to wait for the event
    // loop.
    w->deleteLater();
    const QVariantMap &userInfo = n.userInfo;
    // A call that times out counts as an error too, so a slow service also leads to the fallback.
    if (reply.isError()) {
      NC_LOG(kLogError, "Can't post user notification. Error - %s", reply.error().message().toUtf8().constData());
      if (fallback_) fallback_(n.title, n.text, userInfo);
      return;
    }
    delivered_[reply.value()] = userInfo;
    NC_LOG(kLogDebug, "User notification delivered - %u", reply.value());
  });
}

void KovaUserNotificationCenter::onActionInvoked(uint id, const QString &actionKey) {
  auto it = delivered_.find(id);
  if (it == delivered_.end()) return;  // not ours, or already handled
  // Copied because the erase destroys the entry. Erasing before anything is sent makes a second
  // signal for the same id end at the lookup above.
  const QVariantMap userInfo = it->second;
  delivered_.erase(it);
  NC_LOG(kLogDebug, "User notification activated - %u (%s)", id, actionKey.toUtf8().constData());
  QDBusMessage close = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
  close << id;
  bus_.asyncCall(close, kCallTimeoutMs);
  handleNotificationActivation(userInfo);
}

void KovaUserNotificationCenter::onNotificationClosed(uint id, uint) { delivered_.erase(id); }

void KovaUserNotificationCenter::handleNotificationActivation(const QVariantMap &userInfo) {
  if (!hasRoute(userInfo)) return;
  QMetaObject::invokeMethod(
      this,
      [this, userInfo] {
        const QString type = userInfo.value(kKovaUserNotificationTypeKey).toString();
        const QString listener = userInfo.value(kKovaUserNotificationActionListner).toString();
        NC_LOG(kLogDebug, "Sending user notification action [%s] to listner [%s]", type.toUtf8().constData(),
               listener.toUtf8().constData());
        // The keys were checked for presence, not content: an empty type or a null hub ends here
        // without a message.
        if (!hub_ || type.isEmpty()) return;
        Message message = Message::messageWithType(type);
        for (auto it = userInfo.cbegin(); it != userInfo.cend(); ++it) message.setItem(it.key(), it.value());
        hub_->sendMessageToCompnent(listener, message, nullptr);
      },
      Qt::QueuedConnection);
}

} // namespace kova::app
