// The provider in a network namespace, started through the manager layer: the TUN device's
// address, MTU and routes, the gateway's pinned route, DNS in the namespace's resolv.conf,
// the status records, the parked replies, XAuth and the end of the process. Runs inside the
// namespace that run-provider-lab prepares (KOVA_LAB_NETNS); skipped anywhere else.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <cstring>

#include "platform/core/status_mailbox.h"
#include "platform/netext/tunnel_provider_manager.h"
#include "support/secrets/aes256_crypter.h"
#include "support/wait_for.h"
#include "tunnel/test_env.h"

using kova::netext::NETunnelProviderManager;
using kova::netext::NEVPNStatus;

namespace {

// Goes to the provider as psk_encrypted; the full-tunnel test also searches the log for this same
// text.
constexpr const char *kPsk3des = "0102030405060708a37e8c7bc83728aa18f82d2729539224";

using kova::test::waitFor;

// Waits up to 5 s for ip. If it cannot start or prints no JSON, the result is an empty array, just
// as for a listing without entries.
QJsonArray ipJson(const QStringList &args) {
  QProcess p;
  p.start("ip", QStringList{"-j"} + args);
  p.waitForFinished(5000);
  return QJsonDocument::fromJson(p.readAllStandardOutput()).array();
}

// An unreadable or missing file reads as an empty string, so callers that need content check for
// emptiness themselves.
QString readFile(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

struct TunInfo {
  QString name;
  int mtu = 0;
  bool found = false;
};

// The device is looked up by its inner address because its name is not known beforehand:
// KOVA_TUN_NAME is the pattern kvt%d, whose number the kernel fills in. Without a match the
// default TunInfo comes back, with found false.
TunInfo tunWithAddress(const QString &addr) {
  for (const auto &v : ipJson({"addr"})) {
    QJsonObject link = v.toObject();
    for (const auto &a : link["addr_info"].toArray())
      if (a.toObject()["local"].toString() == addr)
        return {link["ifname"].toString(), link["mtu"].toInt(), true};
  }
  return {};
}

QStringList routesVia(const QString &dev) {
  QStringList out;
  for (const auto &v : ipJson({"route", "show", "table", "main"})) {
    QJsonObject r = v.toObject();
    if (r["dev"].toString() == dev)
      out << r["dst"].toString();
  }
  return out;
}

// Asks the kernel for its routing decision instead of reading a table, so competing routes are
// already weighed. With no usable route the result is empty.
QString deviceTowards(const QString &addr) {
  auto a = ipJson({"route", "get", addr});
  return a.isEmpty() ? QString() : a[0].toObject()["dev"].toString();
}

// The gateway double takes its behaviour from environment variables, so a test sets its own
// KOVA_DOUBLE_ values after SetUp and before saveAndStart. The usual course is then to wait for a
// status, inspect the namespace, end the provider and call expectEndedWithStatusZero.
class ProviderLab : public ::testing::Test {
protected:
  test_env::Home home;
  QString resolvBefore;
  std::unique_ptr<NETunnelProviderManager> manager;
  std::vector<NEVPNStatus> statuses;

  void SetUp() override {
    // The tests change routes and /etc/resolv.conf, so both the namespace marker and root are
    // required. A skip here also leaves manager null, which TearDown tolerates.
    if (qEnvironmentVariable("KOVA_LAB_NETNS").isEmpty() || geteuid() != 0)
      GTEST_SKIP() << "runs only inside the lab namespace (run-provider-lab)";
    setenv("XDG_CONFIG_HOME", (home.dir + "/config").c_str(), 1);
    setenv("KOVA_DNS_BACKEND", "resolvconf", 1);
    setenv("KOVA_TUN_NAME", "kvt%d", 1);
    setenv("KOVA_DOUBLE_TRACE", (home.dir + "/double.trace").c_str(), 1);
    setenv("KOVA_DOUBLE_ASSIGNED_IP", "10.30.0.5", 1);
    setenv("KOVA_DOUBLE_DNS", "10.20.0.53", 1);
    setenv("KOVA_DOUBLE_LOCAL_IP", "192.0.2.2", 1);
    // setenv outlives a test because all tests share one process. These switches are cleared so
    // that an XAuth prompt, failure or reconfiguration asked for by one test does not appear in
    // the next.
    unsetenv("KOVA_DOUBLE_XAUTH");
    unsetenv("KOVA_DOUBLE_FAIL_AFTER_MS");
    unsetenv("KOVA_DOUBLE_RECONFIGURE_AFTER_MS");
    // Must be read before a provider starts, since it is the baseline for the restore check.
    resolvBefore = readFile("/etc/resolv.conf");
    manager = std::make_unique<NETunnelProviderManager>();
    manager->onStatusChanged = [this](NEVPNStatus s) { statuses.push_back(s); };
  }

  // The status callback writes into statuses, which is declared after manager and would be
  // destroyed before it. Resetting the manager here ends it while the fixture's members still
  // exist.
  void TearDown() override { manager.reset(); }

  // Describes a full tunnel, as no protectedtunnels entry is given. dnssuffix is a comma-separated
  // list that shows up in resolv.conf as a space-separated search line.
  QVariantMap baseVendorData() {
    return QVariantMap{{"serverAddress", "192.0.2.1"}, {"AuthenticationMethod", "Password"},
                       {"psk_encrypted", kPsk3des},     {"internaladdr", "10.20.0.1"},
                       {"kova_mtu", "1400"},            {"dnssuffix", "corp.example,lab.example"},
                       {"xauthusername", "alice"}};
  }

  // A failed ASSERT leaves only this helper, not the test that called it. Errors come back as
  // optionals, so a false value means success.
  void saveAndStart(const QVariantMap &vendorData) {
    manager->localizedDescription = "Lab";
    manager->protocolConfiguration.providerBundleIdentifier = "com.zarvo.kova.ZarvoPacketTunnel";
    manager->protocolConfiguration.serverAddress = vendorData.value("serverAddress").toString();
    manager->protocolConfiguration.providerConfiguration = vendorData;
    ASSERT_FALSE(manager->saveToPreferences());
    // What the provider gets is what was saved.
    NETunnelProviderManager reloaded;
    ASSERT_FALSE(reloaded.loadFromPreferences());
    ASSERT_EQ(reloaded.protocolConfiguration.providerConfiguration, vendorData);
    // The start uses the reloaded configuration, so the run depends on what the preferences store
    // really kept.
    manager->protocolConfiguration = reloaded.protocolConfiguration;
    auto err = manager->startVPNTunnel();
    ASSERT_FALSE(err) << err->description.toStdString();
  }

  // The returned list is empty; replies arrive later in parked_. Each callback shares ownership of
  // the list, so a late reply still has somewhere to go.
  QList<std::optional<QByteArray>> parkErrorCallbacks(int n) {
    auto replies = std::make_shared<QList<std::optional<QByteArray>>>();
    for (int i = 0; i < n; ++i)
      manager->sendProviderMessage("packetTunnelErrorCallback",
                                   [replies](std::optional<QByteArray> d) { replies->append(d); });
    // Replaces the list of an earlier call, which lets a test with several runs count the replies
    // of the current one alone.
    parked_ = replies;
    return {};
  }
  std::shared_ptr<QList<std::optional<QByteArray>>> parked_;

  // done is kept apart from reply because an answer may carry no data. The result is nullopt both
  // for such an answer and when 3 s pass without one.
  std::optional<QByteArray> request(const QByteArray &text) {
    std::optional<QByteArray> reply;
    bool done = false;
    manager->sendProviderMessage(text, [&](std::optional<QByteArray> d) {
      reply = d;
      done = true;
    });
    waitFor([&] { return done; }, 3000);
    return reply;
  }

  // Waits for the process to end before looking at the system. Status 0 is expected after failures
  // too: those are reported through the parked replies and lastDisconnectError, not the exit
  // status.
  void expectEndedWithStatusZero() {
    ASSERT_TRUE(waitFor([&] { return manager->providerExitCode().has_value(); }));
    EXPECT_EQ(*manager->providerExitCode(), 0);
    EXPECT_EQ(manager->status(), NEVPNStatus::Disconnected);
    EXPECT_EQ(readFile("/etc/resolv.conf"), resolvBefore) << "resolv.conf restored";
    EXPECT_EQ(deviceTowards("192.0.2.1"), "c0");
    EXPECT_TRUE(routesVia("c0").filter("192.0.2.1").isEmpty()) << "pinned route removed";
  }

  QString logText() {
    return readFile(QString::fromStdString(home.dir) + "/container/Logs/Tarvena/KovaPacketTunnel_0.log");
  }
};

TEST_F(ProviderLab, FullTunnelWithXauthAnsweredThroughTheApplication) {
  setenv("KOVA_DOUBLE_XAUTH", "1", 1);
  QVariantMap vendor = baseVendorData();
  // Without a configured name, the user name can only come from the credentials sent below.
  vendor.remove("xauthusername");
  saveAndStart(vendor);
  // Parked right after the start, as the application does.
  std::optional<QByteArray> prompt;
  // The prompt arrives as the reply to this parked request; the credentials then travel in a
  // separate message.
  manager->sendProviderMessage("xAuthCallback", [&](std::optional<QByteArray> d) { prompt = d; });
  ASSERT_TRUE(waitFor([&] { return prompt.has_value(); })) << "no XAuth prompt";
  QJsonObject p = QJsonDocument::fromJson(*prompt).object();
  EXPECT_EQ(p["message"].toString(), "Enter your password");
  EXPECT_EQ(p["XAuthBlockResponse"].toString(), "success");

  const QString protectedPw = QString::fromStdString(*kova::secrets::aesEncryptedString("s3cret!"));
  QJsonObject creds{{"xauthusername", "alice"}, {"xauthpassword", protectedPw}};
  auto ack = request(QJsonDocument(creds).toJson(QJsonDocument::Compact));
  EXPECT_FALSE(ack.has_value()) << "credentials are answered with no data";

  ASSERT_TRUE(waitFor([&] { return manager->status() == NEVPNStatus::Connected; })) << "never connected";
  // "s3cret!" has 7 characters, so the length in the trace shows that the protected password was
  // decrypted on its way to the double.
  EXPECT_NE(readFile(QString::fromStdString(home.dir) + "/double.trace").indexOf("xauth user alice password-length 7"), -1);

  TunInfo tun = tunWithAddress("10.30.0.5");
  ASSERT_TRUE(tun.found);
  EXPECT_EQ(tun.mtu, 1400);
  QStringList routes = routesVia(tun.name);
  // The two halves cover all of IPv4 and win over a default route by their longer prefix, without
  // replacing it.
  EXPECT_TRUE(routes.contains("0.0.0.0/1") && routes.contains("128.0.0.0/1")) << routes.join(",").toStdString();
  EXPECT_TRUE(routes.contains("192.0.2.0/24")) << "local network into the tunnel";
  EXPECT_EQ(deviceTowards("10.99.0.1"), tun.name);
  EXPECT_EQ(deviceTowards("192.0.2.1"), "c0") << "the gateway is never reached through the tunnel";
  QString resolv = readFile("/etc/resolv.conf");
  EXPECT_TRUE(resolv.contains("nameserver 10.20.0.53")) << resolv.toStdString();
  EXPECT_TRUE(resolv.contains("search corp.example lab.example")) << resolv.toStdString();

  // Each record is 1032 bytes: the requested type as 8 bytes, then 1024 bytes of content. In type
  // 1 the address starts the content, the DNS server is at offset 92 and the user name at 152.
  for (qint64 type : {1, 2, 8}) {
    auto r = request(QByteArray::number(type));
    ASSERT_TRUE(r.has_value()) << type;
    ASSERT_EQ(r->size(), 1032);
    qint64 first;
    std::memcpy(&first, r->constData(), 8);
    EXPECT_EQ(first, type);
    if (type == 1) {
      EXPECT_STREQ(r->constData() + 8, "10.30.0.5");
      EXPECT_STREQ(r->constData() + 8 + 92, "10.20.0.53");
      EXPECT_STREQ(r->constData() + 8 + 152, "alice");
    }
  }

  bool slept = false;
  manager->sleepProvider([&] { slept = true; });
  EXPECT_TRUE(waitFor([&] { return slept; }, 3000));
  manager->wakeProvider();
  EXPECT_EQ(manager->status(), NEVPNStatus::Connected) << "sleep and wake leave the tunnel up";

  manager->stopVPNTunnel();
  expectEndedWithStatusZero();
  auto box = kova::platform::StatusMailbox::open();
  // A requested stop leaves "1" here, where the failure test finds its error code "-14983".
  EXPECT_EQ(box->peek(), "1");

  // The log has the product's line layout and no secret, although the whole configuration
  // was dumped.
  QString log = logText();
  // An empty log would pass the search for secrets without proving anything.
  ASSERT_FALSE(log.isEmpty());
  QRegularExpression layout(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d{5} \[(DEBUG|INFO|ERROR)\] -> \S+:\S+:\d+ )");
  int lines = 0;
  for (const QString &line : log.split('\n'))
    if (line.contains("connection Data - ") || line.contains("Vendor Data - ")) {
      EXPECT_TRUE(layout.match(line).hasMatch()) << line.toStdString();
      ++lines;
    }
  // Makes sure the dump took place and the layout check really ran on some lines.
  EXPECT_GE(lines, 2);
  // The password is searched for both in plain and in protected form.
  for (const QString &secret : {QString(kPsk3des), QString("MyPresharedKey!!"), QString("s3cret!"), protectedPw})
    EXPECT_FALSE(log.contains(secret)) << "secret in the log: " << secret.toStdString();
}

TEST_F(ProviderLab, SplitTunnelThenGatewayFailureReachesEveryParkedRequest) {
  setenv("KOVA_DOUBLE_FAIL_AFTER_MS", "700", 1);
  setenv("KOVA_DOUBLE_FAIL_CODE", "-14983", 1);
  QVariantMap vendor = baseVendorData();
  vendor["protectedtunnels"] = 2;
  vendor["tunneladdr1"] = "10.20.0.0";
  vendor["tunnelmask1"] = "255.255.0.0";
  vendor["tunneladdr2"] = "172.16.0.0";
  vendor["tunnelmask2"] = "255.240.0.0";
  saveAndStart(vendor);
  parkErrorCallbacks(2);
  ASSERT_TRUE(waitFor([&] { return manager->status() == NEVPNStatus::Connected; }));
  TunInfo tun = tunWithAddress("10.30.0.5");
  ASSERT_TRUE(tun.found);
  QStringList routes = routesVia(tun.name);
  for (const char *r : {"10.20.0.0/16", "172.16.0.0/12", "10.20.0.1"})
    EXPECT_TRUE(routes.contains(r)) << r << " in " << routes.join(",").toStdString();
  EXPECT_FALSE(routes.contains("0.0.0.0/1"));
  EXPECT_EQ(deviceTowards("192.0.2.1"), "c0");
  EXPECT_EQ(deviceTowards("10.99.0.1"), "c0");

  ASSERT_TRUE(waitFor([&] { return manager->providerExitCode().has_value(); }));
  // One failure must complete both parked requests, each with the same code and reason.
  ASSERT_EQ(parked_->size(), 2);
  for (const auto &reply : *parked_) {
    ASSERT_TRUE(reply.has_value());
    QJsonObject o = QJsonDocument::fromJson(*reply).object();
    EXPECT_EQ(o["code"].toInt(), -14983);
    EXPECT_EQ(o["reason"].toString(), "kErrIKETimeout");
  }
  ASSERT_TRUE(manager->lastDisconnectError());
  EXPECT_EQ(manager->lastDisconnectError()->code, -14983);
  EXPECT_EQ(manager->lastDisconnectError()->domain, "ZarvoPacketTunnel");
  EXPECT_EQ(kova::platform::StatusMailbox::open()->peek(), "-14983");
  expectEndedWithStatusZero();
}

TEST_F(ProviderLab, SettingsAppliedAgainReplaceTheFirst) {
  setenv("KOVA_DOUBLE_RECONFIGURE_AFTER_MS", "400", 1);
  setenv("KOVA_DOUBLE_ASSIGNED_IP2", "10.30.0.6", 1);
  saveAndStart(baseVendorData());
  ASSERT_TRUE(waitFor([&] { return manager->status() == NEVPNStatus::Connected; }));
  ASSERT_TRUE(waitFor([&] { return tunWithAddress("10.30.0.6").found; }, 5000));
  EXPECT_FALSE(tunWithAddress("10.30.0.5").found) << "the old inner address is gone";
  // The device is looked up again through the new address, so the checks do not assume that its
  // name stayed the same.
  TunInfo tun = tunWithAddress("10.30.0.6");
  QStringList routes = routesVia(tun.name);
  EXPECT_TRUE(routes.contains("0.0.0.0/1") && routes.contains("128.0.0.0/1")) << routes.join(",").toStdString();
  EXPECT_EQ(deviceTowards("192.0.2.1"), "c0");
  EXPECT_EQ(manager->status(), NEVPNStatus::Connected);
  QString trace = readFile(QString::fromStdString(home.dir) + "/double.trace");
  EXPECT_EQ(trace.count("envhdlr"), 2) << "the engine hears of each application";
  manager->stopVPNTunnel();
  expectEndedWithStatusZero();
  unsetenv("KOVA_DOUBLE_RECONFIGURE_AFTER_MS");
}

TEST_F(ProviderLab, TerminationSignalPutsTheNetworkBack) {
  saveAndStart(baseVendorData());
  ASSERT_TRUE(waitFor([&] { return manager->status() == NEVPNStatus::Connected; }));
  ASSERT_TRUE(tunWithAddress("10.30.0.5").found);
  // Shows that resolv.conf was really changed; otherwise the later comparison with the baseline
  // would pass trivially.
  ASSERT_NE(readFile("/etc/resolv.conf"), resolvBefore);
  // The signal bypasses the manager's stop. Exit status 0 afterwards means the provider handled
  // SIGTERM and ended by itself.
  ASSERT_EQ(::kill(pid_t(manager->providerPid()), SIGTERM), 0);
  expectEndedWithStatusZero();
  EXPECT_FALSE(tunWithAddress("10.30.0.5").found);
}

// The main table's routes of protocol 171 outside the tunnel's device, as "dst dev; ...".
QString protocol171Routes() {
  QStringList out;
  for (const auto &v : ipJson({"route", "show", "table", "main", "proto", "171"}))
    if (!v.toObject()["dev"].toString().startsWith("kvt"))
      out << v.toObject()["dst"].toString() + " " + v.toObject()["dev"].toString();
  out.sort();
  return out.join("; ");
}

bool ip(const QStringList &args) { return QProcess::execute("ip", args) == 0; }

TEST_F(ProviderLab, OnlyTheRoutesItRecordedAreRemovedAndOnlyForAManagersStart) {
  // Routes of the provider's protocol that someone else made.
  ASSERT_TRUE(ip({"route", "add", "198.51.100.0/24", "via", "192.0.2.1", "proto", "171"}));
  ASSERT_TRUE(ip({"route", "add", "203.0.113.0/24", "dev", "c0", "proto", "171"}));
  // A destructor also runs when an ASSERT returns early, so these routes do not leak into later
  // tests. Deleting a route that is already gone merely fails, and the result is ignored.
  struct Cleanup {
    ~Cleanup() {
      ip({"route", "del", "198.51.100.0/24", "via", "192.0.2.1", "proto", "171"});
      ip({"route", "del", "203.0.113.0/24", "dev", "c0", "proto", "171"});
      ip({"route", "del", "192.0.2.1/32", "dev", "c0", "proto", "171"});  // after a failed check
    }
  } cleanup;
  const QString foreign = "198.51.100.0/24 c0; 203.0.113.0/24 c0";
  const QString withPinned = "192.0.2.1 c0; " + foreign;
  const QString record = QString::fromStdString(home.dir) + "/container/ZarvoPacketTunnel.routes";

  // Killed while connected: the manager's restore step removes the pinned route it recorded.
  saveAndStart(baseVendorData());
  ASSERT_TRUE(waitFor([&] { return manager->status() == NEVPNStatus::Connected; }));
  ASSERT_EQ(protocol171Routes(), withPinned);
  // Kept because the manager's restore deletes the file, and the next step writes the same content
  // back.
  const QString recorded = readFile(record);
  ASSERT_FALSE(recorded.isEmpty());
  // SIGKILL cannot be handled, so the provider has no chance to remove its route and the clean-up
  // must come from the manager.
  ASSERT_EQ(::kill(pid_t(manager->providerPid()), SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return manager->status() == NEVPNStatus::Disconnected; }));
  EXPECT_EQ(protocol171Routes(), foreign);
  EXPECT_FALSE(QFile::exists(record));

  // The same leftover again; a provider that no manager started (its channel closes at once)
  // ends without touching it.
  ASSERT_TRUE(ip({"route", "add", "192.0.2.1/32", "dev", "c0", "proto", "171", "scope", "link"}));
  {
    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(recorded.toUtf8());
  }
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const QByteArray provider = qgetenv("KOVA_PROVIDER_PATH");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(sv[0]);
    // Set after the fork, so only the child's environment changes. The descriptor number stays
    // valid across execl.
    setenv("KOVA_NETEXT_FD", std::to_string(sv[1]).c_str(), 1);
    execl(provider.constData(), provider.constData(), static_cast<char *>(nullptr));
    // Reached only if execl fails; _exit ends the child without running the test process's exit
    // handlers.
    _exit(127);
  }
  ::close(sv[1]);
  ::close(sv[0]);
  // With both ends closed in the parent, the child's channel has no peer and reads end of stream.
  int status = 0;
  bool ended = false;
  // ended latches the result: once the child is reaped, another waitpid would return -1, so the
  // short circuit avoids calling it again.
  ASSERT_TRUE(waitFor([&] { return ended = ended || waitpid(child, &status, WNOHANG) == child; }, 10000));
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(protocol171Routes(), withPinned);

  // The manager's start removes the recorded leftover; its stop removes what it added; the
  // others' routes stand throughout.
  saveAndStart(baseVendorData());
  ASSERT_TRUE(waitFor([&] { return manager->status() == NEVPNStatus::Connected; }));
  EXPECT_EQ(protocol171Routes(), withPinned);
  manager->stopVPNTunnel();
  expectEndedWithStatusZero();
  EXPECT_EQ(protocol171Routes(), foreign);
}

TEST_F(ProviderLab, SettingsTheSystemRefusesEndTheStart) {
  // 300 does not fit in an IPv4 octet, so the address cannot be applied to the device.
  setenv("KOVA_DOUBLE_ASSIGNED_IP", "10.30.0.300", 1);
  saveAndStart(baseVendorData());
  parkErrorCallbacks(1);
  ASSERT_TRUE(waitFor([&] { return manager->providerExitCode().has_value(); }));
  EXPECT_EQ(*manager->providerExitCode(), 0);
  ASSERT_TRUE(manager->lastDisconnectError());
  EXPECT_EQ(manager->lastDisconnectError()->code, -14967);
  ASSERT_EQ(parked_->size(), 1);
  ASSERT_TRUE(parked_->at(0).has_value());
  EXPECT_EQ(QJsonDocument::fromJson(*parked_->at(0)).object()["code"].toInt(), -14967);
  // Counts the recorded history rather than the final status, so even a brief Connected would be
  // noticed.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), NEVPNStatus::Connected), 0);
  expectEndedWithStatusZero();
}

TEST_F(ProviderLab, BadConfigurationsEndTheStartWithTheirCode) {
  // Each edit works on a fresh copy of the base data, so a case has exactly one defect. The
  // .invalid domain is reserved and does not resolve, which gives a code of its own.
  struct Case {
    const char *name;
    std::function<void(QVariantMap &)> edit;
    int code;
  } cases[] = {
      {"internal address missing", [](QVariantMap &v) { v.remove("internaladdr"); }, -14967},
      {"server not resolvable", [](QVariantMap &v) { v["serverAddress"] = "no-such-gateway.invalid"; }, -14974},
      {"preshared key not decryptable", [](QVariantMap &v) { v["psk_encrypted"] = "00112233"; }, -14967},
  };
  for (const auto &c : cases) {
    // Every case starts from a new manager, so an exit code or error of the previous run cannot
    // satisfy the waits below.
    manager = std::make_unique<NETunnelProviderManager>();
    QVariantMap vendor = baseVendorData();
    c.edit(vendor);
    saveAndStart(vendor);
    parkErrorCallbacks(1);
    ASSERT_TRUE(waitFor([&] { return manager->providerExitCode().has_value(); })) << c.name;
    EXPECT_EQ(*manager->providerExitCode(), 0) << c.name;
    ASSERT_TRUE(manager->lastDisconnectError()) << c.name;
    EXPECT_EQ(manager->lastDisconnectError()->code, c.code) << c.name;
    ASSERT_EQ(parked_->size(), 1) << c.name;
    ASSERT_TRUE(parked_->at(0).has_value()) << c.name;
    EXPECT_EQ(QJsonDocument::fromJson(*parked_->at(0)).object()["code"].toInt(), c.code) << c.name;
    EXPECT_EQ(readFile("/etc/resolv.conf"), resolvBefore);
  }
}

} // namespace

int main(int argc, char **argv) {
  // Qt's event handling needs the application object, so it exists before the first test and
  // outlives the last.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
