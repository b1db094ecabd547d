// The application state's computed answers, the last-logon conversion, the reachability record
// and the connection log.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <QTimeZone>

#include <atomic>
#include <thread>

#include "app/app_test_support.h"
#include "app/connlog/connection_log_storage.h"
#include "app/state/application_state_info.h"
#include "profile/profile_test_support.h"

using namespace kova::app;

namespace {

// A service with fixed answers. It derives from Service so that the registry can hold it, and from
// the readout interface that the state's questions are answered through. The session info is a
// public member, so a test can change it between two questions.
struct FakeVpnService : Service, VPNServiceReadout {
  explicit FakeVpnService(ServiceHost *h) : Service(h) {}
  QVariant sendMsg(const Message &) override { return {}; }
  kova::profile::KovaProfilePtr kovaConnectionProfile() const override { return nullptr; }
  double connectionTime() const override { return 12.5; }
  kova::vendordata::QVVPNSessionInfo sessionInfo() const override { return info; }
  kova::vendordata::QVVPNSessionStats sessionStats() const override { return {1, 2}; }
  int vpnAuthenticationType() const override { return 2; }
  QString authenticationTypeString() const override { return "Certificate"; }
  QString ikeVersionString() const override { return "2"; }
  bool isDisconnectedByUser() const override { return true; }
  std::optional<QByteArray> vpnConfigurationCertificate() const override { return QByteArray("der"); }
  // The braces zero the structure, so its text fields start out empty.
  kova::vendordata::QVVPNSessionInfo info{};
};

// The details are returned by reference, so a change a test makes to them is seen at the next
// question without rebuilding the state.
struct FakeNetworkService : Service, NetworkServiceReadout {
  explicit FakeNetworkService(ServiceHost *h) : Service(h) {}
  QVariant sendMsg(const Message &) override { return {}; }
  const ReachabilityDetails &reachabilityDetails() const override { return details; }
  ReachabilityDetails details;
};

class StateTest : public ::testing::Test {
protected:
  StateTest() {
    // The lambda reads the member at each call, so a test can change the status after the state
    // has been made. An empty value stands for a missing manager.
    sources.vpnStatus = [this]() -> std::optional<kova::VpnState> { return status; };
    sources.userDefaults = userDefaults;
    sources.sharedDefaults = sharedDefaults;
  }
  std::optional<kova::VpnState> status;
  // The test and the state share these settings objects, so a value written here is what the state
  // reads.
  std::shared_ptr<kova::profile::test::MemorySettings> userDefaults =
      std::make_shared<kova::profile::test::MemorySettings>();
  std::shared_ptr<kova::profile::test::MemorySettings> sharedDefaults =
      std::make_shared<kova::profile::test::MemorySettings>();
  ApplicationStateInfo::Sources sources;
};

// No service registry is set and the status is empty, so each answer has to come from a fallback.
// The calls must not fail for want of a service.
TEST_F(StateTest, NoManagerAndNoServicesFallBack) {
  ApplicationStateInfo state(sources);
  EXPECT_EQ(state.vpnStatus(), kova::VpnState::Invalid);
  EXPECT_FALSE(state.isVPNConnected());
  EXPECT_EQ(state.vpnStatusString(), "VPNStatusInvalidState");
  EXPECT_EQ(state.connectionTime(), 0.0);
  EXPECT_EQ(state.vpnAssignedIPAddress(), "");
  EXPECT_FALSE(state.isNetworksDetectionInProgress());
  EXPECT_FALSE(state.currentVPNConnectionCertificateInfo().has_value());
  EXPECT_EQ(state.lastlogon(), ""); // none stored: empty, not null
  EXPECT_FALSE(state.lastlogon().isNull());
  // The state was made before this change and still reports it, so the status is not kept from
  // construction.
  status = kova::VpnState::Connected;
  EXPECT_TRUE(state.isVPNConnected());
  // A raw number without a matching state gives no value, not some default state.
  EXPECT_EQ(kova::vpnStateFromRaw(5), std::nullopt);
}

TEST_F(StateTest, ReadsTheServices) {
  // The registry owns the services. The factories also note plain pointers to them, which stay
  // valid as long as the registry lives.
  ServiceRegistry registry;
  FakeVpnService *vpn = nullptr;
  FakeNetworkService *net = nullptr;
  std::map<QString, ServiceRegistry::Factory> f{
      {"VPNService", [&](ServiceHost *h) { auto s = std::make_unique<FakeVpnService>(h); vpn = s.get(); return s; }},
      {"ConnectionManager", [&](ServiceHost *h) { auto s = std::make_unique<FakeNetworkService>(h); net = s.get(); return s; }},
  };
  registry.loadServicesWithDelegate(nullptr, f);
  sources.services = &registry;
  sources.certificateInfoForData = [](const QByteArray &der) -> std::optional<QVariantMap> {
    return QVariantMap{{"der", der}};
  };
  ApplicationStateInfo state(sources);
  // An address that fills its whole field is read without running past it.
  memset(vpn->info.m_internal_ip, '7', sizeof vpn->info.m_internal_ip);
  // The field holds 46 bytes and is now full, with no terminating zero. Reading has to stop at the
  // field's size, which gives 46 characters.
  EXPECT_EQ(state.vpnAssignedIPAddress(), QString(46, '7'));
  // Now the terminating zero decides: the sevens left behind it in the field must not appear.
  strcpy(vpn->info.m_internal_ip, "10.30.0.5");
  EXPECT_EQ(state.vpnAssignedIPAddress(), "10.30.0.5");
  // The fake returns {1, 2}, so the received count is the second member.
  EXPECT_EQ(state.vpnSessionStats().rcvd, 2u);
  EXPECT_EQ(state.ikeVersionString(), "2");
  EXPECT_TRUE(state.isVPNDisconnectedByUser());
  // The certificate's bytes come from the service and go through the lookup set above. Getting
  // "der" back shows that they arrive unchanged.
  EXPECT_EQ(state.currentVPNConnectionCertificateInfo()->value("der").toByteArray(), "der");

  // Of the types 0 to 4, just 4 means that detection is still running.
  for (int type = 0; type <= 4; ++type) {
    net->details.networkType = type;
    EXPECT_EQ(state.isNetworksDetectionInProgress(), type == 4);
  }
  net->details.externalNetworkReachable = true;
  EXPECT_TRUE(state.isNetworkAvailable());
  // The update service is missing: its answers fall back.
  EXPECT_EQ(state.getAvailableVersion(), QString());
}

TEST_F(StateTest, LastLogonIsTakenAsUtcAndShownInLocalTime) {
  // The length of this lead is part of the format: the conversion expects the time stamp after 20
  // characters.
  const QString lead = "Last login success: "; // 20 characters
  ASSERT_EQ(lead.size(), 20);
  // The day is padded to two places, so there are two spaces before the 4. The first case below
  // has a single space, and both forms must be read.
  sharedDefaults->values["LastLogon"] = lead + "Mon Mar  4 09:05:06 2024";
  ApplicationStateInfo state(sources);
  // The expected text is made by the same step from UTC to local time, so the test holds in
  // whatever time zone and locale it runs.
  const QDateTime local = QDateTime(QDate(2024, 3, 4), QTime(9, 5, 6), QTimeZone::utc()).toLocalTime();
  const QString expected = QLocale().toString(local, "MMM d, yyyy, ") + QLocale().toString(local.time(), "h:mm:ss AP");
  EXPECT_EQ(state.lastlogon(), expected);

  struct Case {
    const char *stored;
    bool valid;
  } cases[] = {
      {"Last login success: Mon Mar 4 09:05:06 2024 trailing", true},
      {"Last login success: Mon Mar", false},   // shorter than the stamp
      {"Last login success: ", false},          // lead only
      {"short", false},                         // shorter than the lead
      {"Last login success: Xyz Foo 4 99:05:06 2024", false},
  };
  // A failed conversion gives a null string, while a missing entry gives an empty one that is not
  // null. That is why isNull is tested here and not isEmpty. Text after the stamp does no harm,
  // but an hour of 99 makes it unreadable.
  for (const auto &c : cases) {
    sharedDefaults->values["LastLogon"] = QString::fromLatin1(c.stored);
    EXPECT_EQ(!state.lastlogon().isNull(), c.valid) << c.stored;
  }
}

TEST_F(StateTest, VersionsAndStoredValues) {
  sources.packageVersion = "1.0.0";
  ApplicationStateInfo zero(sources);
  // With no version numbers set, the long version falls back to the package version.
  EXPECT_EQ(zero.agentVersionLong(), "1.0.0");
  sources.versionMajor = 4;
  sources.versionMinor = 7;
  sources.versionPatch = 9;
  sources.versionBuild = 12;
  ApplicationStateInfo state(sources);
  EXPECT_EQ(state.agentVersionShort(), "4.7.9");
  EXPECT_EQ(state.agentVersionLong(), "4.7.9.12");
  EXPECT_EQ(state.localCertificateHash(), "");
  state.setLocalCertificateHash("ab12");
  EXPECT_EQ(state.localCertificateHash(), "ab12");
  // A missing setting counts as false, so the connection is taken as split only once the stored
  // value says so.
  EXPECT_FALSE(state.isSplitTunnelConnection());
  userDefaults->values["tunnel_type"] = true;
  EXPECT_TRUE(state.isSplitTunnelConnection());
}

// The About tab runs the version lookup on a worker: the profile (which the main thread may
// replace at any time) is read on the main thread, the lookup itself runs on the worker.
TEST_F(StateTest, VersionLookupReadsTheProfileOnTheMainThread) {
  // QCoreApplication keeps references to argc and argv, so they are static and live as long as it
  // does. The application is never deleted, and the thread that creates it is the main thread for
  // the checks below.
  static int argc = 1;
  static char arg0[] = "state_test";
  static char *argv[] = {arg0, nullptr};
  static QCoreApplication *app = new QCoreApplication(argc, argv);
  // Notes which thread asks for the profile. The method is const, hence the mutable member.
  struct ThreadedVpn : FakeVpnService {
    using FakeVpnService::FakeVpnService;
    kova::profile::KovaProfilePtr kovaConnectionProfile() const override {
      readOn = QThread::currentThread();
      return profile;
    }
    mutable QThread *readOn = nullptr;
    kova::profile::KovaProfilePtr profile = std::make_shared<kova::profile::KovaProfile>();
  };
  // Notes the thread of the lookup and the profile it was given, so the test can tell the two
  // halves of the work apart.
  struct Update : Service, AutoUpdateServiceReadout {
    explicit Update(ServiceHost *h) : Service(h) {}
    QVariant sendMsg(const Message &) override { return {}; }
    QString availableVersion() const override { return "9.9"; }
    QString versionForProfile(const kova::profile::KovaProfilePtr &p) override {
      lookupOn = QThread::currentThread();
      given = p;
      return "9.9";
    }
    QThread *lookupOn = nullptr;
    kova::profile::KovaProfilePtr given;
  };
  ServiceRegistry registry;
  ThreadedVpn *vpn = nullptr;
  Update *update = nullptr;
  std::map<QString, ServiceRegistry::Factory> f{
      {"VPNService", [&](ServiceHost *h) { auto s = std::make_unique<ThreadedVpn>(h); vpn = s.get(); return s; }},
      {"AutoUpdateService", [&](ServiceHost *h) { auto s = std::make_unique<Update>(h); update = s.get(); return s; }},
  };
  registry.loadServicesWithDelegate(nullptr, f);
  sources.services = &registry;
  ApplicationStateInfo state(sources);
  QThread *worker = nullptr;
  QString version;
  // Tells the main thread when to leave its event loop. The version and the worker pointer are
  // read after the join, so they need no lock.
  std::atomic<bool> done{false};
  std::thread lookup([&] {
    worker = QThread::currentThread();
    version = state.updateAndGetAvailableVersion();
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // The join has to wait until the loop above is done. The worker needs the main thread to read
  // the profile, so joining at once would leave each waiting for the other.
  lookup.join();
  EXPECT_EQ(version, "9.9");
  EXPECT_EQ(vpn->readOn, app->thread());
  // Compared as an address and not dereferenced, because the worker has already ended here.
  EXPECT_EQ(update->lookupOn, worker);
  // The same object and not a copy: the profile read on the main thread is the one handed to the
  // lookup.
  EXPECT_EQ(update->given, vpn->profile);
  // On the main thread itself nothing waits.
  EXPECT_EQ(state.updateAndGetAvailableVersion(), "9.9");
}

// The controller is optional and starts out empty. The copy must carry it along with the flags and
// the type.
TEST(ReachabilityDetails, CopyAndDescription) {
  ReachabilityDetails d;
  EXPECT_FALSE(d.controller.has_value());
  d.controller = kova::profile::Controller("gw.example", "10.0.0.1", "Main");
  d.networkType = kNetworkTypeUntrusted;
  d.externalNetworkReachable = true;
  const ReachabilityDetails copy = d;
  EXPECT_EQ(copy.controller->address, "gw.example");
  // Just the end of the text is compared. The flags appear as 1 and 0 and the network type as its
  // number, here 2 for the untrusted network.
  EXPECT_TRUE(copy.description().endsWith("External Reachable - 1\nInternal Reachable - 0\nNetwork Type - 2"));
  EXPECT_EQ(networkTypeText(3), "Captive Portal Network Type");
  // Type 4, the running detection, has no text of its own.
  EXPECT_EQ(networkTypeText(4), "");
}

TEST(ConnectionLogStorage, NewestFirstStampedAndBounded) {
  // Room for three entries, so the five texts added in this test overflow it.
  ConnectionLogStorage log(3);
  EXPECT_TRUE(log.allLogs().isEmpty());
  const QDateTime old(QDate(2000, 1, 1), QTime(0, 0));
  log.addLog({{"KovaMessageLocalizedConnectionLogString", "one"}, {"EventTime", old}});
  log.addLog({{"KovaMessageLocalizedConnectionLogString", "two"}});
  // An entry without content is dropped, which is why two and not three are counted below.
  log.addLog({});
  const auto before = log.allLogs();
  ASSERT_EQ(before.size(), 2);
  EXPECT_EQ(before[0].value("KovaMessageLocalizedConnectionLogString"), "two");
  EXPECT_EQ(before[0].size(), 2); // the text plus EventTime
  // The caller's own EventTime is replaced: the entry was given the year 2000 and must not keep
  // it.
  EXPECT_NE(before[1].value("EventTime").toDateTime(), old);
  // These three push out "one" and "two". The newest comes first, so "five" is at index 0 and
  // "three" at index 2.
  for (const char *t : {"three", "four", "five"}) log.addLog({{"KovaMessageLocalizedConnectionLogString", t}});
  const auto after = log.allLogs();
  ASSERT_EQ(after.size(), 3);
  EXPECT_EQ(after[0].value("KovaMessageLocalizedConnectionLogString"), "five");
  EXPECT_EQ(after[2].value("KovaMessageLocalizedConnectionLogString"), "three");
  log.clearLogs();
  EXPECT_TRUE(log.allLogs().isEmpty());
  EXPECT_EQ(before.size(), 2); // a list read before clearing keeps its entries
}

} // namespace
