// The Secret Service items of the product: one schema, items told apart by class
// ("genp" generic password, "cert" certificate, "idnt" identity key), service and access group.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kova::keychain {

// Keychain-style statuses, so callers see the codes they know.
enum : int32_t {
  kSecSuccess = 0,
  kSecItemNotFound = -25300,
  kSecDuplicateItem = -25299,
  kSecNotAvailable = -25291,
  kSecParam = -50,
};

using Attributes = std::map<std::string, std::string>;

struct SecretItem {
  Attributes attributes;
  std::vector<uint8_t> secret;
};

// Stores (or replaces the item with the same attributes) with the given label.
int32_t secretStore(const Attributes &attrs, const std::string &label, const std::vector<uint8_t> &secret);
// The first item whose attributes include all of attrs.
int32_t secretLookup(const Attributes &attrs, std::vector<uint8_t> &secret);
// Every matching item with its secret, in the service's order.
int32_t secretSearch(const Attributes &attrs, std::vector<SecretItem> &items);
// Removes every matching item; kSecItemNotFound when there was none.
int32_t secretClear(const Attributes &attrs);
// Text of the last Secret Service failure on this thread (for logs; never holds a secret).
std::string secretLastError();

} // namespace kova::keychain
