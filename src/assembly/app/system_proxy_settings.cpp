/*
 * Turns the proxies found for a gateway address into at most two entries, one asked for with the
 * http form of the address and one with the https form. systemProxyEntries does the asking and the
 * building on the caller's thread. SystemProxyLookups runs it on a pool of its own, hands it a
 * lookup in which both questions draw on one deadline, and posts the finished list back to its own
 * thread through the event queue.
 */
#include "assembly/app/system_proxy_settings.h"

#include <QUrl>

#include <algorithm>

#include "control/vpn/zarvo_vpn_manager.h"
#include "support/log/logger.h"

namespace kova::app {

// An empty or unusable address gives an empty list, and so does an address for which no proxy is
// found; callers cannot tell these cases apart.
QList<QVariantMap> systemProxyEntries(const QString &serverAddress, const ProxyLookup &lookup) {
  QList<QVariantMap> out;
  if (serverAddress.isEmpty()) return out;
  QUrl gateway;
  gateway.setHost(serverAddress);
  if (!gateway.isValid() || gateway.host().isEmpty()) return out;
  struct Kind {
    const char *scheme, *type;
  };
  for (const Kind kind : {Kind{"http", control::kProxyTypeHTTP}, Kind{"https", control::kProxyTypeHTTPS}}) {
    gateway.setScheme(QString::fromLatin1(kind.scheme));
    gateway.setPath(QStringLiteral("/"));
    const std::string url = gateway.toString(QUrl::FullyEncoded).toStdString();
    const auto proxies = lookup ? lookup(url) : proxy::proxiesForUrl(url);
    if (!proxies.empty()) {
      // Only the first proxy of the answer is taken; further ones are dropped, since an entry has
      // room for one host and port.
      const proxy::ProxyServer &p = proxies.front();
      out << QVariantMap{{QString::fromLatin1(control::kProxyTypeKey), QString::fromLatin1(kind.type)},
                         {QString::fromLatin1(control::kProxyHostNameKey), QString::fromStdString(p.host)},
                         {QString::fromLatin1(control::kProxyPortNumberKey), int(p.port)},
                         {QString::fromLatin1(control::kProxySchemeKey), QString::fromStdString(p.scheme)}};
    }
  }
  return out;
}

SystemProxyLookups::SystemProxyLookups(std::chrono::milliseconds bound, proxy::ProxyAnswers answers, QObject *parent)
    : QObject(parent), bound_(bound), answers_(std::move(answers)) {}

// The workers use bound_ and answers_, so they must end while those members still exist. An answer
// still queued by then is dropped with the object.
SystemProxyLookups::~SystemProxyLookups() { pool_.waitForDone(); }

void SystemProxyLookups::entriesFor(const QString &serverAddress, std::function<void(QList<QVariantMap>)> done) {
  // The pool ends before this object (the destructor waits), so the answer's target is alive.
  pool_.start([this, serverAddress, done = std::move(done)] {
    // One bound for the gateway's two addresses together.
    const auto deadline = std::chrono::steady_clock::now() + bound_;
    const QList<QVariantMap> entries = systemProxyEntries(serverAddress, [this, deadline](const std::string &url) {
      // With the default 5000 ms, a first lookup that takes 3200 ms leaves 1800 ms for the second.
      // Once the deadline has passed the difference is negative, and the clamp below turns it into
      // a wait of 0.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const proxy::ProxyAnswers::Answer answer = answers_.lookup(url, std::max(left, std::chrono::milliseconds(0)));
      // A time-out repeated from a kept answer is not logged again.
      if (answer.timedOut && !answer.kept)
        QVLOG(kLogError, kLogModuleProduct,
              "System proxy lookup for %s gave no answer within %lld s (a PAC file that does not load?): "
              "connecting direct until the network changes",
              url.c_str(), static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(bound_).count()));
      return answer.proxies;
    });
    QMetaObject::invokeMethod(this, [done, entries] { done(entries); }, Qt::QueuedConnection);
  });
}

} // namespace kova::app
