/*
 * Finds, checks and parses the key material file and holds its values in buffers that are wiped on
 * release. loadKeyMaterial gets a path from privateSettingPath, readPrivateSettingFile vets and
 * reads the file, and loadKeyMaterialFile fills a KeyMaterial line by line through readHex. The
 * result is all or nothing: one bad, unknown or absent entry refuses the whole file. The reason
 * goes to whyNot where the caller gave one.
 */
#include "support/secrets/key_material.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "kit/common/hex.h"

namespace kova::secrets {

// The old bytes are wiped first, as plain vector assignment could free their storage with the
// contents intact. Without the self test, assigning an object to itself would wipe the source.
SecretBytes &SecretBytes::operator=(const SecretBytes &o) {
  if (this != &o) {
    wipe();
    bytes_ = o.bytes_;
  }
  return *this;
}

SecretBytes &SecretBytes::operator=(SecretBytes &&o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
  }
  return *this;
}

// OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is not
// read again.
void SecretBytes::wipe() {
  if (!bytes_.empty())
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

// Covers the current size only, so call it before the string is shortened. The string is left
// empty and can be reused.
void wipeString(std::string &s) {
  if (!s.empty())
    OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// "4f" becomes 4 << 4 | 15 = 79. An odd length is refused before anything is written; at a bad
// digit just the i / 2 bytes written so far are wiped, one byte for "12zz".
bool readHex(std::string_view text, uint8_t *out) {
  if (text.size() % 2)
    return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = kit::hexDigitValue(text[i]), lo = kit::hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      OPENSSL_cleanse(out, i / 2);
      return false;
    }
    out[i / 2] = uint8_t(hi << 4 | lo);
  }
  return true;
}

namespace {

constexpr size_t kMaxFileSize = 4096;

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos)
    return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Returns false so that a caller can record the reason and clear its flag in one statement.
bool fail(std::string *whyNot, const std::string &why) {
  if (whyNot)
    *whyNot = why;
  return false;
}

} // namespace

std::optional<std::string> readPrivateSettingFile(const std::string &path, size_t maxBytes, std::string *whyNot) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fail(whyNot, "cannot open " + path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  // The checks use the open descriptor, not the path, so the file examined is the one read even if
  // the path is replaced meanwhile.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fail(whyNot, path + " is not a regular file");
    return std::nullopt;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    ::close(fd);
    fail(whyNot, path + " belongs to another user");
    return std::nullopt;
  }
  // Any group or other bit refuses the file: 0600 and 0400 pass, 0640 does not.
  if (st.st_mode & 077) {
    ::close(fd);
    fail(whyNot, path + " is readable by others than its owner");
    return std::nullopt;
  }
  if (st.st_size <= 0 || size_t(st.st_size) > maxBytes) {
    ::close(fd);
    fail(whyNot, path + " has an unexpected size");
    return std::nullopt;
  }
  std::string text(size_t(st.st_size), '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  // A short read counts as a failure, since a cut-off text could still parse in part.
  if (n != st.st_size) {
    wipeString(text);
    fail(whyNot, "cannot read " + path);
    return std::nullopt;
  }
  return text;
}

// A path from the variable is returned without a look at the disk, so a wrong one does not fall
// back to the candidates.
std::string privateSettingPath(const char *envName, const char *fileName) {
  const char *env = secure_getenv(envName);
  if (env && *env)
    return env;
  const std::string candidates[] = {std::string("/etc/Tarvena/") + fileName,
                                    std::string(KOVA_INSTALL_PREFIX "/share/kova/") + fileName};
  for (const std::string &c : candidates) {
    struct stat st {};
    // lstat also finds a symbolic link, even a dangling one. Such a link ends the search and is
    // then refused by the reader; the next candidate is not tried.
    if (lstat(c.c_str(), &st) == 0)
      return c;
  }
  return "";
}

std::optional<KeyMaterial> loadKeyMaterialFile(const std::string &path, std::string *whyNot) {
  std::optional<std::string> read = readPrivateSettingFile(path, kMaxFileSize, whyNot);
  if (!read)
    return std::nullopt;
  std::string text = std::move(*read);

  KeyMaterial km;
  // Each entry ties a name to its field in km and its required length. The pointers lead into the
  // local km, so the table must not outlive it. A name given twice keeps its last value.
  struct Entry {
    const char *name;
    SecretBytes *dest;
    size_t len;
  } entries[] = {{"password_salt", &km.passwordSalt, 8},
                 {"password_iv", &km.passwordIv, 16},
                 {"psk_3des_key", &km.psk3desKey, 24},
                 {"psk_aes_key", &km.pskAesKey, 32}};
  bool ok = true;
  size_t pos = 0;
  while (ok && pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos)
      eol = text.size();
    std::string line = trim(text.substr(pos, eol - pos));
    // For a last line without a newline this is size + 1, which ends the loop.
    pos = eol + 1;
    // '#' counts only at the start of a line; after a value it becomes part of that value and
    // fails as hex.
    if (line.empty() || line[0] == '#')
      continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      ok = fail(whyNot, path + ": a line without '='");
      break;
    }
    std::string name = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    wipeString(line);
    bool known = false;
    for (auto &e : entries) {
      if (name != e.name)
        continue;
      known = true;
      // 17 digits also halve to 8 bytes, the length of password_salt; it is the odd-length test in
      // readHex that refuses them.
      std::vector<uint8_t> bytes(value.size() / 2);
      if (!readHex(value, bytes.data()) || bytes.size() != e.len) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        ok = fail(whyNot, path + ": " + name + " must be " + std::to_string(e.len) + " bytes of hex");
      } else {
        *e.dest = SecretBytes(std::move(bytes));
      }
    }
    wipeString(value);
    if (!known)
      ok = fail(whyNot, path + ": unknown entry " + name);
  }
  wipeString(text);
  if (!ok)
    return std::nullopt;
  // An entry that never appeared still has size 0. All four are required, even for a caller that
  // uses just one.
  for (auto &e : entries)
    if (e.dest->size() != e.len) {
      fail(whyNot, path + ": " + e.name + " is missing");
      return std::nullopt;
    }
  return km;
}

std::string keyMaterialPath() { return privateSettingPath(kKeyMaterialEnv, "key-material.conf"); }

std::optional<KeyMaterial> loadKeyMaterial(std::string *whyNot) {
  std::string path = keyMaterialPath();
  if (path.empty()) {
    fail(whyNot, "no key material file");
    return std::nullopt;
  }
  return loadKeyMaterialFile(path, whyNot);
}

} // namespace kova::secrets
