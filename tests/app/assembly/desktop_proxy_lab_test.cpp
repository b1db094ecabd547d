// The TCP 443 stream through the proxy a GNOME desktop's own settings name (org.gnome.system.proxy,
// mode manual), and nowhere else: no proxy variable is set and no PAC file is served. The settings
// are written as the desktop writes them, with gsettings through dconf on a private D-Bus session
// into a private configuration folder, and read back by libproxy's GNOME module in this process,
// which takes them only in a session that says it is GNOME's. A process of its own: libproxy
// chooses its modules once, when it is first asked.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/assembly/desktop_proxy_session.h"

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

  DesktopProxySession desktop(lab);
  ASSERT_TRUE(desktop.ok());
  const std::string script = std::string("gsettings set org.gnome.system.proxy mode manual\n") +
                             "for scheme in http https; do\n"
                             "  gsettings set org.gnome.system.proxy.$scheme host '" + ProxyLab::kProxyHost + "'\n" +
                             "  gsettings set org.gnome.system.proxy.$scheme port " +
                             std::to_string(ProxyLab::kProxyPort) + "\n" + "done\n";
  ASSERT_EQ(desktop.writeSettings(script, "dbus-run-session --"), 0) << slurp(desktop.settingsLog());
  struct stat database{};
  ASSERT_EQ(stat((desktop.configHome() + "/dconf/user").c_str(), &database), 0) << "the settings did not reach dconf";

  if (!desktop.enter("DESKTOP_SESSION", "gnome")) GTEST_SKIP() << kRunAlone;
  const SystemProxyRun run = streamThroughTheDesktopsProxy(lab, true);
  expectTheLabsProxyCarriedTheStream(run, lab);
}
