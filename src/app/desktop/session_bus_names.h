// Names the application uses on the user's D-Bus session bus: the well-known name that makes
// it a single instance (with the object a second start asks to come forward), and the
// command-line notification a later start of the same user sends to the running instance.
#pragma once

namespace kova::app::desktop {

inline constexpr const char *kApplicationBusName = "com.zarvo.kova.MacKova";
inline constexpr const char *kApplicationObjectPath = "/com/zarvo/kova/MacKova";
inline constexpr const char *kApplicationInterface = "com.zarvo.kova.MacKova";

inline constexpr const char *kCommandLineObjectPath = "/com/zarvo/kova/CommandLine";
inline constexpr const char *kCommandLineInterface = "com.zarvo.kova.CommandLine";
// The call's name (on the application's name); its one argument is the notification's object.
inline constexpr const char *kMacKovaCommandLineNotificationCenter = "MacKovaCommandLineNotificationCenter";
inline constexpr const char *kPrepareUninstallObject = "PrepareUninstall";
inline constexpr const char *kStopVPNObject = "StopVPN";

// Every call to another process on the bus waits at most this long.
inline constexpr int kBusCallTimeoutMs = 3000;

} // namespace kova::app::desktop
