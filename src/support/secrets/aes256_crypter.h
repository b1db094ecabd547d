// Protection of short secrets handed between the application and the provider (the XAuth
// password, the saved PIN): AES-256-CBC with PKCS #7 padding under a key derived by
// PBKDF2-HMAC-SHA1 (10,000 rounds) from the machine's identifier, carried as lower-case hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/secrets/key_material.h"

namespace kova::secrets {

class AES256Crypter {
public:
  struct Error {
    enum Kind { keyGeneration, cryptoFailed, badKeyLength, badInputVectorLength } kind;
    int status = 0;
  };

  // Throws Error: badKeyLength (key not 32 bytes) first, then badInputVectorLength.
  AES256Crypter(const std::vector<uint8_t> &key, const std::vector<uint8_t> &iv);
  ~AES256Crypter();
  AES256Crypter(const AES256Crypter &) = delete;
  AES256Crypter &operator=(const AES256Crypter &) = delete;

  std::vector<uint8_t> encrypt(const std::vector<uint8_t> &plain) const;  // throws cryptoFailed
  std::vector<uint8_t> decrypt(const std::vector<uint8_t> &cipher) const; // throws cryptoFailed

  // PBKDF2-HMAC-SHA1, 10,000 rounds, 32 bytes; throws keyGeneration.
  static std::vector<uint8_t> createKey(const std::vector<uint8_t> &password, const std::vector<uint8_t> &salt);
  // The crypter of this machine; none when the key material or the key cannot be had.
  static std::optional<AES256Crypter> createKeyAndCryptor();
  // The fixed inputs, from the key-material setting (empty when it cannot be read).
  static std::vector<uint8_t> encryptionIv();
  static std::vector<uint8_t> encryptionSalt();

  AES256Crypter(AES256Crypter &&o) noexcept;

private:
  std::vector<uint8_t> crypt(const std::vector<uint8_t> &input, bool encrypt) const;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> iv_;
};

// Text operations: none on any failure.
std::optional<std::string> aesEncryptedString(const std::string &text);
std::optional<std::string> aesDecryptedString(const std::string &protectedText);
std::string hexString(const std::vector<uint8_t> &bytes);
// Pairs of characters read as hex (a pair without a leading digit gives 0); an odd count
// gives none.
std::optional<std::vector<uint8_t>> dataFromHexString(const std::string &text);
// The machine's identifier (/etc/machine-id, or $KOVA_MACHINE_ID_FILE), "" when unreadable.
std::string macSerialNumber();

// Forwarders for message senders; none stands for a missing result.
struct CryptoWrapper {
  static std::optional<std::string> AES256encrypted(const std::string &text) { return aesEncryptedString(text); }
  static std::optional<std::string> AES25decrypted(const std::string &text) { return aesDecryptedString(text); }
};

} // namespace kova::secrets
