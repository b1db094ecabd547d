/*
 * Stores certificates and private keys as items of the secret store and rebuilds them from there.
 * An item's "class" attribute separates identities ("idnt") from plain certificates ("cert"), and
 * "certSha256", the digest of the exact DER bytes, links a certificate to its key. importPKCS12()
 * splits a file into one addIdentity() call and further addCertificate() calls. The copy functions
 * read the items back and drop certificates that do not decode.
 */
#include "support/keychain/keychain_identities.h"

#include "support/keychain/secret_items.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

namespace kova::keychain {
namespace {

std::string base64(const std::vector<uint8_t> &in) {
  // Four characters per started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes: 4 bytes need 8 + 1. The resize below drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::vector<uint8_t> unbase64(const std::string &in) {
  if (in.empty() || in.size() % 4 != 0)
    return {};
  std::vector<uint8_t> out(in.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()));
  if (n < 0)
    return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes. Eight characters ending in "==" report 6
  // bytes, of which 4 are real.
  size_t pad = (in.size() >= 1 && in.back() == '=') + (in.size() >= 2 && in[in.size() - 2] == '=');
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::vector<uint8_t> der(X509 *x) {
  // The first call only measures. The second writes and moves the pointer it is given forward,
  // hence the separate `p`.
  int n = i2d_X509(x, nullptr);
  if (n <= 0)
    return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char *p = out.data();
  i2d_X509(x, &p);
  return out;
}

std::string subjectCN(X509 *x) {
  char buf[256] = {0};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf) > 0)
    return buf;
  // Stands in when the subject has no usable common name, so the item still gets a label.
  return "certificate";
}

bool decodes(const std::vector<uint8_t> &d) {
  const unsigned char *p = d.data();
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
  // d2i_X509 leaves `p` behind the last byte it used. Requiring the end of the buffer rejects a
  // certificate followed by extra bytes.
  bool ok = x && p == d.data() + d.size();
  X509_free(x);
  return ok;
}

} // namespace

std::string sha256Hex(const std::vector<uint8_t> &bytes) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char *hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

int32_t addCertificate(const std::vector<uint8_t> &certificateDer, const std::string &label) {
  if (certificateDer.empty() || !decodes(certificateDer))
    return kSecParam;
  // The DER is kept twice, as the secret and as a base64 attribute; copyAllCertificates() reads
  // the secret.
  Attributes a{{"class", "cert"},
               {"certSha256", sha256Hex(certificateDer)},
               {"label", label},
               {"certificate", base64(certificateDer)}};
  return secretStore(a, label, certificateDer);
}

// The caller keeps ownership of `key`. It is serialized as PKCS #8, and both temporary copies of
// those bytes are wiped, the OpenSSL buffer when it is freed and `secret` once it is stored.
int32_t addIdentity(const std::vector<uint8_t> &certificateDer, EVP_PKEY *key, const std::string &label) {
  if (!key || certificateDer.empty() || !decodes(certificateDer))
    return kSecParam;
  unsigned char *p8 = nullptr;
  PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(key);
  int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &p8) : -1;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0)
    return kSecParam;
  std::vector<uint8_t> secret(p8, p8 + n);
  OPENSSL_clear_free(p8, static_cast<size_t>(n));
  Attributes a{{"class", "idnt"},
               {"certSha256", sha256Hex(certificateDer)},
               {"label", label},
               {"certificate", base64(certificateDer)}};
  int32_t s = secretStore(a, label, secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return s;
}

int32_t importPKCS12(const std::vector<uint8_t> &p12bytes, const std::string &password) {
  const unsigned char *p = p12bytes.data();
  PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(p12bytes.size()));
  if (!p12)
    return -25293;
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  STACK_OF(X509) *ca = nullptr;
  int ok = PKCS12_parse(p12, password.c_str(), &key, &cert, &ca);
  PKCS12_free(p12);
  // A file that opens but lacks a key or its certificate is refused too. The parser may have
  // filled some of the outputs, so all three are freed; the free functions accept null.
  if (!ok || !key || !cert) {
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    return -25293;
  }
  int32_t s = addIdentity(der(cert), key, subjectCN(cert));
  // Starts only if the identity was stored, and stops at the first failing certificate. Items
  // stored before that remain.
  for (int i = 0; s == 0 && ca && i < sk_X509_num(ca); ++i) {
    X509 *c = sk_X509_value(ca, i);
    s = addCertificate(der(c), subjectCN(c));
  }
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(ca, X509_free);
  return s;
}

std::vector<KeychainIdentity> copyAllIdentities() {
  std::vector<SecretItem> items;
  std::vector<KeychainIdentity> out;
  if (secretSearch({{"class", "idnt"}}, items) != kSecSuccess)
    return out;
  for (auto &it : items) {
    // The search delivers the private keys as well, but only attributes are needed here, so the
    // keys are wiped at once.
    OPENSSL_cleanse(it.secret.data(), it.secret.size());
    KeychainIdentity id;
    // A missing attribute reads as an empty string, decodes to nothing and is filtered out below.
    id.certificate = unbase64(it.attributes["certificate"]);
    id.label = it.attributes["label"];
    if (!id.certificate.empty() && decodes(id.certificate))
      out.push_back(std::move(id));
  }
  return out;
}

std::vector<std::vector<uint8_t>> copyAllCertificates() {
  std::vector<std::vector<uint8_t>> out;
  std::vector<SecretItem> items;
  if (secretSearch({{"class", "cert"}}, items) == kSecSuccess)
    for (auto &it : items)
      if (decodes(it.secret))
        out.push_back(it.secret);
  // Nothing is deduplicated: a certificate stored both on its own and with an identity appears
  // twice.
  for (auto &id : copyAllIdentities())
    out.push_back(std::move(id.certificate));
  return out;
}

EVP_PKEY *copyPrivateKeyForCertificate(const std::vector<uint8_t> &certificateDer) {
  std::vector<uint8_t> secret;
  if (secretLookup({{"class", "idnt"}, {"certSha256", sha256Hex(certificateDer)}}, secret) != kSecSuccess)
    return nullptr;
  const unsigned char *p = secret.data();
  PKCS8_PRIV_KEY_INFO *info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(secret.size()));
  EVP_PKEY *key = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  // The key object holds its own copy by now, so the serialized bytes can be wiped. This line is
  // also reached when decoding failed and `key` is null.
  OPENSSL_cleanse(secret.data(), secret.size());
  return key;
}

void removeAllCertificateItems() {
  secretClear({{"class", "idnt"}});
  secretClear({{"class", "cert"}});
}

} // namespace kova::keychain
