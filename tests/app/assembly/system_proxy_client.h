// The client's side of the system-proxy labs (tests/transport/proxy_lab.h): from inside the
// client's namespace, the proxy settings the tunnel configuration writes for the gateway (libproxy
// asked as the application asks it), read back as the provider reads them, and the TCP 443
// stream opened with the proxy they name, carrying ESP records to the gateway's echo.
#pragma once

#include <QVariantMap>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assembly/app/system_proxy_settings.h"
#include "control/vpn/zarvo_vpn_manager.h"
#include "platform/core/poll_event_loop.h"
#include "transport/proxy_lab.h"
#include "tunnel/datapath/datapath.h"
#include "tunnel/provider/packet_tunnel_provider.h"
#include "tunnel/transport/ssl_stream.h"

namespace kova::test {

// libproxy takes a desktop's settings over the environment's when the session looks like one:
// a lab that names its proxy in the environment keeps the desktop out.
inline void environmentProxySettingsOnly() {
  unsetenv("DESKTOP_SESSION");
  unsetenv("GNOME_DESKTOP_SESSION_ID");
  unsetenv("KDE_FULL_SESSION");
}

struct SystemProxyRun {
  QVariantMap settings;                                 // as the tunnel configuration writes them
  std::optional<tunnel::transport::HttpProxy> proxy;    // as the provider reads them
  int directRc = -1;                                    // a stream without the proxy (when tried)
  int openRc = -1;
  std::string openError;
  std::vector<tunnel::transport::DataPacket::Kind> back;  // what the gateway echoed
};

// `records` ESP records of `payload` bytes through the stream (direct when the settings name no
// proxy); `tryDirect` first tries the gateway without a proxy.
inline SystemProxyRun streamThroughTheSystemProxy(const Netns &client, int records, size_t payload, bool tryDirect) {
  using namespace std::chrono_literals;
  using tunnel::transport::DataPacket;
  using tunnel::transport::SslStream;
  SystemProxyRun run;
  std::thread cl([&] {
    if (!client.enter()) return;
    run.settings = control::proxySettingsFromEntries(
        app::systemProxyEntries(QString::fromLatin1(ProxyLab::kGateway)), [](const QString &) {});
    run.proxy = ::sslProxyFromSettings(::ProviderUtils::toConfigDict(run.settings));
    if (tryDirect) {
      SslStream direct;
      run.directRc = direct.open(ProxyLab::kGateway, 443, 1000ms);
    }
    SslStream s;
    run.openRc = s.open(ProxyLab::kGateway, 443, 5000ms, run.proxy ? &*run.proxy : nullptr);
    run.openError = s.error() ? s.error() : "";
    if (run.openRc != 0) return;
    platform::PollEventLoop loop;
    s.attach(loop, [&](const DataPacket &p) { run.back.push_back(p.kind); }, [](int32_t, const char *) {});
    const auto esp = udpPacket(payload, true, ProxyLab::kGateway);
    for (int i = 0; i < records; ++i) s.send(esp.data(), esp.size());
    loop.runUntil([&] { return run.back.size() >= size_t(records); }, 5000ms);
    s.close();
  });
  cl.join();
  return run;
}

} // namespace kova::test
