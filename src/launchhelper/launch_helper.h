// The login item: started from the XDG autostart entry at login, it starts MacKova unless
// MacKova already runs (its well-known name is owned on the session bus), then ends.
// Threads: the main thread of the helper process.
#pragma once

#include <QDBusConnection>
#include <QString>

namespace kova::launchhelper {

// The exact owner of MacKova's bus name counts, nothing else; false without a bus.
bool isMainApplicationRunning(const QDBusConnection &sessionBus);
// MacKova beside the helper (both are installed in the same bin folder).
QString mainApplicationPath(const QString &helperExecutable);
// Starts the application detached from the helper; false when it cannot be started.
bool launchMainApplication(const QString &path);

enum class Outcome { AlreadyRunning, Launched, LaunchFailed };
Outcome applicationDidFinishLaunching(const QDBusConnection &sessionBus, const QString &helperExecutable);

} // namespace kova::launchhelper
