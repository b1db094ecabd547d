// The fixed key material the password protection and the preshared-key decryption share with
// their counterparts. It is a setting, read from a file only its owner can read; the code
// itself carries no key.
//
// File: one "name = hex" per line, '#' starts a comment. Names: password_salt, password_iv,
// psk_3des_key (24 bytes), psk_aes_key (32 bytes).
// Lookup: $KOVA_KEY_MATERIAL, /etc/Tarvena/key-material.conf, then <prefix>/share/kova/...
// The code names no build-tree path: tests and runs from the build tree point the variable at
// the owner-only copy placed there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::secrets {

// Bytes wiped when released.
class SecretBytes {
public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<uint8_t> b) : bytes_(std::move(b)) {}
  SecretBytes(const SecretBytes &o) : bytes_(o.bytes_) {}
  SecretBytes &operator=(const SecretBytes &o);
  SecretBytes(SecretBytes &&o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecretBytes &operator=(SecretBytes &&o) noexcept;
  ~SecretBytes() { wipe(); }

  void wipe();
  const uint8_t *data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  const std::vector<uint8_t> &vec() const { return bytes_; }

private:
  std::vector<uint8_t> bytes_;
};

struct KeyMaterial {
  SecretBytes passwordSalt;  // 8 bytes
  SecretBytes passwordIv;    // 16 bytes
  SecretBytes psk3desKey;    // 24 bytes
  SecretBytes pskAesKey;     // 32 bytes
};

inline constexpr const char *kKeyMaterialEnv = "KOVA_KEY_MATERIAL";

// A private setting file's text, read only when it is a regular file (no symbolic link),
// owned by this user or root, with no access for group or others, and of 1 to `maxBytes`
// bytes. None otherwise (whyNot says why). The caller wipes the text (wipeString).
std::optional<std::string> readPrivateSettingFile(const std::string &path, size_t maxBytes,
                                                  std::string *whyNot = nullptr);
// Where the setting file `fileName` is looked for: $<envName> when set (ignored when the
// process runs with raised privileges), else /etc/Tarvena/<fileName>, else
// <prefix>/share/kova/<fileName>, the first that exists; "" when none does.
std::string privateSettingPath(const char *envName, const char *fileName);

// Reads and checks the file: a regular file (no symbolic link), owned by this user or root,
// with no access for group or others, every entry of the right length. None otherwise.
std::optional<KeyMaterial> loadKeyMaterialFile(const std::string &path, std::string *whyNot = nullptr);
// The first file of the lookup order that exists; none when none exists or it is refused.
std::optional<KeyMaterial> loadKeyMaterial(std::string *whyNot = nullptr);
// Path of the file the lookup uses, or "" when none exists.
std::string keyMaterialPath();

// Reads `text` as pairs of hex digits (either case) into `out`, which holds text.size() / 2
// bytes. False when the length is odd or a character is not a hex digit; `out` is then wiped.
bool readHex(std::string_view text, uint8_t *out);

// Overwrites a text's storage before it is released.
void wipeString(std::string &s);

} // namespace kova::secrets
