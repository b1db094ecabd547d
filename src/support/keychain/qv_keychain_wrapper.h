// The two shared secrets (saved password, saved smart-card PIN) as generic-password items of
// the Secret Service, identified by class, service and access group only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QVKeychainConstants {
public:
  QVKeychainConstants() = delete;
  static std::string serviceNameKey();         // "ZarvoKova"
  static std::string pinServiceNameKey();      // "ZarvoKovaPIN"
  static std::string accessGroupKey();         // the shared access group
  static std::string sharedKeychainGroupKey(); // the same group
};

struct KeychainError {
  enum Kind { unhandledError, noPassword, unexpectedPasswordData, unexpectedItemData };
  Kind kind = unhandledError;
  int32_t status = 0;  // for unhandledError
  std::string description() const;
};

class QVKeychainWrapper {
public:
  QVKeychainWrapper(std::string service, std::string account, std::optional<std::string> accessGroup);

  const std::string &service() const { return service_; }
  const std::string &account() const { return account_; }
  const std::optional<std::string> &accessGroup() const { return accessGroup_; }

  // Stores the text (replacing an earlier value). false with the error on failure.
  bool savePasswordInKeychain(const std::string &text, KeychainError *error = nullptr) const;
  std::optional<std::string> readPassword(KeychainError *error = nullptr) const;
  // 1 deleted, 0 found but not removed; nullopt with noPassword when there is no item.
  std::optional<int> deletePassword(KeychainError *error = nullptr) const;
  // Adds a certificate item (DER) under the label; true when the store accepted it.
  static bool addCertificateToKeyChain(const std::vector<uint8_t> &certificateDer, const std::string &label);

  // The secret bound to one certificate: the item also carries the certificate's SHA-256
  // ("certSha256"), and the earlier item of this service and group is replaced, so there is
  // still one item. A read with another certificate finds nothing (noPassword), and so does a
  // read of an item stored without a binding.
  bool savePasswordForCertificate(const std::string &text, const std::vector<uint8_t> &certificateDer,
                                  KeychainError *error = nullptr) const;
  std::optional<std::string> readPasswordForCertificate(const std::vector<uint8_t> &certificateDer,
                                                        KeychainError *error = nullptr) const;

  // Stores raw bytes as the item's data (for tools and tests that need non-text data).
  bool saveDataInKeychain(const std::vector<uint8_t> &bytes, KeychainError *error = nullptr) const;

private:
  std::optional<std::string> readMatching(const std::map<std::string, std::string> &query, KeychainError *error) const;

  std::string service_;
  std::string account_;  // kept, never part of a query: one item per service and group
  std::optional<std::string> accessGroup_;
};

class keyChainWrapperHandler {
public:
  void savePassWordToKeychain(const std::string &) {}
};
