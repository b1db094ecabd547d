// The TCP 443 stream through the proxy a KDE desktop's own settings name (kioslaverc, group
// "Proxy Settings", manual), and nowhere else: no proxy variable is set and no PAC file is served.
// The settings are written as the desktop writes them, through KConfig (kwriteconfig5) into a
// private configuration folder, in KDE's own "http://host port" form, and read back by libproxy's
// KDE module (which asks kreadconfig5) in this process. libproxy takes them only in a session
// that says it is a full KDE one; without that mark the same settings are not read and the stream
// goes straight to the gateway. libproxy chooses its modules once per process: each test runs in
// its own (ctest runs them so).
#include <gtest/gtest.h>

#include "app/assembly/desktop_proxy_session.h"

using namespace kova::test;
using kova::tunnel::transport::DataPacket;

namespace {

// Empty when the lab can run, else what it needs.
std::string whatTheLabLacks() {
  if (!canUseNetns()) return "needs root and network namespaces";
  if (sh("command -v tinyproxy") != 0) return "needs tinyproxy";
  if (sh("command -v kwriteconfig5 && command -v kreadconfig5") != 0)
    return "needs kwriteconfig5 and kreadconfig5, libkf5config-bin (make deps)";
  if (sh("ls /usr/lib/*/libproxy/*/modules/config_kde.so") != 0)
    return "needs libproxy's KDE settings module, libproxy1-plugin-kconfig (make deps)";
  return "";
}

// The desktop user's manual proxy for both schemes, as KDE's proxy settings page stores it.
void writeKdeProxySettings(const DesktopProxySession &desktop) {
  const std::string proxy =
      std::string("'http://") + ProxyLab::kProxyHost + " " + std::to_string(ProxyLab::kProxyPort) + "'";
  const std::string write = "kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key ";
  ASSERT_EQ(desktop.writeSettings(write + "ProxyType 1\n" + write + "httpProxy " + proxy + "\n" + write +
                                  "httpsProxy " + proxy + "\n"),
            0)
      << slurp(desktop.settingsLog());
  EXPECT_NE(slurp(desktop.configHome() + "/kioslaverc").find("httpsProxy=http://192.0.2.1 8888"), std::string::npos)
      << "the settings did not reach kioslaverc";
}

} // namespace

TEST(KdeProxyLab, Tcp443StreamTakesTheProxyOfTheDesktopsSettings) {
  if (const std::string lacks = whatTheLabLacks(); !lacks.empty()) GTEST_SKIP() << lacks;
  ProxyLab lab;
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.startTinyproxy()) << lab.proxyLog();
  DesktopProxySession desktop(lab);
  ASSERT_TRUE(desktop.ok());
  ASSERT_NO_FATAL_FAILURE(writeKdeProxySettings(desktop));

  if (!desktop.enter("KDE_FULL_SESSION", "true")) GTEST_SKIP() << kRunAlone;
  const SystemProxyRun run = streamThroughTheDesktopsProxy(lab, true);
  expectTheLabsProxyCarriedTheStream(run, lab);
}

// The same settings outside a KDE session: no proxy, and with a route around the proxy host the
// stream reaches the gateway directly.
TEST(KdeProxyLab, OutsideAKdeSessionTheSameSettingsAreNotRead) {
  if (const std::string lacks = whatTheLabLacks(); !lacks.empty()) GTEST_SKIP() << lacks;
  ProxyLab lab;
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.startTinyproxy()) << lab.proxyLog();
  ASSERT_TRUE(lab.routeAroundTheProxy());
  DesktopProxySession desktop(lab);
  ASSERT_TRUE(desktop.ok());
  ASSERT_NO_FATAL_FAILURE(writeKdeProxySettings(desktop));

  if (!desktop.enter(nullptr, nullptr)) GTEST_SKIP() << kRunAlone;
  const SystemProxyRun run = streamThroughTheDesktopsProxy(lab, false);
  EXPECT_FALSE(run.settings.contains("HTTPSServer"));
  EXPECT_FALSE(run.settings.contains("HTTPServer"));
  EXPECT_FALSE(run.proxy.has_value());
  EXPECT_EQ(run.openRc, 0) << run.openError;
  EXPECT_EQ(run.back, std::vector<DataPacket::Kind>(3, DataPacket::Esp));
  EXPECT_EQ(lab.gatewayConnects(), 0u) << lab.proxyLog();
}
