/*
 * Reads typed values out of the configuration dictionary and renders it for the log. Each lookup
 * reports its key to the observer first, so absent keys are seen too, and then converts the stored
 * variant or gives none. The log rendering walks nested dictionaries and consults the secret-key
 * test before it looks at a value.
 */
#include "tunnel/engine/provider_config.h"

#include "support/log/secret_mask.h"
#include "support/vendordata/vendor_data_keys.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>

namespace kova::tunnel {

namespace {

// No lock guards the observer, so it has to be set while no other thread is reading the
// configuration.
ConfigReadObserver g_readObserver;

void noteRead(const std::string &key) {
  if (g_readObserver)
    g_readObserver(key);
}

// Trims blanks, skips one plus sign and requires the rest to be a number: " +42 " gives 42, while
// "42ms", "+" and values beyond 64 bits give none.
std::optional<std::int64_t> parseInteger(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
    ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
    --e;
  if (b == e)
    return std::nullopt;
  if (s[b] == '+')
    ++b;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + b, s.data() + e, v);
  if (ec != std::errc() || p != s.data() + e)
    return std::nullopt;
  return v;
}

void quote(std::ostringstream &os, const std::string &s) {
  os << '"';
  for (char c : s) {
    if (c == '"' || c == '\\')
      os << '\\';
    // Control characters become blanks, so a line break inside a value cannot forge a new log
    // line.
    if (static_cast<unsigned char>(c) < 0x20)
      os << ' ';
    else
      os << c;
  }
  os << '"';
}

void describe(std::ostringstream &os, const ConfigDict &d, int depth) {
  std::string pad(size_t(depth) * 4, ' ');
  os << "{\n";
  for (const auto &[key, value] : d) {
    os << pad << "    ";
    quote(os, key);
    os << " = ";
    // Tested before the value's type, so a nested dictionary under a secret key is masked whole
    // and never entered.
    if (configKeyIsSecret(key)) {
      os << "\"****\";\n";
      continue;
    }
    std::visit(
        [&](const auto &x) {
          using T = std::decay_t<decltype(x)>;
          // Byte strings show only their length. A nested dictionary is indented four more columns
          // per level, and a null one prints as null.
          if constexpr (std::is_same_v<T, std::monostate>)
            os << "null";
          else if constexpr (std::is_same_v<T, bool>)
            os << (x ? 1 : 0);
          else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>)
            os << x;
          else if constexpr (std::is_same_v<T, std::string>)
            quote(os, x);
          else if constexpr (std::is_same_v<T, ConfigBytes>)
            os << "{length = " << x.size() << " bytes}";
          else if (x)
            describe(os, *x, depth + 1);
          else
            os << "null";
        },
        value.v);
    os << ";\n";
  }
  os << pad << "}";
}

} // namespace

void setConfigReadObserver(ConfigReadObserver observer) { g_readObserver = std::move(observer); }

std::optional<std::int64_t> configNumber(const ConfigDict &d, const std::string &key) {
  noteRead(key);
  auto it = d.find(key);
  if (it == d.end())
    return std::nullopt;
  const auto &v = it->second.v;
  if (auto b = std::get_if<bool>(&v))
    return *b ? 1 : 0;
  if (auto i = std::get_if<std::int64_t>(&v))
    return *i;
  if (auto f = std::get_if<double>(&v)) {
    // Casting a double outside the 64-bit range is undefined, so the limits sit just inside it
    // (about 9.22e18). Values within them lose their fraction: 3.9 gives 3 and -3.9 gives -3.
    if (!std::isfinite(*f) || *f > 9.2e18 || *f < -9.2e18)
      return std::nullopt;
    return static_cast<std::int64_t>(*f);
  }
  if (auto s = std::get_if<std::string>(&v))
    return parseInteger(*s);
  return std::nullopt;
}

std::int64_t configDecimal(const ConfigDict &d, const std::string &key, std::int64_t dflt) {
  auto n = configNumber(d, key);
  // A stored 0 is a real value and is returned; the default stands in only when no number could be
  // read.
  return n ? *n : dflt;
}

std::optional<std::string> configText(const ConfigDict &d, const std::string &key) {
  noteRead(key);
  auto it = d.find(key);
  if (it == d.end())
    return std::nullopt;
  // Numbers are not turned into text: a stored integer 5 gives none here, though configNumber
  // would read it.
  if (auto s = it->second.text())
    return *s;
  return std::nullopt;
}

bool configKeyIsSecret(const std::string &key) {
  // A match in either list is enough to mask the value.
  return kova::secrets::isSecretKey(key) || kova::vendordata::isSecretKey(key);
}

std::string describeConfig(const ConfigDict &d) {
  std::ostringstream os;
  describe(os, d, 0);
  return os.str();
}

} // namespace kova::tunnel
