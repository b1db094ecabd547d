// MacKova: the application. The command-line commands first, before any window exists; then the
// application's assembly (src/assembly/app) and the event loop.
#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QStringList>

#include "assembly/app/application_assembly.h"
#include "app/desktop/command_line_events.h"
#include "app/desktop/external_command_handler.h"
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

} // namespace

int main(int argc, char **argv) {
  const QStringList arguments = argumentList(argc, argv);
  // A command that ends the process runs without a display: the bus needs only the core
  // application, and no window or widget is ever made.
  if (arguments.contains(QLatin1String("PrepareUninstall"))) {
    QCoreApplication core(argc, argv);
    set_log_component(1);
    logUtil::checkLogStatus();
    if (handleCommands(arguments)) return 0;
  }

  // The web sign-on's browser engine shares the application's OpenGL contexts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false); // the tray keeps the application
  set_log_component(1);
  logUtil::checkLogStatus();
  if (!arguments.contains(QLatin1String("PrepareUninstall")) && handleCommands(arguments)) return 0;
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
