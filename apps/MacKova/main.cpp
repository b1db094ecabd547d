// MacKova: the application. --help and --version, then the command-line commands, before any
// window exists (a start without a display ends after them); then the
// application's assembly (src/assembly/app) and the event loop.
#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QStringList>

#include <cstdio>

#include "assembly/app/application_assembly.h"
#include "app/desktop/command_line_events.h"
#include "app/desktop/external_command_handler.h"
#include "app/desktop/session_bus_names.h"
#include "support/config/app_configuration_info.h"
#include "app/diagnostics/log_helper.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"

using namespace kova::app;

namespace {

QStringList argumentList(int argc, char **argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  return arguments;
}

bool handleCommands(const QStringList &arguments) {
  QDBusConnection sessionBus = QDBusConnection::sessionBus();
  desktop::CommandLineEvents commands(sessionBus);
  return desktop::ExternalCommandHandler::handleCommands(arguments, sessionBus.isConnected() ? &commands : nullptr);
}

constexpr const char *kUsage =
    "Usage: MacKova [COMMAND]\n"
    "Starts the Kova VPN client, or brings the running one forward.\n"
    "\n"
    "Commands, for the running instance of the same user:\n"
    "  PrepareUninstall  ask it to quit; this start then ends\n"
    "  CloseApplication  ask it to quit; this start then goes on\n"
    "  StopVPN           ask it to stop its connection; this start then goes on\n"
    "\n"
    "  --help            show this text and end\n"
    "  --version         show the version and end\n"
    "\n"
    "Without a display the commands still reach the running instance; the start then ends.\n";

// True when Qt has somewhere to put a window: a platform named outright (offscreen, eglfs...),
// or an X or Wayland display for the default ones.
bool displayAvailable() {
  const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
  if (!platform.isEmpty() && !platform.startsWith(QLatin1String("xcb")) && !platform.startsWith(QLatin1String("wayland")))
    return true;
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// A start without a display has handed its commands over; it only ends, with status 0 when a
// running instance took them, and says why when there is none to take them.
int endWithoutDisplay() {
  QDBusConnection sessionBus = QDBusConnection::sessionBus();
  if (sessionBus.isConnected() &&
      sessionBus.interface()->isServiceRegistered(QString::fromLatin1(desktop::kApplicationBusName)).value()) {
    QVLOG(kLogInfo, kLogModuleProduct, "No display: the running instance has the request, this start ends");
    return 0;
  }
  QVLOG(kLogError, kLogModuleProduct, "No display to show the window on and no running instance: start ended");
  std::fputs("MacKova: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are unset), and no running "
             "instance. Start it from the desktop session.\n",
             stderr);
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  const QStringList arguments = argumentList(argc, argv);
  if (arguments.contains(QLatin1String("--help")) || arguments.contains(QLatin1String("-h"))) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (arguments.contains(QLatin1String("--version"))) {
    std::printf("MacKova %s\n", qPrintable(AppConfigurationInfo::GetAppVersion()));
    return 0;
  }
  // A command that ends the process, and every start without a display, runs on the core
  // application: the bus needs no more, and no window or widget is ever made.
  const bool display = displayAvailable();
  if (arguments.contains(QLatin1String("PrepareUninstall")) || !display) {
    QCoreApplication core(argc, argv);
    set_log_component(1);
    logUtil::checkLogStatus();
    if (handleCommands(arguments)) return 0;
    return endWithoutDisplay();
  }

  // The web sign-on's browser engine shares the application's OpenGL contexts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false); // the tray keeps the application
  set_log_component(1);
  logUtil::checkLogStatus();
  if (handleCommands(arguments)) return 0;
  // The running application's logger: on or off from "LogStatus", the level from "LogLevel".
  LogHelper::enableLogger();

  // logind lives on the system bus; a test session may serve a fake on the session bus.
  const bool logindOnSession = qEnvironmentVariable("KOVA_LOGIND_BUS") == QLatin1String("session");
  ApplicationAssembly::Options options;
  options.sessionBus = QDBusConnection::sessionBus();
  options.logindBus = logindOnSession ? options.sessionBus : QDBusConnection::systemBus();
  ApplicationAssembly assembly(std::move(options));
  if (!assembly.assemble()) return 1;
  // Stopped first at the quit: the workers end before anything else reacts to it.
  QObject::connect(&application, &QCoreApplication::aboutToQuit, [&assembly] { assembly.shutdown(); });
  if (!assembly.start()) return assembly.exitStatus();
  const int status = QApplication::exec();
  assembly.shutdown(); // also when the loop ended without the quit signal
  return status;
}
