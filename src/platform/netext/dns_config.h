// DNS for the tunnel: systemd-resolved over D-Bus when it serves this network namespace,
// else a resolv.conf backend that puts the tunnel's servers first and restores the file.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace kova::netext {

struct DnsPlan {
  QString ifname;
  int ifindex = 0;
  QStringList servers;
  QStringList searchDomains;
  QStringList matchDomains;
  bool defaultRoute = false;  // full tunnel: every name goes to the tunnel's servers
};

class DnsConfigurator {
public:
  virtual ~DnsConfigurator() = default;
  virtual QString name() const = 0;
  // Empty on success, else what failed.
  virtual QString apply(const DnsPlan &plan) = 0;
  virtual void restore() = 0;
};

// The resolv.conf backend; the file is rewritten in place (it may be a bind mount). The file
// it writes carries the user's own file in comments, so the user's DNS survives a provider
// that crashes or is killed: recoverLeftover() (at the next start) and the next apply() take
// it from there, never the file the backend wrote itself.
class ResolvConfDns final : public DnsConfigurator {
public:
  explicit ResolvConfDns(QString path);
  ~ResolvConfDns() override;
  QString name() const override { return QStringLiteral("resolv.conf"); }
  QString apply(const DnsPlan &plan) override;
  // Puts back the saved file while `path_` still holds one this backend wrote.
  void restore() override;
  // Puts back the user's file when `path` still holds one this backend wrote; true when it did.
  static bool recoverLeftover(const QString &path);

private:
  QString path_;
  bool saved_ = false;
  QByteArray original_;
};

// systemd-resolved's per-link DNS (org.freedesktop.resolve1).
class ResolvedDns final : public DnsConfigurator {
public:
  ~ResolvedDns() override;
  QString name() const override { return QStringLiteral("systemd-resolved"); }
  QString apply(const DnsPlan &plan) override;
  void restore() override;
  static bool available();

private:
  int ifindex_ = 0;
};

// $KOVA_DNS_BACKEND = "resolved" or "resolvconf" chooses; otherwise resolved when it is on
// the system bus and this process shares its network namespace, else resolv.conf at
// $KOVA_RESOLV_CONF (default /etc/resolv.conf).
std::unique_ptr<DnsConfigurator> makeDnsConfigurator();
// At a start: the resolv.conf (as above) left by a provider that did not end cleanly goes back
// to the user's own. True when something was restored.
bool recoverLeftoverDns();

} // namespace kova::netext
