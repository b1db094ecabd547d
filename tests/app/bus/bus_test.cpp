// The service bus: messages and their secure items, the service registry's order and lookup,
// and the hub's direct deliveries and broadcasts.
#include <gtest/gtest.h>

#include "app/bus/message.h"
#include "app/bus/message_types.h"
#include "app/bus/service.h"
#include "app/bus/service_delegate.h"
#include "support/errors/qv_error.h"

#include <QStringList>

using namespace kova::app;

namespace {

// The type is held under an ordinary item key, so reading that item and asking for the message
// type give the same text. Comparison is exact: a different case or one trailing space is already
// another type.
TEST(Message, TypeIsAnItemAndComparesExactly) {
  Message m = Message::messageWithType(msg::kVPNConnect);
  EXPECT_EQ(m.item(msg::kMessageType).toString(), "VPNConnect");
  EXPECT_TRUE(m.isSameMessage("VPNConnect"));
  EXPECT_FALSE(m.isSameMessage("vpnconnect"));
  EXPECT_FALSE(m.isSameMessage("VPNConnect "));
  // A message without a type matches nothing, not even the empty string.
  EXPECT_FALSE(Message().isSameMessage(""));

  ASSERT_TRUE(m.setItem(msg::kKovaProfileNameParameter, QStringLiteral("corp")));
  // Copied before the name is changed, so the copy has to keep "corp" while the original moves on
  // to "changed".
  Message copy = m;
  m.setItem(msg::kKovaProfileNameParameter, QStringLiteral("changed"));
  EXPECT_EQ(copy.messageType(), "VPNConnect");
  EXPECT_EQ(copy.item(msg::kKovaProfileNameParameter).toString(), "corp");
  EXPECT_EQ(copy.item(msg::kMessageType).toString(), "VPNConnect");
}

// A refused item returns false and leaves the message untouched. The empty item list also shows
// that a default message carries no type entry.
TEST(Message, RejectsEmptyKeyAndMissingItem) {
  Message m;
  EXPECT_FALSE(m.setItem(QString(), 1));
  EXPECT_FALSE(m.setItem("k", QVariant()));
  EXPECT_TRUE(m.items().isEmpty());
  EXPECT_FALSE(m.item("absent").isValid());
}

// The same key gives two views: the plain getter returns the protected form, and only the secure
// getter turns it back into the text.
TEST(Message, SecureItemIsStoredProtectedAndReadBack) {
  Message m = Message::messageWithType(msg::kXAuthProcessing);
  ASSERT_TRUE(m.setSecureItem("token", QStringLiteral("s3cret pass")));
  EXPECT_NE(m.item("token").toString(), "s3cret pass");
  EXPECT_FALSE(m.item("token").toString().contains("s3cret"));
  ASSERT_TRUE(m.secureItem("token").has_value());
  EXPECT_EQ(*m.secureItem("token"), "s3cret pass");

  // Only non-empty strings can be protected. An empty string and the number 42 are both refused,
  // and no item is left under their keys.
  EXPECT_FALSE(m.setSecureItem("empty", QStringLiteral("")));
  EXPECT_FALSE(m.hasItem("empty"));
  EXPECT_FALSE(m.setSecureItem("number", 42));
  EXPECT_FALSE(m.hasItem("number"));
  EXPECT_FALSE(m.secureItem("absent").has_value());
  // Stored through the plain setter, so it never was in protected form; the secure getter answers
  // with no value instead of handing back the raw text.
  m.setItem("garbage", QStringLiteral("zz-not-hex"));
  EXPECT_FALSE(m.secureItem("garbage").has_value());
}

// The password is set here as a plain item, so the masking cannot depend on secure storage. The
// user name stays readable in the same text.
TEST(Message, DescriptionMasksSecrets) {
  Message m = Message::messageWithType(msg::kXAuthProcessing);
  m.setItem(msg::kUsernameParameter, QStringLiteral("alice"));
  m.setItem(msg::kPasswordParameter, QStringLiteral("hunter2"));
  const QString d = m.description();
  EXPECT_TRUE(d.startsWith("Message => ")) << d.toStdString();
  EXPECT_TRUE(d.contains("alice"));
  EXPECT_FALSE(d.contains("hunter2")) << d.toStdString();
}

// Keeps each log entry in arrival order so that a test can compare it. There is no application
// state behind it, so a service that asks for one gets null.
struct RecordingHost : ServiceHost {
  const ApplicationStateInfo *appState() const override { return nullptr; }
  void addConnectionLog(const QVariantMap &info) override { logs.push_back(info); }
  std::vector<QVariantMap> logs;
};

// Several services write to one shared journal, which makes the order between them visible as
// "name:init" and "name:type" lines. The journal is borrowed and must outlive the service.
struct RecordingService : Service {
  RecordingService(ServiceHost *host, QString name, QStringList *journal)
      : Service(host), name_(std::move(name)), journal_(journal) {}
  bool initService(const QVariant &) override {
    journal_->push_back(name_ + ":init");
    return true;
  }
  // The answer is an invalid QVariant, which still counts as an answer when the hub wraps it in an
  // optional.
  QVariant sendMsg(const Message &m) override {
    journal_->push_back(name_ + ":" + m.messageType());
    return {};
  }
  QString name_;
  QStringList *journal_;
};

std::map<QString, ServiceRegistry::Factory> factoriesFor(const QStringList &names, QStringList *journal) {
  std::map<QString, ServiceRegistry::Factory> f;
  for (const QString &n : names) {
    // The name is captured by copy because the factory runs after this loop has ended; the journal
    // is captured as a pointer, so all the services share it.
    f[n] = [n, journal](ServiceHost *host) { return std::make_unique<RecordingService>(host, n, journal); };
  }
  return f;
}

// Covers both initialization and broadcast, since each has to follow the same fixed order.
TEST(ServiceRegistry, LoadsAndBroadcastsInNameOrder) {
  RecordingHost host;
  QStringList journal;
  ServiceRegistry registry;
  EXPECT_EQ(registry.getService("VPNService"), nullptr); // nothing loaded yet
  // Factories given in another order: the fixed name order wins.
  ASSERT_TRUE(registry.loadServicesWithDelegate(
      &host, factoriesFor({"ConnectionManager", "VPNService", "AutoUpdateService"}, &journal)));
  // This is neither the order given nor the map's own: sorted by key, ConnectionManager would come
  // before VPNService. The sequence must therefore come from the registry.
  EXPECT_EQ(journal, QStringList({"AutoUpdateService:init", "VPNService:init", "ConnectionManager:init"}));
  journal.clear();

  registry.sendMsgToAllServices(Message::messageWithType(msg::kWorkspaceWake));
  EXPECT_EQ(journal, QStringList({"AutoUpdateService:WorkspaceWake", "VPNService:WorkspaceWake",
                                  "ConnectionManager:WorkspaceWake"}));

  ASSERT_NE(registry.getService("VPNService"), nullptr);
  EXPECT_EQ(registry.getService("VPNService")->delegate(), &host);
  EXPECT_EQ(registry.getService("NoSuchService"), nullptr);
}

// A false result does not mean that nothing was loaded: the one service with a factory can be
// looked up and gets broadcasts, while those without one are simply absent.
TEST(ServiceRegistry, MissingFactoryIsReportedAndSkipped) {
  RecordingHost host;
  QStringList journal;
  ServiceRegistry registry;
  EXPECT_FALSE(registry.loadServicesWithDelegate(&host, factoriesFor({"VPNService"}, &journal)));
  EXPECT_EQ(registry.getService("AutoUpdateService"), nullptr);
  ASSERT_NE(registry.getService("VPNService"), nullptr);
  journal.clear();
  registry.sendMsgToAllServices(Message::messageWithType(msg::kWorkspaceSleep));
  EXPECT_EQ(journal, QStringList({"VPNService:WorkspaceSleep"}));
}

// Entries are compared with what QVError itself returns for the same code, so the test holds no
// message texts of its own. The unknown status 100000 leaves the count at 1, and the VPN error
// then makes it 2.
TEST(Service, ConnectionLogEntriesGoToTheHost) {
  RecordingHost host;
  QStringList journal;
  RecordingService service(&host, "VPNService", &journal);
  service.sendStatusToConnectionLog(1);
  ASSERT_EQ(host.logs.size(), 1u);
  EXPECT_EQ(host.logs[0], QVError::getMessageInfoDictionaryForStatus(1));
  service.sendStatusToConnectionLog(100000); // no row: nothing to log
  EXPECT_EQ(host.logs.size(), 1u);
  service.sendVPNErrorToConnectionLog(-14999);
  const auto expected = QVError::errorWithIKECode(-14999);
  ASSERT_TRUE(expected.has_value());
  ASSERT_EQ(host.logs.size(), 2u);
  EXPECT_EQ(host.logs[1], expected->userInfo);
}

// Writes "name:type:b or d:sender", with "b" for a broadcast, "d" for a direct delivery and "-"
// for a null sender. It returns its own name, so the caller can tell which handler answered.
struct RecordingHandler : QVMessageHandler {
  explicit RecordingHandler(QString name, QStringList *journal) : name_(std::move(name)), journal_(journal) {}
  QVariant MessageHandler(QObject *sender, const Message &m, bool broadcast) override {
    journal_->push_back(QStringLiteral("%1:%2:%3:%4")
                            .arg(name_, m.messageType(), broadcast ? "b" : "d", sender ? sender->objectName() : "-"));
    // Runs after this handler's own line is written, so anything the hook sends shows up behind it
    // in the journal.
    if (onCall) onCall();
    return name_;
  }
  QString name_;
  QStringList *journal_;
  std::function<void()> onCall;
};

// No value means that nobody was reached, either because the receiver is unknown or because the
// message type is empty. Registering a null handler is refused.
TEST(ServiceDelegate, DirectDeliveryToNamedReceiver) {
  ServiceDelegate hub;
  QStringList journal;
  EXPECT_FALSE(hub.sendMessageToCompnent("nobody", Message::messageWithType("X"), nullptr).has_value());
  EXPECT_FALSE(hub.registerMessageHandler("r", nullptr));

  ASSERT_TRUE(hub.registerMessageHandler("r", std::make_shared<RecordingHandler>("first", &journal)));
  // The same receiver name again: the later handler replaces the earlier one, so only "second"
  // answers and writes to the journal.
  ASSERT_TRUE(hub.registerMessageHandler("r", std::make_shared<RecordingHandler>("second", &journal)));
  QObject sender;
  sender.setObjectName("src");
  const auto answer = hub.sendMessageToCompnent("r", QString("Ping"), &sender);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->toString(), "second");
  EXPECT_EQ(journal, QStringList({"second:Ping:d:src"}));
  EXPECT_FALSE(hub.sendMessageToCompnent("r", QString(), nullptr).has_value());
  EXPECT_EQ(journal.size(), 1);
}

// A broadcast returns true only when handlers of its type exist. Registering by type string or by
// message feeds the same list, so "a" and "b" both run, in that order, while "c" under type "U"
// stays silent.
TEST(ServiceDelegate, BroadcastInRegistrationOrder) {
  ServiceDelegate hub;
  QStringList journal;
  EXPECT_FALSE(hub.broadcastMessageToRegisteredHandlers(nullptr, QString("T")));
  EXPECT_FALSE(hub.registerBroadcastMessageHandlerForType("T", nullptr));
  EXPECT_FALSE(hub.registerBroadcastMessageHandlerForType("", std::make_shared<RecordingHandler>("x", &journal)));
  hub.registerBroadcastMessageHandlerForType("T", std::make_shared<RecordingHandler>("a", &journal));
  hub.registerBroadcastMessageHandler(Message::messageWithType("T"), std::make_shared<RecordingHandler>("b", &journal));
  hub.registerBroadcastMessageHandlerForType("U", std::make_shared<RecordingHandler>("c", &journal));
  EXPECT_TRUE(hub.broadcastMessageToRegisteredHandlers(nullptr, QString("T")));
  EXPECT_EQ(journal, QStringList({"a:T:b:-", "b:T:b:-"}));
  EXPECT_FALSE(hub.broadcastMessageToRegisteredHandlers(nullptr, QString()));
}

// Handlers may call back into the hub while it is delivering, so the broadcast must not depend on
// a handler list that stays unchanged during the walk.
TEST(ServiceDelegate, HandlerMayRegisterAndSendDuringBroadcast) {
  ServiceDelegate hub;
  QStringList journal;
  auto first = std::make_shared<RecordingHandler>("a", &journal);
  first->onCall = [&] {
    // Registering while the broadcast runs: reaches the next broadcast, not this one.
    for (int i = 0; i < 20; ++i)
      hub.registerBroadcastMessageHandlerForType("T", std::make_shared<RecordingHandler>("late", &journal));
    // The nested send is delivered at once and not queued, which puts the "r" line between those
    // of "a" and "b".
    hub.sendMessageToCompnent("r", QString("Nested"), nullptr);
  };
  hub.registerMessageHandler("r", std::make_shared<RecordingHandler>("r", &journal));
  hub.registerBroadcastMessageHandlerForType("T", first);
  hub.registerBroadcastMessageHandlerForType("T", std::make_shared<RecordingHandler>("b", &journal));
  ASSERT_TRUE(hub.broadcastMessageToRegisteredHandlers(nullptr, QString("T")));
  EXPECT_EQ(journal, QStringList({"a:T:b:-", "r:Nested:d:-", "b:T:b:-"}));
}

// Before the service is set, delivery yields no value. Afterwards the optional is filled although
// the service returns an invalid QVariant, so callers must tell "not delivered" from "delivered,
// empty answer".
TEST(ServiceDelegate, DeliversToRegisteredService) {
  ServiceDelegate hub;
  RecordingHost host;
  QStringList journal;
  RecordingService service(&host, "VPNService", &journal);
  EXPECT_FALSE(hub.sendMessageToSevice("VPNService", Message::messageWithType("X")).has_value());
  hub.setService("VPNService", &service);
  EXPECT_TRUE(hub.sendMessageToSevice("VPNService", Message::messageWithType("X")).has_value());
  EXPECT_EQ(journal, QStringList({"VPNService:X"}));
}

} // namespace
