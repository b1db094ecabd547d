// KovaUserNotificationCenter: the application's desktop notifications ("VPN Connected",
// "VPN Disconnected", "VPN session will expire") over org.freedesktop.Notifications. Posting
// closes the notifications of ours still shown, so only the newest stays, and delivers the new
// one a second later. A notification whose user information carries both routing keys offers
// a default action; when the user invokes it, the notification is closed and one Message of the
// type under KovaUserNotificationTypeKey, with the whole user information as items, goes to
// the component named under KovaUserNotificationActionListner through the hub.
//
// Threads: the thread that owns the object (main). Ownership: the connection and the hub are
// borrowed and outlive the centre. Only signals from the owner of the notification service's
// name are taken, and only for notifications this centre delivered.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>

namespace kova::app {

class ServiceDelegate;

inline constexpr const char *kKovaUserNotificationTypeKey = "KovaUserNotificationTypeKey";
inline constexpr const char *kKovaUserNotificationActionListner = "KovaUserNotificationActionListner";

class KovaUserNotificationCenter : public QObject {
  Q_OBJECT
public:
  // deliveryDelayMs: the pause between posting and delivery.
  KovaUserNotificationCenter(QDBusConnection bus, ServiceDelegate *hub, int deliveryDelayMs = 1000,
                             QObject *parent = nullptr);
  ~KovaUserNotificationCenter() override;

  void postUserNotificationWithTitle(const QString &title, const QString &subTitle, const QString &informativeText,
                                     const QVariantMap &userInfo);

  // Routes an activation: nothing unless both routing keys are present; else, on the next
  // turn of the event loop, one Message to the named component.
  void handleNotificationActivation(const QVariantMap &userInfo);

  // Where a notification goes when the desktop has no notification service (the call fails),
  // with its plain text:
  // the application's own panel. Unset: the notification is only logged.
  using Fallback = std::function<void(const QString &title, const QString &body, const QVariantMap &userInfo)>;
  void setFallback(Fallback fallback) { fallback_ = std::move(fallback); }

  // Notifications delivered and still shown, by server id.
  int deliveredCount() const { return static_cast<int>(delivered_.size()); }

private slots:
  void onActionInvoked(uint id, const QString &actionKey);
  void onNotificationClosed(uint id, uint reason);

private:
  struct Pending {
    QString title, body; // body: the text escaped for servers that read markup
    QString text;
    QVariantMap userInfo;
  };
  void removeAllDeliveredNotifications();
  void deliver(const Pending &notification);

  QDBusConnection bus_;
  ServiceDelegate *hub_;
  int deliveryDelayMs_;
  std::map<uint, QVariantMap> delivered_;
  Fallback fallback_;
};

} // namespace kova::app
