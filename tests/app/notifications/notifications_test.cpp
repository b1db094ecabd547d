// The notification centre against a fake org.freedesktop.Notifications server of our own on a
// private session bus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QObject>

#include <memory>

#include "app/bus/service_delegate.h"
#include "app/notifications/kova_user_notification_center.h"
#include "app/private_session_bus.h"
#include "support/wait_for.h"

namespace kova::app {
namespace {

using kova::test::waitFor;

// The fake server registers under this path and interface, and the test signals are built from the
// same two constants, so both sides use one address.
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

} // namespace

// Records every call with the time it arrived (ms since the test's clock started).
class FakeNotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
  // One Notify call as it arrived. The icon comes from its own argument, the desktop entry from
  // the hints.
  struct Shown {
    uint id;
    qint64 atMs;
    QString appName, summary, body;
    QStringList actions;
    QString appIcon, desktopEntry;
  };
  // The clock is held by reference and must outlive the server. The fixture ensures this by
  // declaring the clock first.
  explicit FakeNotificationServer(const QElapsedTimer &clock) : clock_(clock) {}
  QList<Shown> shown;
  QList<uint> closed;

public slots:
  // The parameter types form the D-Bus signature that a caller must match, so the unnamed ones
  // have to stay. The id of a notification to replace is ignored: each call adds a new entry.
  uint Notify(const QString &appName, uint, const QString &appIcon, const QString &summary, const QString &body,
              const QStringList &actions, const QVariantMap &hints, int) {
    shown.append({next_, clock_.elapsed(), appName, summary, body, actions, appIcon,
                  hints.value(QStringLiteral("desktop-entry")).toString()});
    // The reply is the id just recorded; the increment comes after. Ids start at 1 because the
    // notification protocol does not allow 0.
    return next_++;
  }
  // This records the request and sends no NotificationClosed signal, so the centre's count has to
  // fall without an answer from the server.
  void CloseNotification(uint id) { closed << id; }
  QStringList GetCapabilities() { return {"actions", "body"}; }

private:
  const QElapsedTimer &clock_;
  uint next_ = 1;
};

namespace {

class Recorder : public QVMessageHandler {
public:
  QList<Message> received;
  QVariant MessageHandler(QObject *, const Message &message, bool) override {
    received << message;
    return {};
  }
};

// Builds the signal a desktop sends for a click. "default" is the action key that a routed
// notification is posted with.
QDBusMessage actionSignal(uint id) {
  QDBusMessage s = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("ActionInvoked"));
  s << id << QStringLiteral("default");
  return s;
}

// A private bus with the fake server on its own connection, and a hub with one receiver.
class UserNotifications : public ::testing::Test {
protected:
  // The object is registered before the name, so a client that sees the service can already call
  // it. A failed ASSERT ends the set-up, and the test body is then skipped.
  void SetUp() override {
    ASSERT_TRUE(bus.ok());
    clock.start();
    serverConn = bus.connect("server");
    ASSERT_TRUE(serverConn.registerObject(kPath, &server, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serverConn.registerService(kInterface));
    hub.registerMessageHandler("ConnectionScreen", screen);
  }
  // Declared first and so destroyed last: the daemon is still running while the other members go
  // away.
  test::PrivateSessionBus bus;
  QElapsedTimer clock;
  FakeNotificationServer server{clock};
  // A placeholder without a real connection until SetUp assigns one, since the bus address is
  // needed first.
  QDBusConnection serverConn{QString()};
  ServiceDelegate hub;
  std::shared_ptr<Recorder> screen = std::make_shared<Recorder>();
};

// Follows one notification through its whole life: posted, held back, shown, clicked and closed.
// The centre is made with its default delay, which the time bounds below check.
TEST_F(UserNotifications, DeliveredAfterTheDelayAndAnActionRoutesExactlyOneMessage) {

  KovaUserNotificationCenter center(bus.connect("client"), &hub);

  const QVariantMap route{{kKovaUserNotificationTypeKey, "ShowConnection"},
                          {kKovaUserNotificationActionListner, "ConnectionScreen"},
                          {"Gateway", "gw.example.net"}};
  const qint64 postedAt = clock.elapsed();
  center.postUserNotificationWithTitle("VPN Connected", "gw.example.net", "<b>Employees</b>", route);
  // Both conditions are needed: the server records the call before its reply with the id has
  // reached the centre.
  ASSERT_TRUE(waitFor([&] { return server.shown.size() == 1 && center.deliveredCount() == 1; }));
  const auto first = server.shown.first();
  EXPECT_GE(first.atMs - postedAt, 1000);
  EXPECT_LT(first.atMs - postedAt, 4000);
  EXPECT_EQ(first.appName, "Tarvena");
  EXPECT_EQ(first.summary, "VPN Connected");
  // The subtitle and the text are joined by a line break, and the text is escaped, so "<b>"
  // reaches the server as "&lt;b&gt;".
  EXPECT_EQ(first.body, "gw.example.net\n&lt;b&gt;Employees&lt;/b&gt;");
  // The action is offered because the route holds both the type and the listener. A later test
  // posts without them and gets no actions.
  EXPECT_EQ(first.actions, (QStringList{"default", "Open"}));
  // The desktop shows the application's icon and ties the notification to its launcher.
  EXPECT_EQ(first.appIcon, "com.zarvo.kova.MacKova");
  EXPECT_EQ(first.desktopEntry, "com.zarvo.kova.MacKova");

  // A signal from a connection that does not own the service's name is not taken.
  QDBusConnection rogue = bus.connect("rogue");
  rogue.send(actionSignal(first.id));
  // The condition is never true, so this simply waits 300 ms and gives a wrongly accepted signal
  // time to arrive before the checks.
  waitFor([] { return false; }, 300);
  EXPECT_TRUE(screen->received.isEmpty());
  EXPECT_EQ(center.deliveredCount(), 1);
  // The server's own signal, sent twice, routes one message and closes the notification.
  serverConn.send(actionSignal(first.id));
  serverConn.send(actionSignal(first.id));
  ASSERT_TRUE(waitFor([&] { return screen->received.size() == 1; }));
  QCoreApplication::processEvents();
  // The wait above ends with the first message, so this one gives the duplicate signal its chance
  // to route a second.
  waitFor([] { return false; }, 300);
  ASSERT_EQ(screen->received.size(), 1);
  const Message &m = screen->received.first();
  EXPECT_EQ(m.messageType(), "ShowConnection");
  EXPECT_EQ(m.item(kKovaUserNotificationActionListner).toString(), "ConnectionScreen");
  EXPECT_EQ(m.item(kKovaUserNotificationTypeKey).toString(), "ShowConnection");
  EXPECT_EQ(m.item("Gateway").toString(), "gw.example.net");
  EXPECT_TRUE(server.closed.contains(first.id));
  EXPECT_EQ(center.deliveredCount(), 0);
}

// The delay is shortened to 200 ms, which is still long enough for two postings in a row to fall
// within it.
TEST_F(UserNotifications, ANewPostingClearsTheShownOnesAndUnroutedClicksDoNothing) {
  KovaUserNotificationCenter center(bus.connect("client"), &hub, 200);

  center.postUserNotificationWithTitle("VPN Disconnected", "gw", "", {});
  ASSERT_TRUE(waitFor([&] { return center.deliveredCount() == 1; }));
  EXPECT_TRUE(server.shown.first().actions.isEmpty());
  // Clicks on notifications without both routing keys route nothing.
  serverConn.send(actionSignal(server.shown.first().id));
  // The type is given but no listener, so there is nobody to route to. The missing message is
  // checked at the end of the test.
  center.handleNotificationActivation({{kKovaUserNotificationTypeKey, "X"}});

  // Two postings within the delay: the shown one is closed first, then both are delivered.
  center.postUserNotificationWithTitle("VPN session will expire", "Time left- 5 mins", "", {});
  center.postUserNotificationWithTitle("VPN session will expire", "Time left- 1 min", "", {});
  // The server has now seen three in all, one from before and two new, but the centre counts just
  // the two that are still up.
  ASSERT_TRUE(waitFor([&] { return server.shown.size() == 3 && center.deliveredCount() == 2; }));
  EXPECT_TRUE(server.closed.contains(server.shown.first().id));
  EXPECT_EQ(server.shown[2].body, "Time left- 1 min");
  // The next posting closes both.
  center.postUserNotificationWithTitle("VPN Connected", "gw", "", {});
  // Indices 1 and 2 are the pair delivered together, so a new posting has to close every one still
  // shown and not just the latest.
  ASSERT_TRUE(waitFor([&] { return server.closed.contains(server.shown[1].id) && server.closed.contains(server.shown[2].id); }));
  waitFor([] { return false; }, 100);
  EXPECT_TRUE(screen->received.isEmpty());
}

// The bus works, but the test starts no notification server on it. A posting must then neither
// crash nor be counted as delivered.
TEST(UserNotificationsWithoutServer, PostingFailsQuietly) {
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  ServiceDelegate hub;
  KovaUserNotificationCenter center(bus.connect("client"), &hub, 0);
  center.postUserNotificationWithTitle("VPN Connected", "gw", "", {});
  waitFor([] { return false; }, 300);
  EXPECT_EQ(center.deliveredCount(), 0);
}

// The fallback gets the title, the body and the caller's own map. With an empty text the body is
// plain "gw", without a trailing line break.
TEST(UserNotificationsWithoutServer, TheFallbackShowsWhatCouldNotBePosted) {
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  ServiceDelegate hub;
  KovaUserNotificationCenter center(bus.connect("client"), &hub, 0);
  QStringList shown;
  center.setFallback([&](const QString &title, const QString &body, const QVariantMap &info) {
    shown << title + "|" + body + "|" + info.value("k").toString();
  });
  center.postUserNotificationWithTitle("VPN Disconnected", "gw", "", {{"k", "v"}});
  ASSERT_TRUE(waitFor([&] { return !shown.isEmpty(); }));
  // Time for a second call to show up, since the list below must hold exactly one entry.
  waitFor([] { return false; }, 100);
  EXPECT_EQ(shown, QStringList({"VPN Disconnected|gw|v"}));
  EXPECT_EQ(center.deliveredCount(), 0);
}

} // namespace
} // namespace kova::app

// The tests need their own main because Qt's D-Bus calls and the waits depend on an application
// object, which must exist before the first test runs.
int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "notifications_test.moc"
