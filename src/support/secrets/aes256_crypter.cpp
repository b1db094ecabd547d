/*
 * Encrypts short texts to hex and back under a key derived anew for each operation.
 * aesEncryptedString and aesDecryptedString get a crypter from createKeyAndCryptor, which joins
 * the key material file's salt and IV with the machine identifier as password; the bytes then pass
 * through crypt, which serves both directions. Inside the class failures are thrown as Error, and
 * the text functions turn them into an empty optional. A text can be read back only while the
 * identifier, salt and IV stay the same.
 */
#include "support/secrets/aes256_crypter.h"

#include <cstdlib>
#include <fstream>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "kit/common/hex.h"
#include "support/secrets/key_material.h"

namespace kova::secrets {

namespace {
constexpr int kRounds = 10000;

// Overwrites before clearing, because clear() alone leaves the old bytes in the vector's storage.
void wipe(std::vector<uint8_t> &v) {
  if (!v.empty())
    OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

// Decodes each sequence to its code point, n being the number of continuation bytes. E2 82 AC
// gives 2, then 130, then 8364 (U+20AC). The check after the loop refuses overlong forms (C0 80
// decodes to 0, below 0x80), surrogates and values past U+10FFFF.
bool validUtf8(const std::vector<uint8_t> &b) {
  size_t i = 0;
  while (i < b.size()) {
    uint8_t c = b[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= b.size() || (b[i + k] & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Never fails: "3f" gives 63, " 5" gives 5, "4g" gives 4 and "g4" gives 0.
int scanHexPair(const std::string &pair) {
  // Like a hex scanner: skips leading blanks, reads digits until the first non-digit.
  size_t i = 0;
  while (i < pair.size() && (pair[i] == ' ' || pair[i] == '\t' || pair[i] == '\n' || pair[i] == '\r'))
    ++i;
  int value = 0;
  for (; i < pair.size(); ++i) {
    const int d = kit::hexDigitValue(pair[i]);
    if (d < 0)
      break;
    value = value * 16 + d;
  }
  return value;
}
} // namespace

// Both lengths are checked before anything is stored, since OpenSSL reads 32 and 16 bytes through
// bare pointers without knowing the vectors' sizes. The arguments are copied, so the caller still
// has its own key to wipe.
AES256Crypter::AES256Crypter(const std::vector<uint8_t> &key, const std::vector<uint8_t> &iv) {
  if (key.size() != 32)
    throw Error{Error::badKeyLength, 0};
  if (iv.size() != 16)
    throw Error{Error::badInputVectorLength, 0};
  key_ = key;
  iv_ = iv;
}

// Copying is deleted, so this is what lets createKeyAndCryptor return a crypter inside an
// optional. The buffers change hands, leaving the source empty with nothing to wipe.
AES256Crypter::AES256Crypter(AES256Crypter &&o) noexcept : key_(std::move(o.key_)), iv_(std::move(o.iv_)) {}

AES256Crypter::~AES256Crypter() {
  wipe(key_);
  wipe(iv_);
}

std::vector<uint8_t> AES256Crypter::crypt(const std::vector<uint8_t> &input, bool encrypt) const {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx)
    throw Error{Error::cryptoFailed, -1};
  // Padding adds 1 to 16 bytes, hence the spare block. Encrypting 20 bytes, the update writes n1 =
  // 16 and the final call n2 = 16, so the result is cut to 32; an input of exactly 16 also grows
  // to 32.
  std::vector<uint8_t> out(input.size() + 16, 0);
  int n1 = 0, n2 = 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key_.data(), iv_.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n1, input.data(), int(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    // A failed decryption may already have written plain bytes here, so they are wiped before the
    // throw.
    wipe(out);
    throw Error{Error::cryptoFailed, -4300};
  }
  out.resize(size_t(n1 + n2));
  return out;
}

std::vector<uint8_t> AES256Crypter::encrypt(const std::vector<uint8_t> &plain) const { return crypt(plain, true); }
std::vector<uint8_t> AES256Crypter::decrypt(const std::vector<uint8_t> &cipher) const { return crypt(cipher, false); }

std::vector<uint8_t> AES256Crypter::createKey(const std::vector<uint8_t> &password, const std::vector<uint8_t> &salt) {
  std::vector<uint8_t> key(32, 0);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password.data()), int(password.size()), salt.data(),
                        int(salt.size()), kRounds, EVP_sha1(), int(key.size()), key.data()) != 1) {
    wipe(key);
    throw Error{Error::keyGeneration, -1};
  }
  return key;
}

// Empty also when an unrelated entry of the file is bad, because the file is accepted only as a
// whole.
std::vector<uint8_t> AES256Crypter::encryptionIv() {
  auto km = loadKeyMaterial();
  return km ? km->passwordIv.vec() : std::vector<uint8_t>{};
}

std::vector<uint8_t> AES256Crypter::encryptionSalt() {
  auto km = loadKeyMaterial();
  return km ? km->passwordSalt.vec() : std::vector<uint8_t>{};
}

// Nothing is cached: each call reads the file and runs the full key derivation, so it is costly,
// and a changed setting takes effect at the next call. The material is loaded first, which spares
// the derivation when there is none.
std::optional<AES256Crypter> AES256Crypter::createKeyAndCryptor() {
  auto km = loadKeyMaterial();
  if (!km)
    return std::nullopt;
  std::string serial = macSerialNumber();
  std::vector<uint8_t> password(serial.begin(), serial.end());
  wipeString(serial);
  try {
    std::vector<uint8_t> key = createKey(password, km->passwordSalt.vec());
    wipe(password);
    std::optional<AES256Crypter> c;
    // The crypter takes its own copy of the key, so the local one can be wiped right after.
    c.emplace(key, km->passwordIv.vec());
    wipe(key);
    return c;
  } catch (const Error &) {
    wipe(password);
    return std::nullopt;
  }
}

std::string hexString(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// Only an odd length is refused. A bad digit yields a wrong byte instead, so damage of that kind
// can show up no earlier than in the decryption.
std::optional<std::vector<uint8_t>> dataFromHexString(const std::string &text) {
  if (text.size() % 2)
    return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(uint8_t(scanHexPair(text.substr(i, 2))));
  return out;
}

std::string macSerialNumber() {
  // Ignored when the process runs with raised privileges (file capabilities).
  const char *env = secure_getenv("KOVA_MACHINE_ID_FILE");
  // An empty variable counts as unset. One that names an unreadable file gives "", with no fall
  // back to /etc/machine-id.
  std::ifstream in(env && *env ? env : "/etc/machine-id");
  std::string id;
  if (!in || !std::getline(in, id))
    return "";
  // Trailing blanks and a carriage return would otherwise enter the password and change the
  // derived key.
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' '))
    id.pop_back();
  return id;
}

std::optional<std::string> aesEncryptedString(const std::string &text) {
  auto crypter = AES256Crypter::createKeyAndCryptor();
  if (!crypter)
    return std::nullopt;
  std::vector<uint8_t> plain(text.begin(), text.end());
  try {
    auto cipher = crypter->encrypt(plain);
    wipe(plain);
    return hexString(cipher);
  } catch (const AES256Crypter::Error &) {
    wipe(plain);
    return std::nullopt;
  }
}

// The hex is parsed before the crypter is made, so text of odd length costs no key derivation.
std::optional<std::string> aesDecryptedString(const std::string &protectedText) {
  auto bytes = dataFromHexString(protectedText);
  if (!bytes)
    return std::nullopt;
  auto crypter = AES256Crypter::createKeyAndCryptor();
  if (!crypter)
    return std::nullopt;
  try {
    auto plain = crypter->decrypt(*bytes);
    // Bytes decrypted under a wrong key can by chance end in valid padding; this test turns away
    // such results when they are not text.
    if (!validUtf8(plain)) {
      wipe(plain);
      return std::nullopt;
    }
    std::string text(plain.begin(), plain.end());
    wipe(plain);
    return text;
  } catch (const AES256Crypter::Error &) {
    return std::nullopt;
  }
}

} // namespace kova::secrets
