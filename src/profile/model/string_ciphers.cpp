/*
 * Encrypts and decrypts short texts with triple DES, and passes AES requests on to the installed
 * profile services. For triple DES the QString functions call the C-string functions, which handle
 * hexadecimal and allocation and call the byte routines, which handle the IV and block sizes. The
 * key is read from its file on first use and kept only inside two cipher contexts under a mutex;
 * each operation copies one of them, so the cipher work itself runs unlocked. Buffers that held
 * clear text or the key are wiped before release at many points, and edits should keep that order.
 */
#include "profile/model/string_ciphers.h"

#include <QByteArray>
#include <QFile>
#include <QStringDecoder>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "profile/model/profile_services.h"
#include "support/log/logger.h"
#include "support/secrets/key_material.h"

namespace kova::profile {

namespace {

constexpr std::int32_t kModule = kLogModuleProduct;
constexpr std::size_t kKeyLength = 24;
constexpr std::size_t kBlock = 8;

// The cipher context keyed once per process; each operation works on a copy.
std::mutex g_keyMutex;
// Both templates are set or both are null, and both are touched only with g_keyMutex held.
EVP_CIPHER_CTX *g_encryptTemplate = nullptr;
EVP_CIPHER_CTX *g_decryptTemplate = nullptr;

void freeTemplates() {
  EVP_CIPHER_CTX_free(g_encryptTemplate);
  EVP_CIPHER_CTX_free(g_decryptTemplate);
  g_encryptTemplate = g_decryptTemplate = nullptr;
}

// The IV is left out because each operation sets its own. Padding is off because zarvoDES3Encrypt
// fills the last block with zeros itself; with it on, the output would grow by a block and
// runCipher's length test would fail.
EVP_CIPHER_CTX *makeTemplate(const unsigned char *key, bool encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx)
    return nullptr;
  if (EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Copies the keyed template for one operation with the given IV.
EVP_CIPHER_CTX *contextFor(bool encrypt, const unsigned char *iv) {
  // The caller gets a context of its own and hands it to runCipher, which frees it. A failed key
  // load leaves the templates null, so the next operation tries the file again.
  std::lock_guard lock(g_keyMutex);
  if (!g_encryptTemplate || !g_decryptTemplate) {
    unsigned char key[kKeyLength] = {};
    if (zarvoLoadStringKey(key) != 0) {
      OPENSSL_cleanse(key, sizeof key);
      return nullptr;
    }
    freeTemplates();
    g_encryptTemplate = makeTemplate(key, true);
    g_decryptTemplate = makeTemplate(key, false);
    OPENSSL_cleanse(key, sizeof key);
    if (!g_encryptTemplate || !g_decryptTemplate) {
      freeTemplates();
      return nullptr;
    }
  }
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx)
    return nullptr;
  // The second call changes only the IV: null cipher and key keep those of the copy, and -1 keeps
  // its direction.
  if (EVP_CIPHER_CTX_copy(ctx, encrypt ? g_encryptTemplate : g_decryptTemplate) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Consumes ctx on success and on failure. len must be a multiple of 8, and callers bound it to
// about 2^30 so that it fits the int OpenSSL takes. Input and output may be the same buffer, which
// encryption relies on.
bool runCipher(EVP_CIPHER_CTX *ctx, const unsigned char *in, std::size_t len, unsigned char *out) {
  int outLen = 0, finalLen = 0;
  const bool ok = EVP_CipherUpdate(ctx, out, &outLen, in, static_cast<int>(len)) == 1 &&
                  EVP_CipherFinal_ex(ctx, out + outLen, &finalLen) == 1 &&
                  static_cast<std::size_t>(outLen + finalLen) == len;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Frees the templates at process exit. The object is defined after g_keyMutex in this file, so it
// is destroyed first and can still lock it.
struct KeyFileCleanup {
  ~KeyFileCleanup() {
    std::lock_guard lock(g_keyMutex);
    freeTemplates();
  }
} g_cleanup;

} // namespace

QString stringCipherKeyPath() {
  // A setting like the other key material: the environment (tests), /etc/Tarvena, then
  // the installed default; never a file of the source or build tree.
  return QString::fromStdString(kova::secrets::privateSettingPath(kStringCipherKeyEnv, "string_cipher.key"));
}

void reloadStringCipherKey() {
  // Operations already running hold their own copies and finish with the old key.
  std::lock_guard lock(g_keyMutex);
  freeTemplates();
}

std::optional<QByteArray> hexToBytes(const QByteArray &hex) {
  QByteArray out(hex.size() / 2, '\0');
  if (!kova::secrets::readHex(std::string_view(hex.constData(), static_cast<std::size_t>(hex.size())),
                              reinterpret_cast<std::uint8_t *>(out.data())))
    return std::nullopt;
  return out;
}

// Writes to key only on success; the caller wipes it after use.
int zarvoLoadStringKey(unsigned char key[24]) {
  const QString path = stringCipherKeyPath();
  if (path.isEmpty()) {
    QVLOG(kLogError, kModule, "string cipher key file not found (%s, /etc/Tarvena or the installed default)",
          kStringCipherKeyEnv);
    return -1;
  }
  // Read as key-material.conf is: a regular file of this user or root, no symbolic
  // link, no access for anyone else.
  std::string why;
  // The limit of 256 bytes leaves room for the 48 digits and surrounding white space, which
  // trimmed() removes, such as a final newline.
  std::optional<std::string> read = kova::secrets::readPrivateSettingFile(path.toStdString(), 256, &why);
  if (!read) {
    QVLOG(kLogError, kModule, "string cipher key file refused: %s", why.c_str());
    return -1;
  }
  QByteArray text = QByteArray::fromStdString(*read).trimmed();
  // The key passes through three buffers, the file text, its trimmed copy and the decoded bytes;
  // each is wiped as soon as the next one exists.
  kova::secrets::wipeString(*read);
  auto bytes = hexToBytes(text);
  OPENSSL_cleanse(text.data(), static_cast<std::size_t>(text.size()));
  if (!bytes || static_cast<std::size_t>(bytes->size()) != kKeyLength) {
    if (bytes)
      OPENSSL_cleanse(bytes->data(), static_cast<std::size_t>(bytes->size()));
    QVLOG(kLogError, kModule, "string cipher key file holds no 24-byte hexadecimal key: %s",
          path.toUtf8().constData());
    return -1;
  }
  std::memcpy(key, bytes->constData(), kKeyLength);
  OPENSSL_cleanse(bytes->data(), kKeyLength);
  return 0;
}

int zarvoDES3Encrypt(const unsigned char *in, std::size_t n, unsigned char *out, std::size_t outSize) {
  if (!in || !out || n < 1 || n > (1u << 30))
    return -1;
  // Rounds up to whole blocks: 13 bytes become 16, and with the IV in front the output needs 24.
  // The original length is not stored, so callers that need it must mark the end themselves.
  const std::size_t padded = ((n + kBlock - 1) / kBlock) * kBlock;
  if (outSize < padded + kBlock)
    return -1;
  unsigned char iv[kBlock];
  if (RAND_bytes(iv, sizeof iv) != 1)
    return -1; // no vector, no encryption
  EVP_CIPHER_CTX *ctx = contextFor(true, iv);
  if (!ctx)
    return -1;
  std::memcpy(out, iv, kBlock);
  unsigned char *body = out + kBlock;
  // Zero-complete the last block in place, then encrypt over it.
  std::memmove(body, in, n);
  std::memset(body + n, 0, padded - n);
  return runCipher(ctx, body, padded, body) ? 0 : -1;
}

int zarvoDES3Decrypt(const unsigned char *in, std::size_t m, unsigned char *out, std::size_t outSize) {
  if (!in || !out || m < 2 * kBlock || m % kBlock != 0 || outSize < m - kBlock)
    return -1;
  // The first block of the input is the IV. The output is m - 8 bytes long and still carries the
  // zero fill; a result of 0 says that the cipher ran, not that the key was right.
  EVP_CIPHER_CTX *ctx = contextFor(false, in);
  if (!ctx)
    return -1;
  return runCipher(ctx, in + kBlock, m - kBlock, out) ? 0 : -1;
}

char *zarvoEncryptString(const char *text) {
  if (!text)
    return nullptr;
  const std::size_t len = std::strlen(text);
  // The terminator is encrypted too, so that decryption finds the end of the text. A length of 5
  // gives 8 + 8 = 16 bytes, or 32 digits; a length of 8 needs a second block for the terminator
  // and gives 24 bytes, or 48 digits.
  const std::size_t size = ((len + 8) / 8) * 8 + 8;
  auto *buf = static_cast<unsigned char *>(std::calloc(size, 1));
  if (!buf)
    return nullptr;
  char *hex = nullptr;
  if (zarvoDES3Encrypt(reinterpret_cast<const unsigned char *>(text), len + 1, buf, size) == 0) {
    hex = static_cast<char *>(std::malloc(size * 2 + 1));
    if (hex) {
      static const char kDigits[] = "0123456789abcdef";
      for (std::size_t i = 0; i < size; ++i) {
        hex[2 * i] = kDigits[buf[i] >> 4];
        hex[2 * i + 1] = kDigits[buf[i] & 0x0f];
      }
      hex[size * 2] = '\0';
    }
  }
  OPENSSL_cleanse(buf, size);
  std::free(buf);
  return hex;
}

char *zarvoDecryptString(const char *hex) {
  if (!hex)
    return nullptr;
  const std::size_t h = std::strlen(hex);
  // 32 digits are the least possible: one block of IV and one of text.
  if (h < 4 * kBlock || h > (1u << 30))
    return nullptr;
  auto bytes = hexToBytes(QByteArray::fromRawData(hex, static_cast<qsizetype>(h)));
  if (!bytes)
    return nullptr;
  const std::size_t m = static_cast<std::size_t>(bytes->size());
  // For m = 24 this is 18: 16 clear bytes and two spare ones, the last of which is set to zero
  // below so that strlen stays inside the buffer.
  const std::size_t outSize = m - 6; // the clear bytes and room for a terminator
  auto *out = static_cast<unsigned char *>(std::calloc(outSize, 1));
  if (!out)
    return nullptr;
  if (zarvoDES3Decrypt(reinterpret_cast<const unsigned char *>(bytes->constData()), m, out, outSize) != 0) {
    OPENSSL_cleanse(out, outSize);
    std::free(out);
    return nullptr;
  }
  out[outSize - 1] = 0;
  return reinterpret_cast<char *>(out);
}

std::optional<QString> encryptedString(const QString &text) {
  if (text.isEmpty())
    return std::nullopt;
  QByteArray utf8 = text.toUtf8();
  char *hex = zarvoEncryptString(utf8.constData());
  OPENSSL_cleanse(utf8.data(), static_cast<std::size_t>(utf8.size()));
  if (!hex)
    return std::nullopt;
  QString result = QString::fromLatin1(hex);
  std::free(hex);
  return result;
}

std::optional<QString> plainString(const QString &hex) {
  if (hex.isEmpty())
    return std::nullopt;
  char *clear = zarvoDecryptString(hex.toUtf8().constData());
  if (!clear)
    return std::nullopt;
  const std::size_t len = std::strlen(clear);
  QByteArray bytes(clear, static_cast<qsizetype>(len));
  OPENSSL_cleanse(clear, len);
  std::free(clear);
  QStringDecoder decoder(QStringDecoder::Utf8);
  // The decoder converts lazily, when its result is turned into a QString. Declaring this as auto
  // would delay the decoding until after the bytes are wiped, and hasError() would be asked too
  // early.
  QString result = decoder(bytes);
  OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
  // Not valid UTF-8 (a wrong key or damaged text): none.
  if (decoder.hasError())
    return std::nullopt;
  return result;
}

std::optional<QString> decryptUsing3DES(const QString &hex) { return plainString(hex); }

std::optional<QString> AESEncryptedString(const QString &text) {
  const auto &fn = profileServices().aesEncrypt;
  // Calling an empty std::function would throw, so an unset cipher answers none instead.
  if (text.isEmpty() || !fn)
    return std::nullopt;
  return fn(text);
}

std::optional<QString> AESDecryptedString(const QString &hex) {
  const auto &fn = profileServices().aesDecrypt;
  if (hex.isEmpty() || !fn)
    return std::nullopt;
  return fn(hex);
}

std::optional<QString> decryptUsingAES(const QString &hex) {
  const auto &fn = profileServices().aesDecryptBuffer;
  if (hex.isEmpty() || !fn)
    return std::nullopt;
  return fn(hex.toUtf8());
}

} // namespace kova::profile
