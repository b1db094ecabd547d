/*
 * Runs one tunnel provider as a process: frames from the manager become calls on the provider
 * object, and its completions go back as frames. ProviderHost holds the channel, the TUN
 * descriptor and the network state, and the NEPacketTunnelProvider methods reach it through host_.
 * A stop, a cancel, a lost channel and a termination signal lead to exitProcess(), which ends the
 * event loop; runPacketTunnelProvider then takes down DNS, routes and device before it returns.
 */
#include "platform/netext/packet_tunnel_provider.h"

#include <grp.h>
#include <net/if.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/app_group.h"
#include "platform/core/event_loop.h"
#include "platform/core/qt_event_loop.h"
#include "platform/netext/dns_config.h"
#include "platform/netext/frame_channel.h"
#include "platform/netext/net_config.h"
#include "platform/netext/utun.h"

namespace kova::netext {

namespace {
// The routes this user's provider added and has not removed yet, in the user's own container.
std::string routeRecordPath() {
  // Without a container the path is empty, which turns off both the saving of routes and the
  // removal of leftovers.
  const auto container = kova::platform::sharedContainerPath();
  return container ? *container + "/ZarvoPacketTunnel.routes" : std::string();
}
} // namespace

// The callbacks given to the channel, the provider and the timers capture `this`, so the host must
// outlive them.
class ProviderHost {
public:
  explicit ProviderHost(std::unique_ptr<NEPacketTunnelProvider> provider) : provider_(std::move(provider)) {
    // The provider's constructor has already run, so code in that constructor cannot reach the
    // host.
    provider_->host_ = this;
  }
  ~ProviderHost() { shutdownNetwork(); }

  // Fails only when there is no channel. Without a TUN device it still succeeds, and apply() later
  // reports the missing device through the settings completion.
  bool init() {
    bool ok = false;
    int fd = qEnvironmentVariableIntValue("KOVA_NETEXT_FD", &ok);
    // Descriptors 0 to 2 are the standard streams, so a channel number below 3 is refused.
    if (!ok || fd < 3) {
      std::fprintf(stderr, "ZarvoPacketTunnel: no manager channel (KOVA_NETEXT_FD)\n");
      return false;
    }
    channel_ = std::make_unique<FrameChannel>(fd);
    channel_->onFrame = [this](const Frame &f) { onFrame(f); };
    // Without its manager nobody can stop the tunnel: treat the loss as a stop.
    channel_->onClosed = [this] {
      // The zero timer lets the channel's callback return before the stop begins.
      if (!ending_)
        QTimer::singleShot(0, [this] { stopRequested(0); });
    };
    // A provider that was killed could not put the network back: do it before anything else.
    // (Its routes wait for a start the manager asks for.)
    if (recoverLeftoverDns())
      std::fprintf(stderr, "ZarvoPacketTunnel: restored the DNS settings a previous run left\n");
    // The device name pattern is a test's setting: with file capabilities the provider could
    // attach to another owner's persistent device, so secure mode ignores it.
    QByteArray tmpl = secure_getenv("KOVA_TUN_NAME");
    if (tmpl.isEmpty())
      tmpl = "kova%d";
    // 16 is the kernel's IFNAMSIZ, terminator included.
    char name[16] = {0};
    tunFd_ = openTunDevice(tmpl.constData(), name);
    if (tunFd_ >= 0)
      ifname_ = QString::fromLatin1(name);
    else
      std::fprintf(stderr, "ZarvoPacketTunnel: cannot create the TUN device: %s\n", std::strerror(errno));
    return true;
  }

  void onFrame(const Frame &f) {
    if (ending_)
      return;
    QByteArray payload(reinterpret_cast<const char *>(f.payload.data()), qsizetype(f.payload.size()));
    switch (f.type) {
    case FrameType::Start: {
      if (started_)
        return;
      // Set before the provider is called, so a repeated Start is ignored even while the first is
      // still in progress.
      started_ = true;
      // Must come before startTunnel: the provider's settings write new routes to the same record,
      // and a later cleanup would remove those.
      if (int n = TunNetworkConfigurator::removeLeftoverRoutes(routeRecordPath()))
        std::fprintf(stderr, "ZarvoPacketTunnel: removed %d route(s) a previous run left\n", n);
      // Text that is not a JSON object yields an empty one, so the provider still starts, with no
      // protocol and empty options. The protocol is stored first because startTunnel may read it
      // through protocolConfiguration().
      QJsonObject o = QJsonDocument::fromJson(payload).object();
      if (o.contains("protocol")) {
        protocol_ = protocolFromJson(o["protocol"].toObject());
        hasProtocol_ = true;
      }
      provider_->startTunnel(jsonToVariantMap(o["options"].toObject()), [this](std::optional<NEError> err) {
        // The manager learns the first outcome; later calls (settings applied again) are quiet.
        if (startReported_ || !channel_)
          return;
        startReported_ = true;
        channel_->send(FrameType::StartResult, 0, errorJson(err));
      });
      break;
    }
    case FrameType::AppMessage: {
      if (payload.isEmpty())
        return;
      // The first byte says whether an answer is wanted and the rest is the message: 01 41 42 asks
      // for a reply to "AB". Otherwise the completion stays empty, and a handler must test it
      // before calling.
      bool wantsReply = payload[0] != 0;
      uint32_t id = f.id;
      NEPacketTunnelProvider::MessageCompletion completion;
      if (wantsReply)
        completion = [this, id](std::optional<QByteArray> data) {
          if (!channel_)
            return;
          // The leading byte tells an empty answer from none: "ok" becomes 01 6f 6b, empty data a
          // lone 01, and no data a lone 00.
          QByteArray reply(1, data ? 1 : 0);
          if (data)
            reply += *data;
          channel_->send(FrameType::Reply, id, reply);
        };
      provider_->handleAppMessage(payload.mid(1), completion);
      break;
    }
    case FrameType::Stop: {
      QJsonObject o = QJsonDocument::fromJson(payload).object();
      stopRequested(o["reason"].toInt());
      break;
    }
    case FrameType::Sleep: {
      uint32_t id = f.id;
      provider_->sleep([this, id] {
        if (channel_)
          channel_->send(FrameType::Reply, id, QByteArray(1, 0));
      });
      break;
    }
    case FrameType::Wake:
      provider_->wake();
      break;
    default:
      break;
    }
  }

  // Shared by the Stop frame, a lost channel and the first signal; stopping_ keeps stopTunnel to
  // one call. The exit waits for the provider's completion.
  void stopRequested(int reason) {
    if (stopping_ || ending_)
      return;
    stopping_ = true;
    provider_->stopTunnel(reason, [this] {
      // StopDone says only that the completion ran. The host's own cleanup follows once the event
      // loop has returned.
      if (channel_)
        channel_->send(FrameType::StopDone, 0);
      exitProcess();
    });
  }

  // No error gives {"code":0}, which the manager reads as started.
  static QByteArray errorJson(const std::optional<NEError> &err) {
    QJsonObject o{{"code", err ? double(err->code) : 0.0}};
    if (err) {
      o["domain"] = err->domain;
      o["description"] = err->description;
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
  }

  // Only the first cancel is reported. With a linger of, say, 500 ms the loop keeps running and
  // frames are still handled until the timer fires, because ending_ is not set before then.
  void cancel(const std::optional<NEError> &err, int lingerMs = 0) {
    if (ending_ || cancelled_)
      return;
    cancelled_ = true;
    if (channel_)
      channel_->send(FrameType::Cancel, 0, errorJson(err));
    if (lingerMs > 0)
      QTimer::singleShot(lingerMs, [this] { exitProcess(); });
    else
      exitProcess();
  }

  // QCoreApplication::exit() does nothing unless the loop is running, so it is called from a timer
  // inside it. That also lets the current callback finish first.
  void exitProcess() {
    if (ending_)
      return;
    ending_ = true;
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  }

  // Passing no settings takes the whole network down, TUN descriptor included, so a later apply()
  // on this host reports that there is no device. The result is posted to the main loop instead of
  // being delivered inside this call.
  void applySettings(const std::optional<NEPacketTunnelNetworkSettings> &s,
                     std::function<void(std::optional<NEError>)> done) {
    systemFault_ = false;
    QString err = s ? apply(*s) : (shutdownNetwork(), QString());
    std::optional<NEError> e;
    if (!err.isEmpty())
      e = NEError{QStringLiteral("NETunnelProviderErrorDomain"),
                  systemFault_ ? NEPacketTunnelProvider::kNetworkSettingsFailed
                                   : NEPacketTunnelProvider::kNetworkSettingsInvalid,
                  err};
    kova::platform::mainLoop().post([done = std::move(done), e] {
      if (done)
        done(e);
    });
  }

  // Returns an empty string on success. Masks and routes are parsed before net_->apply() touches
  // the system, so a bad one leaves the current network as it was. DNS comes last; if it fails,
  // the new address and routes stay until the next apply or shutdown.
  QString apply(const NEPacketTunnelNetworkSettings &s) {
    if (tunFd_ < 0)
      return QStringLiteral("no tunnel device");
    TunnelAddressPlan plan;
    plan.remoteAddress = s.tunnelRemoteAddress.toStdString();
    plan.mtu = s.mtu.value_or(0);
    if (!s.ipv4Settings || s.ipv4Settings->addresses.isEmpty())
      return QStringLiteral("no IPv4 address");
    plan.address = s.ipv4Settings->addresses.first().toStdString();
    QString mask = s.ipv4Settings->subnetMasks.value(0, QStringLiteral("255.255.255.255"));
    plan.prefixLength = maskToPrefixLength(mask.toStdString());
    if (plan.prefixLength < 0)
      return QStringLiteral("bad subnet mask %1").arg(mask);
    for (const auto &r : s.ipv4Settings->includedRoutes) {
      int p = maskToPrefixLength(r.destinationSubnetMask.toStdString());
      if (p < 0 || !isIPv4Text(r.destinationAddress.toStdString()))
        return QStringLiteral("bad route %1/%2").arg(r.destinationAddress, r.destinationSubnetMask);
      plan.routes.push_back({r.destinationAddress.toStdString(), p});
    }
    // Kept between calls, since the object remembers what it added and removes that before
    // applying the next plan.
    if (!net_)
      net_ = std::make_unique<TunNetworkConfigurator>(ifname_.toStdString(), routeRecordPath());
    std::string err = net_->apply(plan);
    if (!err.empty())
      return QString::fromStdString(err);
    if (s.dnsSettings) {
      if (!dns_)
        dns_ = makeDnsConfigurator();
      DnsPlan dp;
      dp.ifname = ifname_;
      dp.ifindex = int(if_nametoindex(ifname_.toLatin1().constData()));
      dp.servers = s.dnsSettings->servers;
      dp.searchDomains = s.dnsSettings->searchDomains;
      dp.matchDomains = s.dnsSettings->matchDomains;
      bool full = false;
      // One default route among several is enough to set the flag.
      for (const auto &r : s.ipv4Settings->includedRoutes)
        full = full || r.isDefault();
      dp.defaultRoute = full;
      QString derr = dns_->apply(dp);
      if (!derr.isEmpty()) {
        systemFault_ = true;  // the settings were sound; the system could not take them
        return derr;
      }
    } else if (dns_) {
      // New settings without DNS must also undo what earlier settings changed.
      dns_->restore();
    }
    return {};
  }

  // The descriptor is closed last, so that routes and address are removed while the interface
  // still exists. The pinned gateway route lies on another interface and would not vanish with the
  // device. A second call finds null pointers and -1 and does nothing.
  void shutdownNetwork() {
    if (dns_)
      dns_->restore();
    dns_.reset();
    if (net_)
      net_->clear();
    net_.reset();
    if (tunFd_ >= 0)
      ::close(tunFd_);
    tunFd_ = -1;
  }

  std::unique_ptr<NEPacketTunnelProvider> provider_;
  std::unique_ptr<FrameChannel> channel_;
  NETunnelProviderProtocol protocol_;
  bool hasProtocol_ = false;
  int tunFd_ = -1;
  QString ifname_;
  std::unique_ptr<TunNetworkConfigurator> net_;
  std::unique_ptr<DnsConfigurator> dns_;
  bool systemFault_ = false;
  // None of these is ever cleared, so a host serves one start and one end. stopping_ means a stop
  // has been passed to the provider; ending_ means the exit is already scheduled.
  bool started_ = false, startReported_ = false, stopping_ = false, ending_ = false, cancelled_ = false;
};

// The default answers with no data, so a manager that asked for a reply still gets one.
void NEPacketTunnelProvider::handleAppMessage(const QByteArray &, MessageCompletion completionHandler) {
  if (completionHandler)
    completionHandler(std::nullopt);
}

// Returns a reference into the host, valid only while the host lives; the static object stands in
// when there is none.
const NETunnelProviderProtocol &NEPacketTunnelProvider::protocolConfiguration() const {
  static const NETunnelProviderProtocol empty;
  return host_ ? host_->protocol_ : empty;
}

bool NEPacketTunnelProvider::hasProtocolConfiguration() const { return host_ && host_->hasProtocol_; }
int NEPacketTunnelProvider::packetTunnelFD() const { return host_ ? host_->tunFd_ : -1; }
QString NEPacketTunnelProvider::tunnelInterfaceName() const { return host_ ? host_->ifname_ : QString(); }

void NEPacketTunnelProvider::setTunnelNetworkSettings(const std::optional<NEPacketTunnelNetworkSettings> &settings,
                                                      std::function<void(std::optional<NEError>)> completionHandler) {
  // Here the completion runs inside the call, unlike the posted one from the host.
  if (!host_) {
    if (completionHandler)
      completionHandler(NEError{QStringLiteral("NETunnelProviderErrorDomain"), 1, QStringLiteral("no host")});
    return;
  }
  host_->applySettings(settings, std::move(completionHandler));
}

void NEPacketTunnelProvider::cancelTunnelWithError(const std::optional<NEError> &error) {
  if (host_)
    host_->cancel(error);
}

void NEPacketTunnelProvider::cancelTunnelWithError(const std::optional<NEError> &error, int lingerMs) {
  if (host_)
    host_->cancel(error, lingerMs);
}

void NEPacketTunnelProvider::exitProcess() {
  if (host_)
    host_->exitProcess();
}

namespace {

// The installed provider's group is the one whose members may run it. With file capabilities
// (secure mode) anybody else is refused, whatever the file's mode has become since.
gid_t executableGroup(bool *known) {
  // stat() follows the link to the executable itself. On failure st stays zeroed and the result
  // would read as group 0, so callers must check *known first.
  struct stat st {};
  *known = ::stat("/proc/self/exe", &st) == 0;
  return st.st_gid;
}

std::string executableGroupName() {
  bool known = false;
  const gid_t gid = executableGroup(&known);
  if (!known)
    return "unknown";
  const struct group *g = getgrgid(gid);
  return g && g->gr_name ? std::string(g->gr_name) : std::to_string(gid);
}

// AT_SECURE is 0 when the exec granted no extra privilege, so there is nothing to guard. Otherwise
// the caller's real group or a supplementary one must match the file's, and a failed lookup
// refuses.
bool mayUseTheCapabilities() {
  if (getauxval(AT_SECURE) == 0 || getuid() == 0)
    return true;
  bool known = false;
  const gid_t gid = executableGroup(&known);
  if (!known)
    return false;
  if (getgid() == gid)
    return true;
  // A size of 0 only asks for the count; the second call must return that same number for the list
  // to be used.
  const int n = getgroups(0, nullptr);
  std::vector<gid_t> groups(size_t(n > 0 ? n : 0));
  if (n > 0 && getgroups(n, groups.data()) == n)
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
  return false;
}

// Only undoes leftovers, with no channel, device or event loop, and returns 0 even when there was
// nothing to restore.
int restoreLeftNetwork() {
  if (recoverLeftoverDns())
    std::fprintf(stderr, "ZarvoPacketTunnel: restored the DNS settings a killed provider left\n");
  if (int n = TunNetworkConfigurator::removeLeftoverRoutes(routeRecordPath()))
    std::fprintf(stderr, "ZarvoPacketTunnel: removed %d route(s) a killed provider left\n", n);
  return 0;
}

} // namespace

int runPacketTunnelProvider(int argc, char **argv, std::function<std::unique_ptr<NEPacketTunnelProvider>()> factory) {
  // Comes before the restore argument is looked at, because that path changes the network too.
  if (!mayUseTheCapabilities()) {
    std::fprintf(stderr, "ZarvoPacketTunnel: only the desktop user (group %s) may run the tunnel provider; "
                         "the installation names who may run it (KOVA_DESKTOP_USER, KOVA_PROVIDER_GROUP)\n",
                 executableGroupName().c_str());
    return 1;
  }
  if (argc == 2 && std::strcmp(argv[1], kRestoreNetworkArgument) == 0)
    return restoreLeftNetwork();
  // A termination signal becomes an ordinary stop, so routes and DNS are put back. Blocked
  // before any thread starts, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Non-blocking, because the handler reads until nothing is left.
  int sigFd = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  QCoreApplication app(argc, argv);
  kova::platform::QtEventLoop loop;
  kova::platform::setMainLoop(&loop);
  int rc = 1;
  {
    // The inner scope destroys the host while the application and the loop, which its timers and
    // posts use, still exist.
    ProviderHost host(factory());
    std::unique_ptr<QSocketNotifier> sigNotifier;
    if (sigFd >= 0) {
      sigNotifier = std::make_unique<QSocketNotifier>(sigFd, QSocketNotifier::Read);
      QObject::connect(sigNotifier.get(), &QSocketNotifier::activated, [&host, sigFd] {
        struct signalfd_siginfo info;
        while (::read(sigFd, &info, sizeof info) == sizeof info) {
        }
        // The first signal asks for an ordinary stop; another one during that stop exits without
        // waiting for the provider. Signals drained in one pass count once.
        if (host.stopping_ || host.ending_)
          host.exitProcess();
        else
          host.stopRequested(0);
      });
    }
    if (host.init())
      rc = app.exec();
    // Goes first, since its handler refers to the host and watches sigFd. The provider follows, so
    // its destructor still finds the TUN descriptor open.
    sigNotifier.reset();
    // Networking is undone before the process ends, whatever ended it.
    host.provider_.reset();
    host.shutdownNetwork();
  }
  loop.waitForWorkers();
  if (sigFd >= 0)
    ::close(sigFd);
  return rc;
}

} // namespace kova::netext
