#pragma once

#include <openssl/evp.h>

#include "kit/crypto/rsa.h"

struct RSAKey {
  EVP_PKEY *pkey;
  bool priv;
};

namespace kova::kit::detail {
// Takes ownership of pkey (an RSA key) into a new RSAKey.
MSTATUS rsaFromPkey(EVP_PKEY *pkey, bool priv, RSAKey **ppKey);
}
