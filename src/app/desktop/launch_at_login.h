// MiscConfig: starting the application at login, as an XDG autostart entry for the launch
// helper (KovaLaunchHelper, which starts MacKova unless it already runs).
// Turning it on writes "<autostart folder>/com.zarvo.kova.KovaLaunchHelper.desktop" (atomically)
// from the installed template, with Exec naming the helper; turning it off removes that file.
// Threads: the main thread. No state between calls.
#pragma once

#include <QString>

#include <optional>

#include "support/errors/qv_error.h"

namespace kova::app::desktop {

class MiscConfig {
public:
  struct Constants {
    static constexpr const char *kLaunchHelperIdentifier = "com.zarvo.kova.KovaLaunchHelper";
  };
  struct Options {
    QString autostartDirectory; // empty: $XDG_CONFIG_HOME/autostart (or ~/.config/autostart)
    QString templatePath;       // empty: the installed template, else one built in
    QString helperExecutable;   // empty: KovaLaunchHelper beside this program, else by name
  };

  explicit MiscConfig(Options options = {});

  // True when the change took effect. On failure errorOut (when given) always receives the
  // product error -1, and the reason is logged.
  bool setLaunchOnLoginWithBLaunchOnLogin(bool launchOnLogin, std::optional<kova::Error> *errorOut = nullptr);

  QString autostartEntryPath() const;
  // The entry's text with Exec pointing at the helper.
  QString autostartEntryText() const;

private:
  Options options_;
};

} // namespace kova::app::desktop
