// What the files of the certificate layer share: a parsed certificate and the release of a
// key (their status codes are the IKE core's list). Only for src/ike/cert.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "ike/cert/ike_cert.h"
#include "ike/core/ike_crypto.h"

namespace ike_cert {

// A certificate parsed in place (the DER stays the caller's); its tree goes with it.
struct Parsed {
  MemFile mf{};
  CStream cs{};
  ASN1_NODE *root = nullptr;
  ASN1_NODE *cert = nullptr;
  const uint8_t *der = nullptr;
  uint32_t len = 0;
  int32_t parse(const uint8_t *d, uint32_t n) {
    der = d;
    len = n;
    MF_attach(&mf, static_cast<sbyte4>(n), d);
    CS_AttachMemFile(&cs, &mf);
    int32_t s = ASN1_Parse(cs, &root);
    if (s < 0)
      return s;
    return ASN1_GetNthChild(root, 1, &cert);
  }
  Parsed() = default;
  Parsed(const Parsed &) = delete;
  Parsed &operator=(const Parsed &) = delete;
  ~Parsed() {
    if (root)
      TREE_DeleteTreeItem(root);
  }
};

inline void freeKey(AsymmetricKey *&k) {
  if (k) {
    CRYPTO_uninitAsymmetricKey(k, nullptr);
    std::free(k);
    k = nullptr;
  }
}

}  // namespace ike_cert
