// The card service run-with-pcscd starts: a pcscd of the run's own with the virtual reader, in a
// private /run/pcscd. A test that ends it to see every reader go leaves none for the tests after
// it (or its own repeat), so a test that needs the reader makes sure one runs: it starts another
// with the run's reader when none does. run-with-pcscd ends whichever one runs when the tests end.
#pragma once

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>

#include <csignal>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "support/wait_for.h"

namespace kova::test {

inline const QString kCardServicePidFile = QStringLiteral("/run/pcscd/pcscd.pid");
inline const QString kCardServiceSocket = QStringLiteral("/run/pcscd/pcscd.comm");

// The mount namespace a /proc/<pid>/ns/mnt link names ("mnt:[inode]"), empty when unreadable.
inline std::string mountNamespace(const std::string &link) {
  char target[64];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, std::size_t(n)) : std::string();
}

// The running card service's process id (it names itself in the run's /run/pcscd), 0 when none.
inline pid_t cardServicePid() {
  QFile f(kCardServicePidFile);
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const pid_t pid = pid_t(f.readAll().trimmed().toLong());
  if (pid <= 0) return 0;
  // A file left by a card service that died names no other process: only a pcscd of this run's
  // own mount namespace is the run's.
  QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
  if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "pcscd") return 0;
  const std::string ns = mountNamespace("/proc/" + std::to_string(pid) + "/ns/mnt");
  return !ns.empty() && ns == mountNamespace("/proc/self/ns/mnt") ? pid : 0;
}

// Ends the running card service, and with it every reader: true once its socket is gone.
inline bool endCardService(int milliseconds = 20000) {
  const pid_t pid = cardServicePid();
  if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return false;
  return waitFor([] { return !QFileInfo::exists(kCardServiceSocket); }, milliseconds);
}

// A card service with the run's reader (KOVA_PIV_WORK): the running one, or one started as
// run-with-pcscd starts it, which that script ends. True once its socket is there.
inline bool ensureCardService(int milliseconds = 30000) {
  if (cardServicePid() > 0 && QFileInfo::exists(kCardServiceSocket)) return true;
  const QString work = qEnvironmentVariable("KOVA_PIV_WORK");
  if (work.isEmpty()) return false;
  QProcess pcscd;
  pcscd.setProgram(QStringLiteral("/usr/sbin/pcscd"));
  pcscd.setArguments({QStringLiteral("-f"), QStringLiteral("-c"), work + QStringLiteral("/reader.conf.d")});
  pcscd.setStandardOutputFile(work + QStringLiteral("/pcscd.log"), QIODevice::Append);
  pcscd.setStandardErrorFile(work + QStringLiteral("/pcscd.log"), QIODevice::Append);
  if (!pcscd.startDetached()) return false;
  // A generous bound: pcscd starts slowly on a busy machine.
  return waitFor([] { return cardServicePid() > 0 && QFileInfo::exists(kCardServiceSocket); }, milliseconds);
}

} // namespace kova::test
