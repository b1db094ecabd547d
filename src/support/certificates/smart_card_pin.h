// The saved smart-card PIN and the check that decides whether the PIN page is due.
//
// The PIN lives only in the Secret Service item "ZarvoKovaPIN" of the shared group, protected
// with aesEncryptedString, and bound to the certificate in the authentication slot (9A) of the
// card it was verified on. A card whose certificate differs (another card of the same issuer
// included) never gets that PIN: the check asks for its own.
// Every call talks to the card and the Secret Service and blocks (each card wait time-limited);
// any thread, never the provider's signing path.
#pragma once

#include "support/certificates/certificate_utils.h"

#include <optional>
#include <string>

namespace kova::certificates {

enum class SavedPinCheck {
  notNeeded,   // not a certificate of a PIV card in the reader: no PIN step
  savedPin,    // the PIN saved for this card is there: go on
  askForPin,   // show the PIN page
  cardBlocked, // the card refuses every PIN: no page, the certificate cannot be used
};

const char *savedPinCheckName(SavedPinCheck check);

class SmartCardPin {
public:
  // The PIN step for a certificate about to be used.
  static SavedPinCheck check(const CertBytes &certificate);
  // The certificate in the card's authentication slot; empty when it cannot be read.
  static CertBytes cardCertificate();
  // Protects and stores the PIN for the card with that certificate, replacing any saved PIN.
  static bool save(const std::string &pin, const CertBytes &cardCertificate, std::string *error);
  // The PIN saved for that card, in clear; none when there is none for it or it does not decrypt.
  static std::optional<std::string> read(const CertBytes &cardCertificate, std::string *error);
  // True when the card in the reader answers that its PIN is blocked.
  static bool isCardBlocked();
};

} // namespace kova::certificates
