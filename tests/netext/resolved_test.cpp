// The systemd-resolved backend against a stand-in resolve1 service on a private bus: the
// per-link calls and their argument layout (a(iay) servers, a(sb) domains).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QProcess>
#include <QThread>

#include "platform/netext/dns_config.h"

namespace {

// Runs the ResolvedDns backend against an object that answers as resolve1 on a dbus-daemon started
// for the test. handleMessage turns each bus message into a Call and appends it to a list, and the
// test applies one plan, lets the backend go out of scope and compares the list in order. The list
// is filled on the service thread and read on the test's, so the mutex guards it.
struct Call {
  QString member;
  int ifindex = 0;
  QList<QPair<int, QByteArray>> servers;
  QList<QPair<QString, bool>> domains;
  bool flag = false;
};

class FakeResolved : public QDBusVirtualObject {
public:
  QMutex mutex;
  QList<Call> calls;

  QString introspect(const QString &) const override { return {}; }
  bool handleMessage(const QDBusMessage &m, const QDBusConnection &c) override {
    Call call;
    call.member = m.member();
    const QList<QVariant> args = m.arguments();
    if (!args.isEmpty())
      call.ifindex = args[0].toInt();
    // An array arrives as a QDBusArgument and must be read piece by piece in the order of its
    // signature. A plain second argument is the flag, and a call with the link index alone leaves
    // both unset.
    if (args.size() > 1 && args[1].canConvert<QDBusArgument>()) {
      const QDBusArgument a = args[1].value<QDBusArgument>();
      a.beginArray();
      while (!a.atEnd()) {
        a.beginStructure();
        if (m.member() == "SetLinkDNS") {
          int family;
          QByteArray bytes;
          a >> family >> bytes;
          call.servers.append({family, bytes});
        } else {
          QString name;
          bool routeOnly;
          a >> name >> routeOnly;
          call.domains.append({name, routeOnly});
        }
        a.endStructure();
      }
      a.endArray();
    } else if (args.size() > 1) {
      call.flag = args[1].toBool();
    }
    {
      QMutexLocker lock(&mutex);
      calls.append(call);
    }
    // Sent after the call is recorded: the backend blocks until the reply, so once its call
    // returns the entry is in the list.
    c.send(m.createReply());
    return true;
  }
};

TEST(NetextResolved, PerLinkDnsAndRevert) {
  QProcess bus;
  bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1", "--address=unix:tmpdir=/tmp"});
  if (!bus.waitForStarted(3000) || !bus.waitForReadyRead(3000))
    GTEST_SKIP() << "no dbus-daemon";
  QString address = QString::fromUtf8(bus.readLine()).trimmed();
  // Must precede the first use of the system bus in this process, since Qt connects once and keeps
  // that connection.
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());

  // The stand-in answers on its own thread, since the backend's calls block.
  QThread serviceThread;
  serviceThread.start();
  FakeResolved fake;
  fake.moveToThread(&serviceThread);
  QDBusConnection service = QDBusConnection::connectToBus(address, "fake-resolved");
  ASSERT_TRUE(service.isConnected());
  ASSERT_TRUE(service.registerService("org.freedesktop.resolve1"));
  ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/resolve1", &fake));

  EXPECT_TRUE(kova::netext::ResolvedDns::available());
  {
    kova::netext::ResolvedDns dns;
    kova::netext::DnsPlan plan;
    plan.ifindex = 7;
    // The last entry is no address and must be dropped, which leaves the two servers checked
    // below.
    plan.servers = {"10.20.0.53", "2001:db8::53", "bogus"};
    plan.searchDomains = {"corp.example", ""};
    // corp.example is also a search domain, so it is expected once, as searchable (false).
    // lab.example becomes routing only (true), and the default route adds ".".
    plan.matchDomains = {"corp.example", "lab.example"};
    plan.defaultRoute = true;
    EXPECT_EQ(dns.apply(plan), QString());
  }
  service.unregisterObject("/org/freedesktop/resolve1");
  QDBusConnection::disconnectFromBus("fake-resolved");
  serviceThread.quit();
  serviceThread.wait();
  bus.kill();
  bus.waitForFinished();

  QMutexLocker lock(&fake.mutex);
  ASSERT_EQ(fake.calls.size(), 4);
  EXPECT_EQ(fake.calls[0].member, "SetLinkDNS");
  EXPECT_EQ(fake.calls[0].ifindex, 7);
  ASSERT_EQ(fake.calls[0].servers.size(), 2);
  EXPECT_EQ(fake.calls[0].servers[0].first, AF_INET);
  EXPECT_EQ(fake.calls[0].servers[0].second, QByteArray("\x0a\x14\x00\x35", 4));
  EXPECT_EQ(fake.calls[0].servers[1].first, AF_INET6);
  EXPECT_EQ(fake.calls[0].servers[1].second.size(), 16);
  EXPECT_EQ(fake.calls[1].member, "SetLinkDomains");
  QList<QPair<QString, bool>> domains{{"corp.example", false}, {"lab.example", true}, {".", true}};
  EXPECT_EQ(fake.calls[1].domains, domains);
  EXPECT_EQ(fake.calls[2].member, "SetLinkDefaultRoute");
  EXPECT_TRUE(fake.calls[2].flag);
  // No line asks for this call; it comes from the backend's destructor at the end of the inner
  // block.
  EXPECT_EQ(fake.calls[3].member, "RevertLink");
  EXPECT_EQ(fake.calls[3].ifindex, 7);
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
