/*
 * Decides whether a certificate needs a PIN step before use, and saves or fetches the PIN kept for
 * a card. The check first drops certificates that do not come from a PIV card, then looks for a
 * saved PIN. The lookup is keyed by the certificate read from the card itself, not by the one
 * passed in. Saving encrypts and then writes to the keychain item; reading undoes this in reverse,
 * so both must use the same item and the same crypter.
 */
#include "support/certificates/smart_card_pin.h"

#include "support/keychain/qv_keychain_wrapper.h"
#include "support/log/logger.h"
#include "support/piv/kova_smart_card_manager.h"
#include "support/secrets/aes256_crypter.h"

#include <openssl/crypto.h>

namespace kova::certificates {

namespace {

constexpr int kCardWaitMs = 10000;
constexpr uint8_t kAuthenticationSlot = 0x9A;

QVKeychainWrapper pinItem() {
  return QVKeychainWrapper(QVKeychainConstants::pinServiceNameKey(), "", QVKeychainConstants::sharedKeychainGroupKey());
}

// The blocked state is asked for only after no PIN could be read, so a readable saved PIN settles
// the result without a second card query.
SavedPinCheck checkCard() {
  const CertBytes card = SmartCardPin::cardCertificate();
  std::string why;
  if (!card.empty()) {
    if (auto pin = SmartCardPin::read(card, &why)) {
      // The PIN was decrypted only to prove it can be; the caller gets just the verdict, so the
      // clear text is wiped here.
      OPENSSL_cleanse(pin->data(), pin->size());
      return SavedPinCheck::savedPin;
    }
  } else {
    why = "the card's certificate cannot be read";
  }
  QVLOG(kLogError, kLogModuleProduct, "Failed to extract PIN in the Keychain Error - %s", why.c_str());
  if (SmartCardPin::isCardBlocked()) {
    QVLOG(kLogError, kLogModuleProduct, "The smart card's PIN is blocked");
    return SavedPinCheck::cardBlocked;
  }
  return SavedPinCheck::askForPin;
}

} // namespace

const char *savedPinCheckName(SavedPinCheck check) {
  switch (check) {
  case SavedPinCheck::notNeeded: return "notNeeded";
  case SavedPinCheck::savedPin: return "savedPin";
  case SavedPinCheck::askForPin: return "askForPin";
  case SavedPinCheck::cardBlocked: return "cardBlocked";
  }
  return "?";
}

SavedPinCheck SmartCardPin::check(const CertBytes &certificate) {
  if (certificate.empty() || !CertificateUtils::checkIfSmartCardCert(&certificate) || !CertificateUtils::isPIVCard())
    return SavedPinCheck::notNeeded;
  return checkCard();
}

CertBytes SmartCardPin::cardCertificate() {
  auto r = KovaSmartCardManager().readCertificateSync(kAuthenticationSlot, kCardWaitMs);
  // A timeout, a failed read and a reply without data all become an empty result.
  return r.success && r.data ? *r.data : CertBytes();
}

bool SmartCardPin::save(const std::string &pin, const CertBytes &cardCertificate, std::string *error) {
  auto protectedPin = kova::secrets::aesEncryptedString(pin);
  if (!protectedPin) {
    if (error)
      *error = "the PIN cannot be protected";
    return false;
  }
  KeychainError e;
  const bool ok = pinItem().savePasswordForCertificate(*protectedPin, cardCertificate, &e);
  OPENSSL_cleanse(protectedPin->data(), protectedPin->size());
  if (!ok && error)
    *error = e.description();
  return ok;
}

std::optional<std::string> SmartCardPin::read(const CertBytes &cardCertificate, std::string *error) {
  KeychainError e;
  auto stored = pinItem().readPasswordForCertificate(cardCertificate, &e);
  if (!stored) {
    if (error)
      *error = e.description();
    return std::nullopt;
  }
  auto pin = kova::secrets::aesDecryptedString(*stored);
  // Wiped before the decryption result is looked at, so the failure path clears it too.
  OPENSSL_cleanse(stored->data(), stored->size());
  if (!pin && error)
    *error = "the saved PIN cannot be decrypted";
  return pin;
}

bool SmartCardPin::isCardBlocked() {
  auto r = KovaSmartCardManager().pinTriesLeftSync(kCardWaitMs);
  // A query that fails counts as not blocked, which makes checkCard fall back to askForPin.
  return r.success && r.status == 0;
}

} // namespace kova::certificates
