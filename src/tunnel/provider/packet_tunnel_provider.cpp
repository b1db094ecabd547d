/*
 * Carries a VPN session from the system's start request to its end and relays between the engine
 * and the application. startTunnel merges the configuration from several sources and hands it to
 * the engine, which calls back to apply network settings, ask for credentials or report a failure.
 * Application messages arrive in handleAppMessage; requests that cannot be answered yet are parked
 * there and completed by those engine callbacks. The ending_ flag is the shared gate: once a stop
 * or failure sets it, it stays set, and later reports and settings results are ignored.
 */
#include "tunnel/provider/packet_tunnel_provider.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <charconv>
#include <cstdio>

#include "platform/core/shared_defaults.h"
#include "platform/netext/net_config.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"
#include "support/secrets/key_material.h"
#include "support/vendordata/vendor_data_keys.h"
#include "tunnel/engine/vpn_connection.h"
#include "tunnel/errors/vpn_errors.h"

using kova::netext::NEError;
using kova::netext::NEIPv4Route;
using kova::netext::NEPacketTunnelNetworkSettings;

namespace {

// Set at the beginning of startTunnel and cleared by the destructor, so it is null before the
// first start. It does not own the provider.
PacketTunnelProvider *g_sharedInstance = nullptr;
constexpr int32_t kProviderModule = 4;
// How long, in milliseconds, sendDisconnectStatusToUI keeps the process around when no request for
// the disconnect reason was parked.
constexpr int kLateReplyWindowMs = 1500;

void plog(const QString &text, int32_t level = kLogDebug) {
  ProviderUtils::QVProviderDebugPrint(level, kProviderModule, text);
}

// Domain and description are fixed; only the code tells one failure from another.
NEError providerError(long code) {
  return NEError{QStringLiteral("ZarvoPacketTunnel"), code, QStringLiteral("Error to UI")};
}

// A signed 64-bit decimal: optional sign, digits only, nothing else.
std::optional<int64_t> parseCommand(const QString &text) {
  QByteArray t = text.toLatin1();
  if (t.isEmpty())
    return std::nullopt;
  const char *b = t.constData(), *e = b + t.size();
  bool neg = false;
  if (*b == '+' || *b == '-') {
    neg = *b == '-';
    ++b;
  }
  if (b == e)
    return std::nullopt;
  for (const char *p = b; p < e; ++p)
    if (*p < '0' || *p > '9')
      return std::nullopt;
  // The magnitude is parsed without its sign in 64 unsigned bits, because the lowest value,
  // -9223372036854775808, has a magnitude one above INT64_MAX. The two range checks below allow
  // that extra step only with a minus sign.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e)
    return std::nullopt;
  if (!neg && v > uint64_t(INT64_MAX))
    return std::nullopt;
  if (neg && v > uint64_t(INT64_MAX) + 1)
    return std::nullopt;
  // Negation is done in unsigned arithmetic, where wrapping is defined: for "-5", 0 - 5 gives 2^64
  // - 5, which converts to -5. Negating a signed value would overflow for the lowest one.
  return neg ? int64_t(0 - v) : int64_t(v);
}

QByteArray prettyJson(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Indented); }

} // namespace

// ---------------- ProviderUtils ----------------

void ProviderUtils::QVProviderDebugPrint(int32_t level, int32_t module, const QString &text) {
  logUtil::checkLogStatus();
  // The bytes need a name of their own: texts holds only a pointer into them, and a temporary
  // would be gone before the call below.
  QByteArray utf8 = text.toUtf8();
  const char *texts[] = {utf8.constData()};
  QVDebugPrintForBridge(level, module, texts, 1);
}

// Integer types of every width end up as int64, so the engine has one integer form to handle;
// nested maps are converted by recursion. Types without a case of their own, strings among them,
// are stored as their text.
kova::tunnel::ConfigDict ProviderUtils::toConfigDict(const QVariantMap &map) {
  kova::tunnel::ConfigDict d;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const QVariant &v = it.value();
    std::string key = it.key().toStdString();
    switch (v.typeId()) {
    case QMetaType::Bool: d[key] = v.toBool(); break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: d[key] = std::int64_t(v.toLongLong()); break;
    case QMetaType::Double: d[key] = v.toDouble(); break;
    case QMetaType::QByteArray: {
      QByteArray b = v.toByteArray();
      d[key] = kova::tunnel::ConfigBytes(b.begin(), b.end());
      break;
    }
    case QMetaType::QVariantMap: d[key] = toConfigDict(v.toMap()); break;
    default: d[key] = v.toString().toStdString(); break;
    }
  }
  return d;
}

void ProviderUtils::logConnectionData(const QVariantMap &config) {
  plog(QStringLiteral("connection Data - ") + QString::fromStdString(kova::tunnel::describeConfig(toConfigDict(config))));
}

// ---------------- KovaAdapterUtilities ----------------

QString KovaAdapterUtilities::calculateIPv4NetworkAddress(const QString &localIp, const QString &subnetMask) {
  QStringList a = localIp.split('.'), m = subnetMask.split('.');
  QStringList out;
  for (int i = 0; i < 4; ++i) {
    unsigned v = 0;
    if (a.size() == 4 && m.size() == 4) {
      bool ok1 = false, ok2 = false;
      unsigned x = a[i].toUInt(&ok1), y = m[i].toUInt(&ok2);
      v = (ok1 ? x : 0) & (ok2 ? y : 0);
    }
    out << QString::number(v);
  }
  return out.join('.');
}

std::pair<std::optional<QString>, std::optional<QString>>
KovaAdapterUtilities::fetchNetworkAddressInfo(const QString &localIp) {
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return {std::nullopt, std::nullopt};
  std::pair<std::optional<QString>, std::optional<QString>> result;
  for (struct ifaddrs *i = list; i; i = i->ifa_next) {
    // Only interfaces that are up, running and not loopback count: the mask keeps three flags and
    // the comparison demands the first two set and the third clear. Entries without an address are
    // skipped before sa_family is read.
    if (!i->ifa_addr || (i->ifa_flags & (IFF_UP | IFF_RUNNING | IFF_LOOPBACK)) != (IFF_UP | IFF_RUNNING))
      continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6)
      continue;
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char host[1025];
    if (getnameinfo(i->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    // The match is on text, so localIp must be written the way getnameinfo prints it, such as a
    // shortened IPv6 form.
    if (QString::fromLatin1(host) != localIp)
      continue;
    char mask[1025] = {0};
    if (i->ifa_netmask && getnameinfo(i->ifa_netmask, len, mask, sizeof mask, nullptr, 0, NI_NUMERICHOST) == 0)
      result.second = QString::fromLatin1(mask);
    if (family == AF_INET) {
      // Without a readable netmask the network stays unset, and the caller then adds no local
      // route.
      if (result.second) {
        QString net = calculateIPv4NetworkAddress(localIp, *result.second);
        if (net != QLatin1String("0.0.0.0"))
          result.first = net;
      }
    } else {
      // No network is computed for IPv6; the address itself stands in for it.
      result.first = localIp;
    }
    break;
  }
  freeifaddrs(list);
  return result;
}

// ---------------- PacketTunnelProvider ----------------

PacketTunnelProvider::PacketTunnelProvider() = default;

PacketTunnelProvider::~PacketTunnelProvider() {
  // Whatever ended the process, the engine lets go of the record and its sockets.
  if (engineStarted_ && g_vpnconnection)
    Plugin_VPNTunnelDispose();
  // The shared pointers are cleared only while they still name this object, so another provider
  // registered in the meantime keeps its place.
  if (PacketTunnelBridge::tunnelSharedInstance() == this)
    PacketTunnelBridge::setTunnelSharedInstance(nullptr);
  if (g_sharedInstance == this)
    g_sharedInstance = nullptr;
}

PacketTunnelProvider *PacketTunnelProvider::tunnelSharedInstance() { return g_sharedInstance; }

bool PacketTunnelProvider::isIPV4Address(const QString &inputAddress) {
  return isv4Address(inputAddress.toUtf8().constData());
}

void PacketTunnelProvider::failStart(long code, const char *why) {
  plog(QString::fromLatin1(why), kLogError);
  // Publishes the code and comes back through sendDisconnectStatusToUI, which completes the
  // start with the error and ends the process.
  setDisconnectStatus(code, nullptr);
}

void PacketTunnelProvider::startTunnel(const QVariantMap &options, StartCompletion completionHandler) {
  // These three assignments come before any check that can fail: failStart reports through the
  // bridge, which needs this instance registered, and the report ends in the completion stored
  // here.
  gCompletionHandler = std::move(completionHandler);
  g_sharedInstance = this;
  PacketTunnelBridge::setTunnelSharedInstance(this);
  if (logUtil::checkLogStatus())
    initializePluginLogger();
  plog(QStringLiteral("\n\n=====================startTunnel Called=============\n\n"));
  plog(QStringLiteral("Version = ") + QStringLiteral(KOVA_VERSION_TEXT));
  plog(QStringLiteral("Build = ") + QStringLiteral(KOVA_VERSION_TEXT));

  if (!hasProtocolConfiguration() || protocolConfiguration().providerConfiguration.isEmpty())
    return failStart(kErrInvalidConfiguration, "No provider configuration in the protocol settings");

  // A copy, so the descriptor, certificate reference and secrets added below go into this start's
  // configuration and not into the saved one.
  QVariantMap config = protocolConfiguration().providerConfiguration;
  const QString server = protocolConfiguration().serverAddress;
  std::printf("Server Address - %s\n", server.toUtf8().constData());
  std::fflush(stdout);
  plog(QStringLiteral("Server Address - ") + server);

  const int fd = packetTunnelFD();
  plog(QStringLiteral("TUN Packetflow socket FD - ") + QString::number(fd));
  if (fd < 0)
    return failStart(kErrInvalidConfiguration, "No tunnel descriptor: the TUN device could not be created");
  // Stored as decimal text, so toConfigDict passes the descriptor on as a string and not as an
  // integer.
  config.insert(QString::fromLatin1(QVGlobalConstants::kTunnelInterfaceFD), QString::number(fd));

  if (!protocolConfiguration().identityReference.isEmpty())
    config.insert(QString::fromLatin1(kova::vendordata::kCertificateRef.data(), qsizetype(kova::vendordata::kCertificateRef.size())),
                  protocolConfiguration().identityReference);

  // The password the application left for this start is moved here and deleted there; a
  // saved configuration's own entry never reaches the engine.
  config.remove(QStringLiteral("xauthpassword"));
  if (auto defaults = kova::platform::SharedDefaults::open()) {
    // take() removes the stored value even if it turns out not to be a string; in that case no
    // password is inserted from here.
    auto value = defaults->take("xauthpassword");
    if (value) {
      if (auto *text = std::get_if<std::string>(&*value)) {
        QString s = QStringDecoder(QStringDecoder::Utf8)(QByteArray::fromStdString(*text));
        config.insert(QStringLiteral("xauthpassword"), s);
        kova::secrets::wipeString(*text);
      }
    }
  }

  // Secrets never rest in the saved configuration: the application hands them over in the
  // start options of this start only, over the private channel.
  for (auto it = options.begin(); it != options.end(); ++it)
    if (kova::vendordata::isSecretKey(it.key().toStdString()))
      config.insert(it.key(), it.value());

  // Logged only after every source has been merged, so the line shows the configuration the engine
  // is about to get.
  ProviderUtils::logConnectionData(config);

  kova::tunnel::ConfigDict dict = ProviderUtils::toConfigDict(config);
  // Set before the engine is initialised, so the destructor disposes of it even if initialisation
  // fails halfway. The failStart exits above leave it false, since the engine has not been touched
  // by then.
  engineStarted_ = true;
  bool ready = initializeNEData(dict);
  // Both conditions are needed: a failure reported during initialisation comes back through
  // sendDisconnectStatusToUI and sets ending_, and connecting after that would start a session
  // that is already being torn down.
  if (ready && !ending_) {
    // A refused setting has been published with its code; the stop that follows ends the process.
    if (int32_t status = zarvoPacketTunnelConnect(dict); status != 0)
      plog(QStringLiteral("Configuration refused (%1)").arg(status), kLogError);
  }
  // Reached whether the engine accepted the configuration or refused it. The strings are
  // overwritten here, so nothing may read secrets from dict after this point.
  for (auto &[key, value] : dict)
    if (auto *s = std::get_if<std::string>(&value.v); s && kova::tunnel::configKeyIsSecret(key))
      kova::secrets::wipeString(*s);
}

void PacketTunnelProvider::stopTunnel(int, std::function<void()> completionHandler) {
  plog(QStringLiteral("\n=======stopTunnel Called========\n"));
  // After a failure the mailbox keeps the failure's code; the stop only ends the process.
  if (!ending_) {
    // Set before the disconnect, so a status the engine reports while shutting down is ignored by
    // sendDisconnectStatusToUI and an ordinary stop is not published as a failure.
    ending_ = true;
    disconnectNetworkExtension();
  }
  if (completionHandler)
    completionHandler();
}

// Nothing is paused in the engine; the completion runs at once so the system does not wait.
void PacketTunnelProvider::sleep(std::function<void()> completionHandler) {
  plog(QStringLiteral("\n\n=======Sleep PacketTunnel Provider Called========\n\n"));
  if (completionHandler)
    completionHandler();
}

void PacketTunnelProvider::wake() { plog(QStringLiteral("\n\n=======Wake up PacketTunnel Provider Called========\n\n")); }

std::optional<QVariantMap> PacketTunnelProvider::convertToDictionary(const QString &text) {
  QJsonParseError err{};
  QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError) {
    std::printf("%s\n", err.errorString().toUtf8().constData());
    return std::nullopt;
  }
  if (!doc.isObject())
    return std::nullopt;
  return doc.object().toVariantMap();
}

// Messages are told apart in a fixed order: JSON credentials, the two named requests, then a
// decimal command. The two named requests keep their completion for later, while the other kinds
// are dealt with within this call.
void PacketTunnelProvider::handleAppMessage(const QByteArray &data, MessageCompletion completionHandler) {
  if (ending_) {
    // While the process lingers after a failure, a late request still learns the reason.
    if (finalReply_ && completionHandler && data == "packetTunnelErrorCallback") {
      completionHandler(*finalReply_);
      plog(QStringLiteral("sent Tunnel Disconnect Reason to UI"));
      exitProcess();
    }
    return;
  }
  QStringDecoder decode(QStringDecoder::Utf8);
  QString text = decode(data);
  if (decode.hasError()) {
    // Not text: nothing this provider understands.
    if (completionHandler)
      completionHandler(std::nullopt);
    return;
  }

  // QJsonDocument accepts only an object or an array at the top level, so a command such as "12"
  // fails to parse here and goes on to the branches below.
  QJsonParseError perr{};
  QJsonDocument::fromJson(data, &perr);
  if (perr.error == QJsonParseError::NoError) {
    plog(QStringLiteral("JSON is valid."));
    plog(QStringLiteral("Hadling XAuth from UI"));
    // Credentials are passed on only if both entries are strings. An array, or an object lacking
    // one of them, feeds nothing to the engine but still gets its empty reply.
    if (auto dict = convertToDictionary(text)) {
      QVariant user = dict->value(QStringLiteral("xauthusername"));
      QVariant password = dict->value(QStringLiteral("xauthpassword"));
      if (user.typeId() == QMetaType::QString && password.typeId() == QMetaType::QString)
        feedXAuthValues(user.toString().toStdString(), password.toString().toStdString());
    }
    if (completionHandler)
      completionHandler(std::nullopt);
    return;
  }

  // Parked, not answered: the reply is sent by sendDisconnectStatusToUI when the tunnel ends.
  // Several requests may wait at the same time.
  if (text == QLatin1String("packetTunnelErrorCallback")) {
    if (completionHandler)
      IPCMessageHandler.push_back(std::move(completionHandler));
    return;
  }
  // The application has to send this before the engine needs credentials; with no handler parked,
  // askXAuthCredentailsToUI ends the tunnel with an error.
  if (text == QLatin1String("xAuthCallback")) {
    plog(QStringLiteral("Setting xAuthCallback"));
    if (completionHandler) {
      // The replaced request is completed (no data) so the application is not left waiting.
      if (xAuthHandler)
        xAuthHandler(std::nullopt);
      xAuthHandler = std::move(completionHandler);
    }
    return;
  }
  // A command only fetches a record for the sender, so without a completion there is nothing to
  // do.
  if (!completionHandler)
    return;
  auto command = parseCommand(text);
  if (!command) {
    plog(QStringLiteral("messageCommand = nil"));
    return;
  }
  if (auto record = getQVVPNIPCInfo(*command))
    completionHandler(QByteArray(reinterpret_cast<const char *>(record->data()), qsizetype(record->size())));
}

void PacketTunnelProvider::sendDisconnectStatusToUI(long statusCode, const std::string &reason) {
  if (ending_)
    return;
  // Set before anything is sent, so the first reason wins and a second report raised by the calls
  // below returns at once.
  ending_ = true;
  plog(QStringLiteral("sendTunnelDisconnectStatusToUI called"));
  // The stored code outlives this process. Only a failed XAUTH login writes one; any other code
  // removes an entry left by an earlier session, so the old login failure is not taken for the
  // present one.
  if (auto defaults = kova::platform::SharedDefaults::open()) {
    if (statusCode == kErrIKEXAUTHFailed)
      defaults->setValue("lastErrorCode", std::string("-14982"));
    else if (defaults->value("lastErrorCode"))
      defaults->remove("lastErrorCode");
  }
  // The code goes in as a double, the number type of JSON; status codes of this size are
  // represented exactly.
  QJsonObject reply{{"code", double(statusCode)}, {"reason", QString::fromStdString(reason)}};
  if (std::string detail = PacketTunnelBridge::sharedInstance().takeDisconnectDetail(); !detail.empty())
    reply.insert(QStringLiteral("detail"), QString::fromStdString(detail));
  // The application turns a time-out into a refused password only after the gateway asked for one.
  if (PacketTunnelBridge::sharedInstance().credentialsRequested())
    reply.insert(QStringLiteral("credentialsRequested"), true);
  QByteArray json = prettyJson(reply);
  // Has to be read before the list is moved out below, since it also decides further down how the
  // process ends.
  bool answered = !IPCMessageHandler.empty();
  if (answered) {
    // Every parked request gets the reason; the channel writes it before the process ends.
    auto handlers = std::move(IPCMessageHandler);
    // The handlers run from a local list, so one that leads to a new request cannot disturb the
    // loop. The explicit clear is needed because a moved-from deque is not guaranteed to be empty.
    IPCMessageHandler.clear();
    for (auto &h : handlers)
      if (h)
        h(json);
    plog(QStringLiteral("sent Tunnel Disconnect Reason to UI"));
  } else {
    plog(QStringLiteral("IPCMessageHandler is nil"));
  }
  NEError err = providerError(statusCode);
  // Only a start still in progress gets the error here. Once the settings were applied,
  // startCompleted_ is true and the failure travels through cancelTunnelWithError alone.
  if (gCompletionHandler && !startCompleted_) {
    startCompleted_ = true;
    gCompletionHandler(err);
  }
  plog(QStringLiteral("cancelTunnelWithError nil"));
  if (answered) {
    cancelTunnelWithError(err);
  } else {
    // Nobody asked yet (a start that fails at once): wait briefly for the request.
    finalReply_ = json;
    cancelTunnelWithError(err, kLateReplyWindowMs);
  }
}

// Does not wait for the user: it answers the parked request with the gateway's message, and the
// credentials come back later as a separate JSON message that handleAppMessage feeds to the
// engine.
void PacketTunnelProvider::askXAuthCredentailsToUI(const std::optional<std::string> &message) {
  if (auto defaults = kova::platform::SharedDefaults::open())
    defaults->remove("doXAuthPrompt");
  if (!xAuthHandler) {
    plog(QStringLiteral("askXAuthCredentailsToUI xAuthHandler == nil"));
    setDisconnectStatus(kErrInvalidXauthCallBack, nullptr);
    return;
  }
  plog(QStringLiteral("askXAuthCredentailsToUI"));
  QJsonObject reply{{"message", QString::fromStdString(message.value_or(""))}, {"XAuthBlockResponse", "success"}};
  xAuthHandler(prettyJson(reply));
}

NEPacketTunnelNetworkSettings PacketTunnelProvider::buildSettings(const QVVPNConnectionModel &m) {
  NEPacketTunnelNetworkSettings s;
  s.tunnelRemoteAddress = QString::fromStdString(m.m_gateway_addr);
  s.mtu = int(m.m_mtu);
  plog(QStringLiteral("MTU configured in tunnel ") + QString::number(m.m_mtu));

  // A netmask that is not a contiguous IPv4 mask is not used: the address stands alone.
  QString netmask = QString::fromStdString(m.m_netmask);
  if (netmask.isEmpty() || kova::netext::maskToPrefixLength(m.m_netmask) < 0) {
    if (!netmask.isEmpty())
      plog(QStringLiteral("Invalid client netmask ") + netmask + QStringLiteral(", using 255.255.255.255"), kLogError);
    netmask = QStringLiteral("255.255.255.255");
  }
  kova::netext::NEIPv4Settings v4;
  v4.addresses << QString::fromStdString(m.m_assigned_ip);
  v4.subnetMasks << netmask;

  if (m.m_nTunnels <= 0) {
    v4.includedRoutes.push_back(NEIPv4Route::defaultRoute());
    QString local = QString::fromStdString(m.m_local_ip);
    if (!local.isEmpty() && isIPV4Address(local)) {
      auto [net, mask] = KovaAdapterUtilities::fetchNetworkAddressInfo(local);
      if (net && mask && kova::netext::maskToPrefixLength(mask->toStdString()) >= 0) {
        v4.includedRoutes.push_back({*net, *mask, {}});
        plog(QStringLiteral("Adding local network route address ") + *net + QStringLiteral(" mask ") + *mask);
      } else {
        plog(QStringLiteral("Failed to add local network route"));
      }
    } else {
      plog(QStringLiteral("Not adding local network route for ipv6 case"));
    }
  } else {
    plog(QStringLiteral("Number of Tunnels - ") + QString::number(m.m_nTunnels));
    // m_nTunnels only selects this branch; the loop is bounded by the address list itself. The
    // mask list may be shorter, and an address without a partner gets an empty mask instead of an
    // out-of-range read.
    for (size_t i = 0; i < m.m_splitAddress.size(); ++i) {
      QString addr = QString::fromStdString(m.m_splitAddress[i]);
      QString mask = i < m.m_splitMask.size() ? QString::fromStdString(m.m_splitMask[i]) : QString();
      plog(QStringLiteral("Split tunnel address - ") + addr + QStringLiteral(" mask - ") + mask);
      // Only IPv4 entries become routes; others are skipped without ending the loop, so one
      // unusable entry does not cost the rest.
      if (!isIPV4Address(addr))
        continue;
      if (kova::netext::maskToPrefixLength(mask.toStdString()) < 0) {
        plog(QStringLiteral("Skipping split tunnel with invalid mask ") + mask, kLogError);
        continue;
      }
      v4.includedRoutes.push_back({addr, mask, QString::fromStdString(m.m_assigned_ip)});
    }
    // The internal address gets a host route of its own, so it is reached through the tunnel even
    // if no split network covers it.
    QString internal = QString::fromStdString(m.m_internalAddress);
    plog(QStringLiteral("Split tunnel internal address - ") + internal);
    if (isIPV4Address(internal))
      v4.includedRoutes.push_back({internal, QStringLiteral("255.255.255.255"), QString::fromStdString(m.m_assigned_ip)});
  }
  s.ipv4Settings = v4;

  // The count only decides whether DNS is configured at all. Which servers are used depends on the
  // two fields, and an empty one is left out.
  if (m.m_dns_cnt < 1) {
    plog(QStringLiteral("NO DNS Settings Applied"));
  } else {
    kova::netext::NEDNSSettings dns;
    if (!m.m_assigned_dns_0.empty())
      dns.servers << QString::fromStdString(m.m_assigned_dns_0);
    if (!m.m_assigned_dns_1.empty())
      dns.servers << QString::fromStdString(m.m_assigned_dns_1);
    plog(QStringLiteral("DNS servers configured : ") + dns.servers.join(", ") + "\n");
    // The comma-separated list serves three purposes: "a.example,b.example" gives two search and
    // match domains, with the first also used as the domain name. An empty text still yields a
    // list with one empty entry.
    QStringList names = QString::fromStdString(m.m_domain_name).split(',');
    dns.searchDomains = names;
    dns.domainName = names.value(0);
    dns.matchDomains = names;
    s.dnsSettings = dns;
  }
  return s;
}

bool PacketTunnelProvider::configureQVTunnelSettings(const QVVPNConnectionModel &model) {
  plog(QStringLiteral("configureQVTunnelSettings Called"));
  plog(QStringLiteral("override = ") + QString::number(model.m_nTunnels <= 0 ? 1 : 0), kLogError);
  NEPacketTunnelNetworkSettings settings = buildSettings(model);
  plog(QStringLiteral("Checking For Proxy Settings"));
  plog(QStringLiteral("\n===============Setting TunnelNetworkSettings=============\n"));
  plog(settings.description());
  // The result arrives in a callback that uses this object, and the tunnel may have ended by then;
  // the ending_ check keeps a late result from completing the start or telling the engine to go
  // on.
  setTunnelNetworkSettings(settings, [this](std::optional<NEError> error) {
    plog(QStringLiteral("setTunnelNetworkSettings Called"));
    if (ending_)
      return;
    if (error) {
      plog(QStringLiteral("Error in setting up network settings ") + error->description, kLogError);
      // Settings that cannot be applied end the start with an error instead of hanging it:
      // an invalid configuration, or (sound settings the system could not take, such as a
      // resolver's file on a full disk) an internal error whose cause the line above names.
      setDisconnectStatus(error->code == kova::netext::NEPacketTunnelProvider::kNetworkSettingsFailed
                              ? kErrInternal
                              : kErrInvalidConfiguration,
                          nullptr);
      return;
    }
    // The flag is set before the call, so a failure raised from within the completion does not
    // complete the start a second time.
    if (gCompletionHandler) {
      startCompleted_ = true;
      gCompletionHandler(std::nullopt);
    }
    // The engine is told last, when the settings are in place and the system knows that the start
    // succeeded.
    finishedNEPacketTunnelConnection();
  });
  // True means only that the request was handed over; a failure to apply the settings is reported
  // through setDisconnectStatus in the callback.
  return true;
}

// The runtime gets a factory instead of an object, so it decides when the provider is created and
// owns it through the returned pointer.
int zarvoPacketTunnelMain(int argc, char **argv) {
  return kova::netext::runPacketTunnelProvider(argc, argv, [] { return std::make_unique<PacketTunnelProvider>(); });
}
