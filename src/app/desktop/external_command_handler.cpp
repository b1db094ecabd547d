/*
 * Looks for three fixed words in the argument list, posts the matching request and tells the
 * caller whether this process should end. Delivery is only logged, so the result depends on the
 * arguments alone.
 */
#include "app/desktop/external_command_handler.h"

#include "app/desktop/command_line_events.h"
#include "app/desktop/session_bus_names.h"
#include "support/log/logger.h"

namespace kova::app::desktop {

namespace {
void postOrReport(CommandLineEvents *events, const char *object) {
  if (events && events->post(QString::fromLatin1(object))) return;
  QVLOG(kLogDebug, kLogModuleProduct, "Session bus not available: the request was not delivered");
}
} // namespace

bool ExternalCommandHandler::handleCommands(const QStringList &arguments, CommandLineEvents *events) {
  QVLOG(kLogDebug, kLogModuleProduct, "Arguments - %s", qPrintable(arguments.join(QLatin1Char(' '))));
  if (arguments.isEmpty()) return false;
  // With both StopVPN and PrepareUninstall given, only PrepareUninstall is posted and the result
  // is true.
  if (arguments.contains(QLatin1String("PrepareUninstall"))) {
    QVLOG(kLogDebug, kLogModuleProduct, "Stopping vpn connection");
    QVLOG(kLogDebug, kLogModuleProduct, "Sending notification to quit application");
    postOrReport(events, kPrepareUninstallObject);
    return true;
  }
  if (arguments.contains(QLatin1String("StopVPN"))) {
    // The running instance stops its tunnel; this process starts as usual (and meets the
    // running instance at its single-instance check).
    QVLOG(kLogDebug, kLogModuleProduct, "Stopping vpn connection");
    postOrReport(events, kStopVPNObject);
    return false;
  }
  if (arguments.contains(QLatin1String("CloseApplication"))) {
    QVLOG(kLogDebug, kLogModuleProduct, "Sending notification to quit application");
    // Posts the same object as PrepareUninstall, so the running instance cannot tell the two
    // apart; only the return value differs.
    postOrReport(events, kPrepareUninstallObject);
    return false;
  }
  return false;
}

} // namespace kova::app::desktop
