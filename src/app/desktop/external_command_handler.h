// The command-line commands of MacKova, handled before anything else starts:
//   PrepareUninstall  ask the running instance to quit; this process ends (status 0)
//   CloseApplication  ask the running instance to quit; this process goes on to start
//   StopVPN           ask the running instance to stop its tunnel; this process goes on
// Whole arguments only, case-sensitive; the first command present (in that order) decides.
#pragma once

#include <QStringList>

namespace kova::app::desktop {

class CommandLineEvents;

class ExternalCommandHandler {
public:
  // True when the process must end now. events may be null (no session bus): the requests
  // are then logged as not delivered.
  static bool handleCommands(const QStringList &arguments, CommandLineEvents *events);
};

} // namespace kova::app::desktop
