/*
 * Reads each setting from an INI file as text and turns it into a usable value, with a fallback
 * for a missing or unusable one. Every getter builds its own QSettings, so no reader state is
 * shared between calls.
 */
#include "control/netdetect/netdetect_settings.h"

#include <QSettings>

#include <cerrno>
#include <cstdlib>

#include "support/config/app_configuration_info.h"

namespace kova::control {

NetDetectSettings::NetDetectSettings(QString path)
    : path_(path.isEmpty() ? AppConfigurationInfo::GetStandardUserDefaultsPath() : std::move(path)) {}

QString NetDetectSettings::value(const char *key) const {
  QSettings defaults(path_, QSettings::IniFormat);
  return defaults.value(QLatin1String(key)).toString();
}

// "true" and "yes" count in any case, as does a non-zero leading number: " YES " and "1" give
// true, "0" and "no" give false.
bool NetDetectSettings::disablePortChecking() const {
  QSettings defaults(path_, QSettings::IniFormat);
  const QVariant v = defaults.value(QStringLiteral("DisablePortChecking"));
  if (!v.isValid()) return false;
  const QString text = v.toString().trimmed().toLower();
  return text == QLatin1String("true") || text == QLatin1String("yes") || leadingInteger(text) != 0;
}

double NetDetectSettings::internalHTTPCheckTimeout() const {
  const QString text = value("InternalHTTPCheckTimeout").trimmed();
  if (text.isEmpty()) return 10.0;
  // The byte array must stay a named variable while strtod reads its buffer; "2.5s" gives 2.5,
  // "abc" gives 0 and so 10.
  const QByteArray bytes = text.toLatin1();
  const double seconds = std::strtod(bytes.constData(), nullptr);
  return seconds > 0 ? seconds : 10.0;
}

long NetDetectSettings::portCheckingTimeout() const {
  const QString text = value("PortCheckingTimeout");
  if (text.isEmpty()) return 3;
  const long seconds = leadingInteger(text);
  return seconds < 0 ? 0 : seconds;
}

QString NetDetectSettings::captivePortalMatchString() const {
  const QString text = value("CaptivePortalMatchString");
  return text.isEmpty() ? QStringLiteral("Success") : text;
}

long leadingInteger(const QString &text) {
  const QByteArray bytes = text.toLatin1();
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would turn a
  // good number into 0.
  errno = 0;
  char *end = nullptr;
  const long n = std::strtol(bytes.constData(), &end, 10);
  if (end == bytes.constData() || errno == ERANGE) return 0;
  return n;
}

} // namespace kova::control
