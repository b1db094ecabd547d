// The one list of keys whose values never reach a log or a dump: passwords, preshared keys,
// PINs and post-quantum preshared-key (PPK) values. Every dump of a dictionary, in the
// engine or in the application, asks here.
#pragma once

#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace kova::secrets {

// What a secret's value is written as.
inline constexpr std::string_view kMask = "****";

// Keys named exactly (case-sensitive) by the configuration and the messages.
inline constexpr std::array<std::string_view, 12> kSecretKeys = {
    "PPK_VAL",          "xauthpassword",  "psk_encrypted",   "ak_psk_encrypted",
    "password",         "Password",       "psk",             "PasswordParameter",
    "ppkValue",         "encryptedPassword", "pin",          "PIN",
};

namespace detail {
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
inline bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
} // namespace detail

// True when a value under this key must be masked. Beyond the exact list, any key that
// names a password, passcode, preshared key, secret, PIN or PPK value is caught, so a key
// added later is masked by default.
inline bool isSecretKey(std::string_view key) {
  for (auto k : kSecretKeys) {
    if (key == k) return true;
  }
  const std::string l = detail::lower(key);
  for (std::string_view part : {"password", "passwd", "passcode", "passphrase", "psk", "secret", "ppk_val",
                                "ppkval", "privatekey", "private_key"}) {
    if (l.find(part) != std::string::npos) return true;
  }
  // A PIN: the key is, or ends in, "pin" / "pincode" (not "ping", not "isPinBasedAuth").
  for (std::string_view tail : {"pin", "pincode", "pin_code"}) {
    if (detail::endsWith(l, tail)) return true;
  }
  return false;
}

// The text to log for a value under the key: the mask for a secret, else the value itself.
inline std::string_view loggable(std::string_view key, std::string_view value) {
  return isSecretKey(key) ? kMask : value;
}

} // namespace kova::secrets
