// kova_lab_protect_psk TEXT: prints TEXT in the protected form the provider configuration
// carries as "ak_psk_encrypted" (hex of a random IV and the AES-256-CBC ciphertext of the
// zero-padded text under this installation's key material), for lab configurations.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "support/secrets/key_material.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kova_lab_protect_psk TEXT\n");
    return 2;
  }
  auto km = kova::secrets::loadKeyMaterial();
  if (!km || km->pskAesKey.size() != 32) {
    std::fprintf(stderr, "no key material\n");
    return 1;
  }
  size_t n = std::strlen(argv[1]);
  std::vector<uint8_t> plain((n / 16 + 1) * 16, 0);
  std::memcpy(plain.data(), argv[1], n);
  uint8_t iv[16];
  RAND_bytes(iv, sizeof iv);
  std::vector<uint8_t> out(plain.size());
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int l1 = 0, l2 = 0;
  bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, km->pskAesKey.data(), iv) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
            EVP_EncryptUpdate(c, out.data(), &l1, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c, out.data() + l1, &l2) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok)
    return 1;
  for (uint8_t b : iv)
    std::printf("%02x", b);
  for (int i = 0; i < l1 + l2; ++i)
    std::printf("%02x", out[static_cast<size_t>(i)]);
  std::printf("\n");
  return 0;
}
