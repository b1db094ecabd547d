/*
 * Keeps one password per service, and optional access group, in the secret store. Each operation
 * starts from basicQuery(), so saving, reading and deleting address the same attributes. A
 * password can also be bound to a certificate by adding the digest of its DER bytes; it is then
 * read back with that same certificate. Status codes are translated into KeychainError, which is
 * filled in only on failure and only if the caller passed one.
 */
#include "support/keychain/qv_keychain_wrapper.h"

#include "support/keychain/keychain_identities.h"
#include "support/keychain/secret_items.h"
#include "support/tools/command_runner.h"

using namespace kova::keychain;

namespace {

// Without a group the attribute is left out rather than set to an empty value. Any change to these
// attributes means that items saved earlier no longer fit the query.
Attributes basicQuery(const std::string &service, const std::optional<std::string> &group) {
  Attributes a{{"class", "genp"}, {"service", service}};
  if (group)
    a["accessGroup"] = *group;
  return a;
}

void setError(KeychainError *e, KeychainError::Kind kind, int32_t status = 0) {
  if (e) {
    e->kind = kind;
    e->status = status;
  }
}

// Whether a lookup found the item; when it did not, the error says why.
bool found(int32_t status, KeychainError *e) {
  // Tested before the general failure, so that an absent password can be told apart from a store
  // that did not answer properly.
  if (status == kSecItemNotFound) {
    setError(e, KeychainError::noPassword);
    return false;
  }
  if (status != kSecSuccess) {
    setError(e, KeychainError::unhandledError, status);
    return false;
  }
  return true;
}

} // namespace

std::string QVKeychainConstants::serviceNameKey() { return "ZarvoKova"; }
std::string QVKeychainConstants::pinServiceNameKey() { return "ZarvoKovaPIN"; }
std::string QVKeychainConstants::accessGroupKey() { return "Z7KQ3M2V8P.com.zarvo.kova"; }
std::string QVKeychainConstants::sharedKeychainGroupKey() { return accessGroupKey(); }

std::string KeychainError::description() const {
  switch (kind) {
  case noPassword:
    return "The keychain item was not found.";
  case unexpectedPasswordData:
    return "The keychain item holds unexpected password data.";
  case unexpectedItemData:
    return "The keychain item holds unexpected data.";
  case unhandledError:
  default: {
    std::string t = "Keychain error " + std::to_string(status);
    // The detail is fetched when the text is built, not when the error was set, so ask for the
    // description soon after the failure. With status -50 and no detail the text is "Keychain
    // error -50".
    std::string why = secretLastError();
    if (!why.empty())
      t += ": " + why;
    return t;
  }
  }
}

QVKeychainWrapper::QVKeychainWrapper(std::string service, std::string account, std::optional<std::string> group)
    : service_(std::move(service)), account_(std::move(account)), accessGroup_(std::move(group)) {}

bool QVKeychainWrapper::saveDataInKeychain(const std::vector<uint8_t> &bytes, KeychainError *error) const {
  // The store replaces an item with the same attributes, which is the add-or-update the
  // callers expect.
  int32_t s = secretStore(basicQuery(service_, accessGroup_), service_, bytes);
  if (s != kSecSuccess) {
    setError(error, KeychainError::unhandledError, s);
    return false;
  }
  return true;
}

// The bytes are stored without a check. readMatching() does check them, so text with a NUL or
// invalid UTF-8 can be saved but is reported as unexpectedPasswordData when read.
bool QVKeychainWrapper::savePasswordInKeychain(const std::string &text, KeychainError *error) const {
  return saveDataInKeychain(std::vector<uint8_t>(text.begin(), text.end()), error);
}

bool QVKeychainWrapper::savePasswordForCertificate(const std::string &text, const std::vector<uint8_t> &certificateDer,
                                                   KeychainError *error) const {
  if (certificateDer.empty()) {
    setError(error, KeychainError::unexpectedItemData);
    return false;
  }
  // A bound item has other attributes than an unbound one, or one bound to another certificate, so
  // storing alone would not replace those. The query without a digest is used to clear them first.
  const int32_t cleared = secretClear(basicQuery(service_, accessGroup_));
  // Nothing to clear is the normal case for a first save and not an error.
  if (cleared != kSecSuccess && cleared != kSecItemNotFound) {
    setError(error, KeychainError::unhandledError, cleared);
    return false;
  }
  Attributes bound = basicQuery(service_, accessGroup_);
  bound["certSha256"] = sha256Hex(certificateDer);
  const int32_t s = secretStore(bound, service_, std::vector<uint8_t>(text.begin(), text.end()));
  if (s != kSecSuccess) {
    setError(error, KeychainError::unhandledError, s);
    return false;
  }
  return true;
}

std::optional<std::string> QVKeychainWrapper::readPasswordForCertificate(const std::vector<uint8_t> &certificateDer,
                                                                         KeychainError *error) const {
  // Without a certificate there is no binding to look up, so this counts as no password. Saving
  // with an empty certificate reports unexpectedItemData instead.
  if (certificateDer.empty()) {
    setError(error, KeychainError::noPassword);
    return std::nullopt;
  }
  Attributes bound = basicQuery(service_, accessGroup_);
  // Must be computed from the same DER bytes as on saving; a renewed certificate has another
  // digest and does not find the old password.
  bound["certSha256"] = sha256Hex(certificateDer);
  return readMatching(bound, error);
}

std::optional<std::string> QVKeychainWrapper::readPassword(KeychainError *error) const {
  return readMatching(basicQuery(service_, accessGroup_), error);
}

std::optional<std::string> QVKeychainWrapper::readMatching(const std::map<std::string, std::string> &query,
                                                           KeychainError *error) const {
  std::vector<uint8_t> bytes;
  if (!found(secretLookup(query, bytes), error))
    return std::nullopt;
  std::string text(bytes.begin(), bytes.end());
  // NUL is valid UTF-8, so it needs a test of its own.
  if (!kova::tools::isValidUtf8(text) || text.find('\0') != std::string::npos) {
    setError(error, KeychainError::unexpectedPasswordData);
    return std::nullopt;
  }
  return text;
}

// Looks the item up first, because the lookup's status separates "not there" from other failures.
// None means the lookup failed and `error` says why; 1 means removed; 0 means the removal itself
// failed, in which case `error` is not set.
std::optional<int> QVKeychainWrapper::deletePassword(KeychainError *error) const {
  std::vector<uint8_t> bytes;
  int32_t s = secretLookup(basicQuery(service_, accessGroup_), bytes);
  // Only the status of the lookup matters, so the password it returned is overwritten.
  std::fill(bytes.begin(), bytes.end(), 0);
  if (!found(s, error))
    return std::nullopt;
  return secretClear(basicQuery(service_, accessGroup_)) == kSecSuccess ? 1 : 0;
}

bool QVKeychainWrapper::addCertificateToKeyChain(const std::vector<uint8_t> &certificateDer, const std::string &label) {
  // An undecodable certificate and a store failure both come back as false; call addCertificate()
  // directly where the status is needed.
  return kova::keychain::addCertificate(certificateDer, label) == kSecSuccess;
}
