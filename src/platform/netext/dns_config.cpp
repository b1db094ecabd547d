#include "platform/netext/dns_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>

namespace kova::netext {

namespace {

// 0, else the errno of the step that failed.
int writeFileInPlace(const QString &path, const QByteArray &bytes) {
  int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return errno;
  int err = 0;
  qsizetype off = 0;
  while (!err && off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.constData() + off, size_t(bytes.size() - off));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      err = n < 0 ? errno : ENOSPC;
    else
      off += n;
  }
  if (!err && ::fsync(fd) != 0 && errno != EINVAL)
    err = errno;
  if (::close(fd) != 0 && !err)
    err = errno;
  return err;
}

bool writeInPlace(const QString &path, const QByteArray &bytes) { return writeFileInPlace(path, bytes) == 0; }

QByteArray readAll(const QString &path, bool *ok) {
  QByteArray out;
  int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
  *ok = fd >= 0;
  if (fd < 0)
    return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < (1 << 20))
    out.append(buf, n);
  ::close(fd);
  return out;
}

bool validName(const QString &s) {
  if (s.isEmpty() || s.size() > 253)
    return false;
  for (QChar c : s)
    if (!(c.isLetterOrNumber() || c == '-' || c == '.' || c == '_'))
      return false;
  return true;
}

bool validServer(const QString &s) {
  unsigned char b[16];
  QByteArray t = s.toLatin1();
  return inet_pton(AF_INET, t.constData(), b) == 1 || inet_pton(AF_INET6, t.constData(), b) == 1;
}

// The file we write starts with this line and carries the user's own file, line by line, in
// comments behind kOriginalPrefix: a provider that crashes or is killed leaves a file from which
// the next start restores the user's DNS, and that file is never taken for the original.
constexpr char kOwnMarker[] = "# Written by ZarvoPacketTunnel";
constexpr char kOriginalPrefix[] = "#kova-original ";

bool writtenByUs(const QByteArray &text) { return text.startsWith(kOwnMarker); }

// The user's file embedded in one of ours.
QByteArray embeddedOriginal(const QByteArray &text) {
  QList<QByteArray> lines;
  for (const QByteArray &line : text.split('\n'))
    if (line.startsWith(kOriginalPrefix))
      lines << line.mid(qsizetype(sizeof kOriginalPrefix - 1));
  return lines.join('\n');
}

QByteArray embed(const QByteArray &original) {
  QByteArray out;
  for (const QByteArray &line : original.split('\n'))
    out += kOriginalPrefix + line + "\n";
  return out;
}

} // namespace

ResolvConfDns::ResolvConfDns(QString path) : path_(std::move(path)) {}
ResolvConfDns::~ResolvConfDns() { restore(); }

bool ResolvConfDns::recoverLeftover(const QString &path) {
  bool ok = false;
  QByteArray text = readAll(path, &ok);
  if (!ok || !writtenByUs(text))
    return false;
  return writeInPlace(path, embeddedOriginal(text));
}

QString ResolvConfDns::apply(const DnsPlan &plan) {
  if (!saved_) {
    bool ok = false;
    original_ = readAll(path_, &ok);
    if (writtenByUs(original_))  // left by a provider that did not end cleanly
      original_ = embeddedOriginal(original_);
    saved_ = true;
  }
  QByteArray text = kOwnMarker + QByteArray(" for ") + plan.ifname.toUtf8() + "; restored when the tunnel ends.\n";
  QStringList search;
  for (const auto &d : plan.searchDomains)
    if (validName(d))  // an empty or odd name must not break the file's syntax
      search << d;
  if (!search.isEmpty())
    text += "search " + search.join(' ').toUtf8() + "\n";
  int count = 0;
  for (const auto &s : plan.servers)
    if (validServer(s)) {
      text += "nameserver " + s.toUtf8() + "\n";
      ++count;
    }
  // The system's own servers stay behind the tunnel's (split DNS keeps working for names the
  // tunnel does not answer).
  if (!plan.defaultRoute) {
    for (const QByteArray &line : original_.split('\n'))
      if (line.trimmed().startsWith("nameserver") && count < 3) {
        text += line.trimmed() + "\n";
        ++count;
      }
  }
  text += "# The system's own file, put back when the tunnel ends:\n" + embed(original_);
  if (int err = writeFileInPlace(path_, text)) {
    // The file is rewritten in place, so a failed write may have left it cut short: the
    // user's own goes back (it fits where the longer one did not).
    writeInPlace(path_, original_);
    saved_ = false;
    return QStringLiteral("cannot write the resolver's file %1: %2").arg(path_, QString::fromLocal8Bit(std::strerror(err)));
  }
  return {};
}

void ResolvConfDns::restore() {
  if (!saved_)
    return;
  saved_ = false;
  // A file the system wrote meanwhile (DHCP, NetworkManager) is newer than the one we saved:
  // it stays as they left it, as does a file they removed.
  bool ok = false;
  if (!writtenByUs(readAll(path_, &ok)))
    return;
  writeInPlace(path_, original_);
}

// ---- systemd-resolved ----
struct ResolvedAddress {
  qint32 family = 0;
  QByteArray address;
};
struct ResolvedDomain {
  QString name;
  bool routeOnly = false;
};

QDBusArgument &operator<<(QDBusArgument &a, const ResolvedAddress &v) {
  a.beginStructure();
  a << v.family << v.address;
  a.endStructure();
  return a;
}
const QDBusArgument &operator>>(const QDBusArgument &a, ResolvedAddress &v) {
  a.beginStructure();
  a >> v.family >> v.address;
  a.endStructure();
  return a;
}
QDBusArgument &operator<<(QDBusArgument &a, const ResolvedDomain &v) {
  a.beginStructure();
  a << v.name << v.routeOnly;
  a.endStructure();
  return a;
}
const QDBusArgument &operator>>(const QDBusArgument &a, ResolvedDomain &v) {
  a.beginStructure();
  a >> v.name >> v.routeOnly;
  a.endStructure();
  return a;
}

} // namespace kova::netext

Q_DECLARE_METATYPE(kova::netext::ResolvedAddress)
Q_DECLARE_METATYPE(kova::netext::ResolvedDomain)

namespace kova::netext {

namespace {
const char *kService = "org.freedesktop.resolve1";
const char *kPath = "/org/freedesktop/resolve1";
const char *kManager = "org.freedesktop.resolve1.Manager";

QString call(const char *method, const QVariantList &args) {
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kManager, method);
  m.setArguments(args);
  QDBusMessage r = QDBusConnection::systemBus().call(m, QDBus::Block, 5000);
  return r.type() == QDBusMessage::ErrorMessage ? r.errorMessage() : QString();
}

bool sameNetworkNamespace() {
  struct stat self {}, init {};
  if (stat("/proc/self/ns/net", &self) != 0 || stat("/proc/1/ns/net", &init) != 0)
    return false;
  return self.st_ino == init.st_ino && self.st_dev == init.st_dev;
}
} // namespace

bool ResolvedDns::available() {
  auto bus = QDBusConnection::systemBus();
  if (!bus.isConnected() || !bus.interface())
    return false;
  return bus.interface()->isServiceRegistered(kService).value();
}

ResolvedDns::~ResolvedDns() { restore(); }

QString ResolvedDns::apply(const DnsPlan &plan) {
  qDBusRegisterMetaType<ResolvedAddress>();
  qDBusRegisterMetaType<QList<ResolvedAddress>>();
  qDBusRegisterMetaType<ResolvedDomain>();
  qDBusRegisterMetaType<QList<ResolvedDomain>>();
  QList<ResolvedAddress> servers;
  for (const auto &s : plan.servers) {
    unsigned char b[16];
    QByteArray t = s.toLatin1();
    if (inet_pton(AF_INET, t.constData(), b) == 1)
      servers.append({AF_INET, QByteArray(reinterpret_cast<char *>(b), 4)});
    else if (inet_pton(AF_INET6, t.constData(), b) == 1)
      servers.append({AF_INET6, QByteArray(reinterpret_cast<char *>(b), 16)});
  }
  QList<ResolvedDomain> domains;
  for (const auto &d : plan.searchDomains)
    if (validName(d))
      domains.append({d, false});
  for (const auto &d : plan.matchDomains)
    if (validName(d) && !plan.searchDomains.contains(d))
      domains.append({d, true});
  if (plan.defaultRoute)
    domains.append({QStringLiteral("."), true});
  ifindex_ = plan.ifindex;
  QString err = call("SetLinkDNS", {plan.ifindex, QVariant::fromValue(servers)});
  if (err.isEmpty())
    err = call("SetLinkDomains", {plan.ifindex, QVariant::fromValue(domains)});
  if (err.isEmpty())
    call("SetLinkDefaultRoute", {plan.ifindex, plan.defaultRoute});
  return err;
}

void ResolvedDns::restore() {
  if (ifindex_ > 0)
    call("RevertLink", {ifindex_});
  ifindex_ = 0;
}

namespace {
QString resolvConfPath() {
  // The override is for tests; a provider running with raised privileges ignores it.
  const char *resolv = secure_getenv("KOVA_RESOLV_CONF");
  return resolv && *resolv ? QString::fromLocal8Bit(resolv) : QStringLiteral("/etc/resolv.conf");
}
} // namespace

bool recoverLeftoverDns() { return ResolvConfDns::recoverLeftover(resolvConfPath()); }

std::unique_ptr<DnsConfigurator> makeDnsConfigurator() {
  // The overrides are for tests; a provider running with raised privileges ignores them.
  const char *backend = secure_getenv("KOVA_DNS_BACKEND");
  QByteArray choice = backend ? QByteArray(backend) : QByteArray();
  QString path = resolvConfPath();
  if (choice == "resolvconf")
    return std::make_unique<ResolvConfDns>(path);
  if (choice == "resolved" || (sameNetworkNamespace() && ResolvedDns::available()))
    return std::make_unique<ResolvedDns>();
  return std::make_unique<ResolvConfDns>(path);
}

} // namespace kova::netext
