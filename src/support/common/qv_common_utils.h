// Small helpers both processes share: the app-group identity, the class-side log entry, the
// console user, a dictionary comparison, an interface's addresses and string conversions.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <string>

class QVCommonUtils {
public:
  static QString appGroupIdentifier();
  // Shared-defaults key under which the application leaves the protected XAuth password.
  static constexpr const char *kKovaAuthPassword = "xauthpassword";

  // The shared log folder, created when missing; none when it cannot be had.
  static std::optional<QString> appGroupContainerURLForLogs();
  // The user of this session; none when it cannot be found.
  static std::optional<QString> currentLoggedInUserName();
  // Logs the first text only (verbatim); an empty list writes nothing.
  static void KovaBridgeDebugPrint(int32_t level, int32_t module, const QStringList &texts);
  // True when both are dictionaries and differ; false when either is not a dictionary.
  static bool compareIfTwoDictsAreDifferent(const QVariant &dict1, const QVariant &dict2);
  // The IPv4 and global IPv6 addresses of an up, running, non-loopback interface, as texts.
  static QStringList getIFAddresses(const QString &primaryInterface);
};

struct KeychainConfiguration {
  static constexpr const char *serviceName = "ZarvoKova";
  static constexpr const char *pinServiceName = "ZarvoKovaPIN";
  static constexpr const char *accessGroup = "Z7KQ3M2V8P.com.zarvo.kova.provider";
};

// Conversions between standard narrow (UTF-8) and wide (UTF-32) strings and QString. Each
// sets *ok to true first and to false on failure (when ok is given).
class C_STLCFAdapter {
public:
  static QString stringToCFString(const std::string &text, bool *ok = nullptr);
  static QString wstringToCFString(const std::wstring &text, bool *ok = nullptr);
  static std::string CFStringTostring(const QString &text, bool *ok = nullptr);
  static std::wstring CFStringTowstring(const QString &text, bool *ok = nullptr);
};
