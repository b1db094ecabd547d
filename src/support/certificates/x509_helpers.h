// Small OpenSSL helpers shared by the certificate code.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kova::certs {

struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using Bytes = std::vector<uint8_t>;

// A certificate from exactly these DER bytes (nothing may follow), or null.
X509Ptr parseDer(const Bytes &der);
X509Ptr parseDer(const uint8_t *der, size_t len);
Bytes toDer(X509 *x);
// Certificates parsed from DER and owned here, as the helpers verifyWithStore takes; bytes
// that are not a certificate are left out.
class ParsedCertificates {
public:
  ParsedCertificates() = default;
  explicit ParsedCertificates(const std::vector<Bytes> &ders);
  void add(const uint8_t *der, size_t len);
  const std::vector<X509 *> &raw() const { return raw_; }

private:
  std::vector<X509Ptr> owned_;
  std::vector<X509 *> raw_;
};

// Value of the last attribute of nid in the name, as UTF-8; nullopt when absent.
std::optional<std::string> nameEntry(const X509_NAME *name, int nid, bool last = true);
std::vector<std::string> nameEntries(const X509_NAME *name, int nid);
std::string serialHex(X509 *x);
// Seconds since the Unix epoch of an ASN.1 time.
std::optional<int64_t> unixTime(const ASN1_TIME *t);

// The folder of extra trust anchors: $KOVA_TRUST_DIR, else <system configuration folder>/trust
// ($KOVA_SYSCONFDIR, else /etc/Tarvena). Neither variable, nor SSL_CERT_FILE, counts in secure mode.
std::string trustFolder();
// A store with the system's anchors and the trust folder's certificates (caller frees).
X509_STORE *newTrustStore();

// Validates leaf with the helpers as untrusted intermediates against the trust store: CA flags,
// path length, validity, key usage, and no MD5 anywhere in the chain. On success and when
// chainOut is given, it receives the verified chain (leaf first). Returns 0 or the OpenSSL
// verify error (negative) / -1.
int verifyWithStore(X509 *leaf, const std::vector<X509 *> &helpers, std::vector<X509Ptr> *chainOut = nullptr,
                    std::string *why = nullptr);

} // namespace kova::certs
