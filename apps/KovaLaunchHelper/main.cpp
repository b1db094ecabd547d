// KovaLaunchHelper: the login item. Starts MacKova unless it already runs, then ends.
#include <QCoreApplication>
#include <QDBusConnection>

#include "launchhelper/launch_helper.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  set_log_component(1);
  logUtil::checkLogStatus();
  using kova::launchhelper::Outcome;
  const Outcome outcome =
      kova::launchhelper::applicationDidFinishLaunching(QDBusConnection::sessionBus(), QCoreApplication::applicationFilePath());
  return outcome == Outcome::LaunchFailed ? 1 : 0;
}
