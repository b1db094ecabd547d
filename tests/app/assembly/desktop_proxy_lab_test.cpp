// The TCP 443 stream through the proxy a GNOME desktop's own settings name (org.gnome.system.proxy,
// mode manual), and nowhere else: no proxy variable is set and no PAC file is served. The settings
// are written as the desktop writes them, with gsettings through dconf on a private D-Bus session
// into a private configuration folder, and read back by libproxy's GNOME module in this process,
// which takes them only in a session that says it is GNOME's. A process of its own: libproxy
// chooses its modules once, when it is first asked.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "app/assembly/system_proxy_client.h"

using namespace kova::tunnel::transport;
using namespace kova::test;

TEST(DesktopProxyLab, Tcp443StreamTakesTheProxyOfTheDesktopsSettings) {
  if (!canUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
  if (sh("command -v tinyproxy") != 0) GTEST_SKIP() << "needs tinyproxy";
  if (sh("command -v gsettings && command -v dbus-run-session && test -x /usr/libexec/dconf-service") != 0)
    GTEST_SKIP() << "needs gsettings, dbus-run-session and dconf-service (make deps)";
  if (sh("ls /usr/lib/*/libproxy/*/modules/config_gnome3.so") != 0)
    GTEST_SKIP() << "needs libproxy's GNOME settings module, libproxy1-plugin-gsettings (make deps)";
  ProxyLab lab;
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.startTinyproxy()) << lab.proxyLog();

  // The desktop user's private folders; the settings written as a GNOME session writes them.
  const std::string home = lab.path("home"), config = lab.path("config"), runtime = lab.path("run");
  for (const auto &d : {home, config, runtime}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
  {
    std::ofstream script(lab.path("desktop-settings.sh"));
    script << "set -e\n"
           << "gsettings set org.gnome.system.proxy mode manual\n"
           << "for scheme in http https; do\n"
           << "  gsettings set org.gnome.system.proxy.$scheme host '" << ProxyLab::kProxyHost << "'\n"
           << "  gsettings set org.gnome.system.proxy.$scheme port " << ProxyLab::kProxyPort << "\n"
           << "done\n"
           << "gsettings get org.gnome.system.proxy.https host\n";
  }
  const std::string folders = "HOME=" + home + " XDG_CONFIG_HOME=" + config + " XDG_RUNTIME_DIR=" + runtime;
  ASSERT_EQ(std::system(("env -i PATH=/usr/bin:/bin " + folders + " dbus-run-session -- sh " +
                         lab.path("desktop-settings.sh") + " >" + lab.path("desktop-settings.log") + " 2>&1")
                            .c_str()),
            0)
      << slurp(lab.path("desktop-settings.log"));
  struct stat database{};
  ASSERT_EQ(stat((config + "/dconf/user").c_str(), &database), 0) << "the settings did not reach dconf";

  // This process as the desktop user's session: the same folders, the desktop's own backend.
  for (const char *variable : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "no_proxy",
                               "GSETTINGS_BACKEND", "GNOME_DESKTOP_SESSION_ID", "DBUS_SESSION_BUS_ADDRESS"})
    unsetenv(variable);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("DESKTOP_SESSION", "gnome", 1);

  EchoGateway gw(lab.gateway);
  const SystemProxyRun run = streamThroughTheSystemProxy(lab.client, 3, 300, true);
  gw.stop();
  lab.stopPrograms();
  EXPECT_EQ(run.settings.value("HTTPEnable").toInt(), 1);
  EXPECT_EQ(run.settings.value("HTTPServer").toString(), QStringLiteral("192.0.2.1"));
  EXPECT_EQ(run.settings.value("HTTPSServer").toString(), QStringLiteral("192.0.2.1"));
  EXPECT_EQ(run.settings.value("HTTPSPort").toInt(), ProxyLab::kProxyPort);
  EXPECT_NE(run.directRc, 0);
  EXPECT_EQ(run.openRc, 0) << run.openError << "\n" << lab.proxyLog();
  EXPECT_EQ(run.back, std::vector<DataPacket::Kind>(3, DataPacket::Esp));
  EXPECT_EQ(lab.gatewayConnects(), 1u) << lab.proxyLog();
}
