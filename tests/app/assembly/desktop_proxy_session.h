// The desktop side of the system-proxy labs (tests/app/assembly/system_proxy_client.h): a desktop
// user's private home, configuration and runtime folders inside the lab, the user's settings
// written there by the desktop's own tools in a clean environment, and this process turned into
// that user's session, so libproxy's desktop modules read those settings and nothing else.
// libproxy chooses its modules once per process, at the first question: one session a process.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/assembly/system_proxy_client.h"

namespace kova::test {

inline constexpr char kRunAlone[] =
    "libproxy has chosen its modules in this process already: run each test alone (ctest does)";

class DesktopProxySession {
public:
  explicit DesktopProxySession(const ProxyLab &lab)
      : lab_(lab), home_(lab.path("home")), config_(lab.path("config")), runtime_(lab.path("run")) {
    ok_ = true;
    for (const auto &d : {home_, config_, runtime_}) ok_ = ok_ && mkdir(d.c_str(), 0700) == 0;
  }
  bool ok() const { return ok_; }
  const std::string &configHome() const { return config_; }

  // `script` run by sh as the desktop user, with nothing of this process's environment but the
  // user's folders; `wrapper` (dbus-run-session, say) runs sh. 0 when the script succeeded.
  int writeSettings(const std::string &script, const std::string &wrapper = "") const {
    { std::ofstream(lab_.path("desktop-settings.sh")) << "set -e\n" << script; }
    return std::system(("env -i PATH=/usr/bin:/bin HOME=" + home_ + " XDG_CONFIG_HOME=" + config_ +
                        " XDG_RUNTIME_DIR=" + runtime_ + " " + wrapper + " sh " + lab_.path("desktop-settings.sh") +
                        " >" + settingsLog() + " 2>&1")
                           .c_str());
  }
  std::string settingsLog() const { return lab_.path("desktop-settings.log"); }

  // This process as the user's session: the same folders, no proxy variable, no other desktop's
  // marks, and `sessionVariable`=`value` when one is given. False when an earlier session of this
  // process has already had libproxy choose its modules.
  bool enter(const char *sessionVariable, const char *value) const {
    static bool entered = false;
    if (entered) return false;
    entered = true;
    for (const char *variable : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "no_proxy",
                                 "GSETTINGS_BACKEND", "DBUS_SESSION_BUS_ADDRESS", "DESKTOP_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION", "XDG_CURRENT_DESKTOP"})
      unsetenv(variable);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    if (sessionVariable != nullptr) setenv(sessionVariable, value, 1);
    return true;
  }

private:
  const ProxyLab &lab_;
  std::string home_, config_, runtime_;
  bool ok_ = false;
};

// Three ESP records through the stream the system's proxy settings give the gateway, in a session
// entered beforehand.
inline SystemProxyRun streamThroughTheDesktopsProxy(ProxyLab &lab, bool tryDirect) {
  EchoGateway gw(lab.gateway);
  SystemProxyRun run = streamThroughTheSystemProxy(lab.client, 3, 300, tryDirect);
  gw.stop();
  lab.stopPrograms();
  return run;
}

// The run took the lab's tinyproxy for both schemes, could not reach the gateway without it, and
// its stream went through it.
inline void expectTheLabsProxyCarriedTheStream(const SystemProxyRun &run, const ProxyLab &lab) {
  EXPECT_EQ(run.settings.value("HTTPEnable").toInt(), 1);
  EXPECT_EQ(run.settings.value("HTTPServer").toString(), QString::fromLatin1(ProxyLab::kProxyHost));
  EXPECT_EQ(run.settings.value("HTTPSServer").toString(), QString::fromLatin1(ProxyLab::kProxyHost));
  EXPECT_EQ(run.settings.value("HTTPSPort").toInt(), ProxyLab::kProxyPort);
  EXPECT_NE(run.directRc, 0);
  EXPECT_EQ(run.openRc, 0) << run.openError << "\n" << lab.proxyLog();
  EXPECT_EQ(run.back, std::vector<tunnel::transport::DataPacket::Kind>(3, tunnel::transport::DataPacket::Esp));
  EXPECT_EQ(lab.gatewayConnects(), 1u) << lab.proxyLog();
}

} // namespace kova::test
