// Short-text ciphers of the application.
//  - Triple-DES (EDE, CBC, random 8-byte IV in front, zero padded, lower-case hex):
//    saved gateway addresses, old stored passwords, the gateway's "X-KOVA" header.
//    Its 24-byte key is a setting shared with the gateway: the file named by
//    $KOVA_STRING_CIPHER_KEY_FILE, else /etc/Tarvena/string_cipher.key, else the
//    installed default (48 hexadecimal digits), read only when it is a regular file
//    of this user or root that nobody else may read (as key-material.conf).
//  - AES: adapters over the support library's password protection (profile services).
#pragma once

#include <QString>
#include <cstddef>
#include <optional>

namespace kova::profile {

inline constexpr const char *kStringCipherKeyEnv = "KOVA_STRING_CIPHER_KEY_FILE";

// --- byte routines: 0 success, -1 failure; output buffers belong to the caller ---
int zarvoLoadStringKey(unsigned char key[24]);
int zarvoDES3Encrypt(const unsigned char *in, std::size_t n, unsigned char *out, std::size_t outSize);
int zarvoDES3Decrypt(const unsigned char *in, std::size_t m, unsigned char *out, std::size_t outSize);
// Newly allocated (free() it) hexadecimal text of the protected form, or null.
char *zarvoEncryptString(const char *text);
// Newly allocated (free() it) clear text, or null (short, odd-length or non-hex input).
char *zarvoDecryptString(const char *hex);

// Strict hexadecimal to bytes: even length, digits only (either case). None otherwise.
std::optional<QByteArray> hexToBytes(const QByteArray &hex);

// The key file in use, and a way to make the next use read it again (after the
// setting changed).
QString stringCipherKeyPath();
void reloadStringCipherKey();

// --- string operations; each answers none for an empty string ---
std::optional<QString> encryptedString(const QString &text);
std::optional<QString> plainString(const QString &hex);
std::optional<QString> decryptUsing3DES(const QString &hex);
std::optional<QString> AESEncryptedString(const QString &text);
std::optional<QString> AESDecryptedString(const QString &hex);
std::optional<QString> decryptUsingAES(const QString &hex);

} // namespace kova::profile
