/*
 * Starts MacKova unless its name already has an owner on the session bus. The bus check comes
 * first, and only a negative answer leads to starting the executable beside the helper. The
 * returned outcome tells the caller which of the three paths was taken.
 */
#include "launchhelper/launch_helper.h"

#include <QDBusConnectionInterface>
#include <QFileInfo>
#include <QProcess>

#include "app/desktop/session_bus_names.h"
#include "support/log/logger.h"

namespace kova::launchhelper {

bool isMainApplicationRunning(const QDBusConnection &sessionBus) {
  if (!sessionBus.isConnected() || !sessionBus.interface()) return false;
  const auto reply = sessionBus.interface()->isServiceRegistered(QString::fromLatin1(app::desktop::kApplicationBusName));
  // A failed query counts as not running, so the launch is still attempted.
  return reply.isValid() && reply.value();
}

QString mainApplicationPath(const QString &helperExecutable) {
  // For a helper at /opt/x/bin/helper this gives /opt/x/bin/MacKova.
  return QFileInfo(helperExecutable).absolutePath() + QStringLiteral("/MacKova");
}

bool launchMainApplication(const QString &path) {
  return QProcess::startDetached(path, {});
}

Outcome applicationDidFinishLaunching(const QDBusConnection &sessionBus, const QString &helperExecutable) {
  if (isMainApplicationRunning(sessionBus)) return Outcome::AlreadyRunning;
  const QString path = mainApplicationPath(helperExecutable);
  if (launchMainApplication(path)) return Outcome::Launched;
  QVLOG(kLogError, kLogModuleProduct, "Failed to start %s", qPrintable(path));
  return Outcome::LaunchFailed;
}

} // namespace kova::launchhelper
