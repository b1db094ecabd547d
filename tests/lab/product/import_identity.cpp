// kova_lab_import_identity: puts a client identity where the provider looks for it, the
// Secret Service of the session bus (as the application's import does).
//   kova_lab_import_identity CERT.pem KEY.pem [LABEL]
//   kova_lab_import_identity --pin PIN          (saves the card PIN, protected, as the app does)
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/keychain/keychain_identities.h"
#include "support/keychain/qv_keychain_wrapper.h"
#include "support/secrets/aes256_crypter.h"

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--pin") == 0) {
    auto prot = kova::secrets::aesEncryptedString(argv[2]);
    bool ok = prot && QVKeychainWrapper(QVKeychainConstants::pinServiceNameKey(), "",
                                        QVKeychainConstants::sharedKeychainGroupKey())
                          .savePasswordInKeychain(*prot);
    std::printf(ok ? "pin saved\n" : "pin not saved\n");
    return ok ? 0 : 1;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: kova_lab_import_identity CERT.pem KEY.pem [LABEL] | --pin PIN\n");
    return 2;
  }
  FILE *f = std::fopen(argv[1], "r");
  X509 *x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f)
    std::fclose(f);
  f = std::fopen(argv[2], "r");
  EVP_PKEY *k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f)
    std::fclose(f);
  if (!x || !k) {
    std::fprintf(stderr, "cannot read the certificate or the key\n");
    X509_free(x);
    EVP_PKEY_free(k);
    return 1;
  }
  unsigned char *der = nullptr;
  int n = i2d_X509(x, &der);
  std::vector<uint8_t> cert(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  int32_t s = kova::keychain::addIdentity(cert, k, argc > 3 ? argv[3] : "lab identity");
  X509_free(x);
  EVP_PKEY_free(k);
  std::printf("identity import: %d\n", s);
  return s == 0 ? 0 : 1;
}
