// The application group's shared defaults: one JSON file in the shared container, read and
// written by both processes under a file lock, replaced atomically on every change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "platform/core/app_group.h"

namespace kova::platform {

// Keys the two processes share.
inline constexpr const char *kLogStatusKey = "LogStatus";
inline constexpr const char *kXAuthPasswordKey = "xauthpassword";
inline constexpr const char *kDoXAuthPromptKey = "doXAuthPrompt";
inline constexpr const char *kLastErrorCodeKey = "lastErrorCode";
inline constexpr const char *kLastLogonKey = "LastLogon";

// Stored types: text, flag, whole number, other number. Texts and numbers stay apart, so
// the text "0" and the number 0 read back differently.
using DefaultsValue = std::variant<bool, std::int64_t, double, std::string>;

class SharedDefaults {
public:
  // The suite's file in the shared container; none when the container cannot be had.
  static std::optional<SharedDefaults> open(const std::string &suite = kAppGroupIdentifier);
  // A suite kept in the given file (its folder must exist).
  explicit SharedDefaults(std::string filePath);

  std::optional<DefaultsValue> value(const std::string &key) const;
  // The value when it is a text; none for another type or no value.
  std::optional<std::string> stringValue(const std::string &key) const;
  std::map<std::string, DefaultsValue> all() const;

  bool setValue(const std::string &key, const DefaultsValue &value);
  bool remove(const std::string &key);
  // Reads and removes in one locked step (a secret left for the other process).
  std::optional<DefaultsValue> take(const std::string &key);

  const std::string &path() const { return path_; }

private:
  std::string path_;
};

} // namespace kova::platform
