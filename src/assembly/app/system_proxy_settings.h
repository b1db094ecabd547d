// The system's proxies for the gateway, through libproxy, as the proxy entries the VPN manager
// writes into the tunnel configuration: the HTTP proxy for the gateway's http address and the
// one for its https address (kProxyTypeHTTP and kProxyTypeHTTPS with host, port and the proxy's
// own scheme: "https" for a proxy reached over TLS). systemProxyEntries blocks its caller while
// libproxy looks (a PAC file may be downloaded); SystemProxyLookups asks off the main thread.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/proxy/proxy_answers.h"
#include "support/proxy/system_proxy.h"

namespace kova::app {

using ProxyLookup = std::function<std::vector<proxy::ProxyServer>(const std::string &url)>;

// lookup: unset: libproxy.
QList<QVariantMap> systemProxyEntries(const QString &serverAddress, const ProxyLookup &lookup = {});

// The gateway's proxy entries for a connect, looked up on a worker within a bound (past it the
// connect goes direct, and the log says why), the answers kept until the network changes.
// Threads: made and used on one thread (the main thread), which gets every answer.
class SystemProxyLookups : public QObject {
public:
  static constexpr std::chrono::milliseconds kDefaultBound{5000};
  // answers: unset: libproxy's, kept per network.
  explicit SystemProxyLookups(std::chrono::milliseconds bound = kDefaultBound, proxy::ProxyAnswers answers = proxy::ProxyAnswers(),
                              QObject *parent = nullptr);
  ~SystemProxyLookups() override; // waits for the bounded waits still out

  // done gets the entries on this object's thread, never inside this call, never after its end.
  void entriesFor(const QString &serverAddress, std::function<void(QList<QVariantMap>)> done);

private:
  std::chrono::milliseconds bound_;
  proxy::ProxyAnswers answers_;
  QThreadPool pool_;
};

} // namespace kova::app
