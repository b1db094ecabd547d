// The provider configuration as the engine reads it: a dictionary of text keys whose values
// are texts, numbers, flags, byte strings or nested dictionaries. The provider converts its
// own dictionary into this form before it hands it to the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kova::tunnel {

struct ConfigValue;
using ConfigDict = std::map<std::string, ConfigValue>;
using ConfigBytes = std::vector<std::uint8_t>;

struct ConfigValue {
  std::variant<std::monostate, bool, std::int64_t, double, std::string, ConfigBytes,
               std::shared_ptr<ConfigDict>>
      v;

  ConfigValue() = default;
  ConfigValue(bool b) : v(b) {}
  ConfigValue(int i) : v(std::int64_t(i)) {}
  ConfigValue(std::int64_t i) : v(i) {}
  ConfigValue(double d) : v(d) {}
  ConfigValue(const char *s) : v(std::string(s)) {}
  ConfigValue(std::string s) : v(std::move(s)) {}
  ConfigValue(ConfigBytes b) : v(std::move(b)) {}
  ConfigValue(ConfigDict d) : v(std::make_shared<ConfigDict>(std::move(d))) {}

  const std::string *text() const { return std::get_if<std::string>(&v); }
  const ConfigBytes *bytes() const { return std::get_if<ConfigBytes>(&v); }
  const ConfigDict *dict() const {
    auto p = std::get_if<std::shared_ptr<ConfigDict>>(&v);
    return p ? p->get() : nullptr;
  }
};

// Number form: a number, a flag, or a text holding a whole decimal number (optional sign,
// surrounding blanks allowed). None when the key is absent or holds anything else.
std::optional<std::int64_t> configNumber(const ConfigDict &d, const std::string &key);
// Decimal-text form: like the number form; the default when absent or unparsable.
std::int64_t configDecimal(const ConfigDict &d, const std::string &key, std::int64_t dflt);
// The text under the key, none when absent or not a text.
std::optional<std::string> configText(const ConfigDict &d, const std::string &key);

// Every key looked up through the accessors above is reported here (the keys and their forms
// are listed in support/vendordata/vendor_data_keys.h); tests use it to see which keys the
// reader reads. One observer per process; none by default.
using ConfigReadObserver = std::function<void(const std::string &key)>;
void setConfigReadObserver(ConfigReadObserver observer);

// Keys whose values never reach a log line.
bool configKeyIsSecret(const std::string &key);
// One-line description of the dictionary with every secret value shown as "****".
std::string describeConfig(const ConfigDict &d);

} // namespace kova::tunnel
