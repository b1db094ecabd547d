// What the VPN-service lab drivers (kova_lab_vpnservice, kova_lab_app) share: the options every
// run takes, the output line writer, and the profile they connect with.
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdio>

#include "profile/model/kova_profile.h"
#include "profile/model/profile_services.h"

namespace kova::lab {

struct LabOptions {
  QString provider, profilePath, user, password, kase;
  int timeoutMs = 40000;
  QString dpd;         // "interval,retries" for the user defaults
  QStringList command; // after "--"
};

// Takes args[i] (moving i past its value) when it is one of the common options, or "--" with
// the command after it; false for any other argument.
inline bool takeCommonOption(const QStringList &args, int &i, LabOptions &o) {
  const QString &a = args[i];
  auto next = [&]() -> QString { return i + 1 < args.size() ? args[++i] : QString(); };
  if (a == "--provider") o.provider = next();
  else if (a == "--profile") o.profilePath = next();
  else if (a == "--user") o.user = next();
  else if (a == "--password") o.password = next();
  else if (a == "--case") o.kase = next();
  else if (a == "--timeout") o.timeoutMs = next().toInt() * 1000;
  else if (a == "--dpd") o.dpd = next();
  else if (a == "--") {
    o.command = args.mid(i + 1);
    i = int(args.size());
  } else return false;
  return true;
}

inline void out(const QString &line) {
  std::printf("%s\n", qPrintable(line));
  std::fflush(stdout);
}

inline QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void applyDpd(profile::SettingsStore &userDefaults, const QString &dpd) {
  if (dpd.isEmpty()) return;
  userDefaults.setValue(QStringLiteral("DPDCheckTimerInterval"), dpd.section(',', 0, 0));
  userDefaults.setValue(QStringLiteral("DPDPingRetryCount"), dpd.section(',', 1, 1));
}

// The profile file with its first gateway and authentication profile as the defaults and the
// user's credentials; null (the reason on stderr) when it does not load.
inline profile::KovaProfilePtr loadLabProfile(const LabOptions &o) {
  auto p = std::make_shared<profile::KovaProfile>(profile::KovaProfile::fromConfigData(readAll(o.profilePath)));
  if (!p->isInititalized()) {
    std::fprintf(stderr, "profile: %s\n", qPrintable(p->error().localizedDescription));
    return nullptr;
  }
  p->setDefaultController(p->controllers().value(0));
  p->setDefaultAuthProfile(p->authProfiles().value(0));
  p->setUserName(o.user);
  p->setPassword(o.password);
  return p;
}

} // namespace kova::lab
