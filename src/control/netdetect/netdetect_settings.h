// The network-detection settings of the standard user defaults, read again at every use (never
// cached): an administrator's change applies to the next check. Safe from any thread.
#pragma once

#include <QString>

namespace kova::control {

class NetDetectSettings {
public:
  // Empty: the application's own defaults file (AppConfigurationInfo).
  explicit NetDetectSettings(QString path = {});

  // "DisablePortChecking": skip the port probes; false when absent.
  bool disablePortChecking() const;
  // "InternalHTTPCheckTimeout": seconds of the HTTPS probe; 10 when absent, empty or not positive.
  double internalHTTPCheckTimeout() const;
  // "PortCheckingTimeout": whole seconds of one port probe; 3 when absent or empty, 0 for a text
  // that does not start with a number; never negative.
  long portCheckingTimeout() const;
  // "CaptivePortalMatchString": the text a reply from outside any portal holds; "Success" when
  // absent or empty.
  QString captivePortalMatchString() const;

  const QString &path() const { return path_; }

private:
  QString value(const char *key) const;
  QString path_;
};

// The leading whole number of a text (white space, optional sign, digits), 0 when there is none.
long leadingInteger(const QString &text);

} // namespace kova::control
