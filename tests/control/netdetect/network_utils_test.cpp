// Interface information against a namespace's interfaces, with a fake NetworkManager on a
// private bus and without one. Started by run-interface-lab inside its namespace and under
// dbus-run-session; skipped when run any other way.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>

#include "control/netdetect/netdetect_test_support.h"
#include "control/netdetect/network_utils.h"
#include "control/netdetect/wifi_info.h"

using namespace kova::control;

namespace {

QString fakeNetworkManagerPath() { return qEnvironmentVariable("KOVA_FAKE_NETWORK_MANAGER"); }

bool inLab() { return !qEnvironmentVariable("KOVA_LAB_INTERFACES").isEmpty() && QDBusConnection::sessionBus().isConnected(); }

// One fake NetworkManager for the length of a case.
class FakeNetworkManager {
public:
  bool start(const QStringList &args) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(fakeNetworkManagerPath(), args);
    if (!process_.waitForStarted(5000)) return false;
    return kova::test::waitFor([&] { return process_.canReadLine() || process_.waitForReadyRead(50); }, 5000) &&
           process_.readLine().trimmed() == "ready";
  }
  ~FakeNetworkManager() {
    process_.terminate();
    if (!process_.waitForFinished(3000)) process_.kill();
    process_.waitForFinished(3000);
  }

private:
  QProcess process_;
};

class InterfaceInfoLab : public ::testing::Test {
protected:
  void SetUp() override {
    if (!inLab()) GTEST_SKIP() << "run through run-interface-lab";
    ASSERT_TRUE(sysfs_.isValid());
  }
  // An interface list of our own (the namespace's /sys shows the host's devices).
  QString sysfsWith(const QStringList &wireless) {
    for (const QString &name : wireless) QDir().mkpath(sysfs_.path() + "/" + name + "/wireless");
    QDir().mkpath(sysfs_.path() + "/c0");
    return sysfs_.path();
  }
  kova::test::FixedAppState state_;
  QTemporaryDir sysfs_;
};

TEST_F(InterfaceInfoLab, TheNamespacesInterfacesAndAddresses) {
  SystemWifiInfo wifi(QDBusConnection::sessionBus(), sysfsWith({}));
  NetworkUtils utils(state_, wifi);
  EXPECT_EQ(utils.getPrimaryInterfaceName().value_or("none"), "c0");
  EXPECT_EQ(utils.getIPv4AddressForInterfaceLinux("c0").value_or("none"), "192.0.2.2");
  EXPECT_FALSE(utils.getIPv4AddressForInterfaceLinux("").has_value());
  EXPECT_FALSE(utils.getIPv4AddressForInterfaceLinux("nosuch0").has_value());
  EXPECT_TRUE(utils.isLinkActive("c0"));
  EXPECT_FALSE(utils.isLinkActive("d0"));  // administratively down

  // No profile: the local address is a single space, as the screens have always shown it.
  EXPECT_EQ(utils.getIPv4AddressForInterface("c0"), " ");
  // Toward the gateway: the address of the route's interface, not the first one listed.
  state_.gateway = "198.51.100.7";
  EXPECT_EQ(utils.getIPv4AddressForInterface("c0"), "192.0.2.2");
  state_.gateway = "10.99.0.1";
  EXPECT_EQ(utils.getIPv4AddressForInterface("c0"), "10.99.0.2");
  // A gateway without a route: the interface's own address.
  state_.gateway = "no-such-gateway.invalid";
  EXPECT_EQ(utils.getIPv4AddressForInterface("c0"), "192.0.2.2");

  state_.gateway = "198.51.100.7";
  state_.assigned = "10.30.0.5";
  const QVariantMap info = utils.getNetworkInfoForPrimaryInterface().nwInfoAttributes;
  EXPECT_EQ(info.value("Local IP").toString(), "192.0.2.2");
  EXPECT_EQ(info.value("ActiveState").toBool(), true);
  EXPECT_EQ(info.value("Signal Strength").toString(), "Unknown");
  EXPECT_EQ(info.value("Assigned IP").toString(), "10.30.0.5");
  EXPECT_TRUE(info.value("OS").toString().contains(QRegularExpression("^\\d+\\.\\d+\\.\\d+$")));
}

TEST_F(InterfaceInfoLab, WifiDetailsWithAndWithoutNetworkManager) {
  struct Case {
    const char *name;
    QStringList fakeArgs;  // empty: no NetworkManager on the bus
    QStringList wireless;  // interface list entries with a wireless folder
    const char *ssid;      // nullptr: no "SSID"
    const char *speed;
    const char *type;
  } cases[] = {
      {"no NetworkManager, no Wi-Fi interface", {}, {}, nullptr, "", "Open"},
      {"no NetworkManager, a Wi-Fi interface", {}, {"wlan0"}, nullptr, "", "Wired"},
      {"joined a WPA2 Personal network", {"--ssid", "CorpNet", "--rsn", "0x188", "--bitrate", "144000"}, {}, "CorpNet", "144 Mbps", "WPA2 Personal"},
      {"joined an open network", {"--ssid", "Lobby", "--flags", "0", "--bitrate", "54000"}, {}, "Lobby", "54 Mbps", "Open"},
      {"joined a WEP network", {"--ssid", "Old", "--flags", "1"}, {}, "Old", "", "WEP"},
      {"joined a mixed WPA/WPA2 Enterprise network", {"--ssid", "Corp", "--wpa", "0x208", "--rsn", "0x208"}, {}, "Corp", "", "WPA Enterprise Mixed"},
      {"joined a WPA3 network (a newer kind)", {"--ssid", "New", "--rsn", "0x408"}, {}, "New", "", "Unknown"},
      {"switched on, not joined", {"--not-joined"}, {}, nullptr, "", "Wired"},
      {"NetworkManager without a Wi-Fi device", {"--no-wifi"}, {"wlan0"}, nullptr, "", "Open"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir sysfs;
    for (const QString &name : c.wireless) QDir().mkpath(sysfs.path() + "/" + name + "/wireless");
    std::unique_ptr<FakeNetworkManager> fake;
    if (!c.fakeArgs.isEmpty()) {
      fake = std::make_unique<FakeNetworkManager>();
      QStringList args = c.fakeArgs;
      for (QString &a : args)
        if (a.startsWith("0x")) a = QString::number(a.mid(2).toUInt(nullptr, 16));
      ASSERT_TRUE(fake->start(args));
    }
    SystemWifiInfo wifi(QDBusConnection::sessionBus(), sysfs.path());
    NetworkUtils utils(state_, wifi);
    const QVariantMap info = utils.getNetworkInfoForInterface("c0").nwInfoAttributes;
    if (c.ssid) {
      EXPECT_EQ(info.value("SSID").toString(), c.ssid);
    } else {
      EXPECT_FALSE(info.contains("SSID"));
    }
    EXPECT_EQ(info.value("Connection Speed").toString(), c.speed);
    EXPECT_EQ(info.value("Connection Type").toString(), c.type);
  }
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
