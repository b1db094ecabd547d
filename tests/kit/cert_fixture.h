// Builds small test PKIs with OpenSSL: keys and certificates with chosen constraints.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>
#include <vector>

namespace kittest {

// Makes throwaway keys and X.509 certificates in memory, for tests that need chains with chosen
// constraints. A caller creates the keys, describes a certificate in a CertSpec and has issue fill
// a TestCert. Chains are built from the root down, because issue takes the issuer's name and key
// identifier from its finished certificate. Keys and certificates free their OpenSSL object on
// destruction and cannot be copied, so each has one owner.
struct TestKey {
  EVP_PKEY *pk = nullptr;
  explicit TestKey(bool ec = false) {
    pk = ec ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256") : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)2048);
  }
  ~TestKey() { EVP_PKEY_free(pk); }
  TestKey(const TestKey &) = delete;
  std::vector<unsigned char> pkcs8() const {
    PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(pk);
    unsigned char *d = nullptr;
    // With d null the encoder allocates the buffer itself, hence OPENSSL_free after the copy.
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &d);
    std::vector<unsigned char> v(d, d + n);
    OPENSSL_free(d);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return v;
  }
};

struct CertSpec {
  std::string cn;
  bool ca = false;
  // A negative value leaves the limit out; 0 is a real limit that allows no further CA below.
  int pathlen = -1;
  // Both offsets are seconds from now. A negative notAfterOffset gives an expired certificate.
  long notBeforeOffset = -3600;
  long notAfterOffset = 86400;
  bool keyCertSign = true;   // only for CAs
  int serial = 1;
};

struct TestCert {
  X509 *x = nullptr;
  ~TestCert() { X509_free(x); }
  TestCert() = default;
  TestCert(const TestCert &) = delete;
  std::vector<unsigned char> der() const {
    unsigned char *d = nullptr;
    int n = i2d_X509(x, &d);
    std::vector<unsigned char> v(d, d + n);
    OPENSSL_free(d);
    return v;
  }
};

inline void addExt(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the subject's public key for "hash" and the issuer's key identifier for
  // "keyid".
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (e) {
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
  }
}

// Issues a certificate for key `subjectKey`; issuer NULL makes it self-signed.
inline void issue(TestCert &out, const CertSpec &params, const TestKey &subjectKey, const TestCert *issuer,
                  const TestKey &issuerKey) {
  X509 *x = X509_new();
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), params.serial);
  X509_NAME *name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, (const unsigned char *)"ZZ", -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char *)"Kova Test", -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)params.cn.c_str(), -1, -1, 0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x) : name);
  X509_NAME_free(name);
  X509_gmtime_adj(X509_getm_notBefore(x), params.notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(x), params.notAfterOffset);
  X509_set_pubkey(x, subjectKey.pk);
  X509 *iss = issuer ? issuer->x : x;
  // The subject identifier goes in first: in a self-signed certificate the authority identifier is
  // read from it.
  addExt(x, iss, NID_subject_key_identifier, "hash");
  addExt(x, iss, NID_authority_key_identifier, "keyid:always");
  if (params.ca) {
    std::string bc = "critical,CA:TRUE";
    if (params.pathlen >= 0) bc += ",pathlen:" + std::to_string(params.pathlen);
    addExt(x, iss, NID_basic_constraints, bc.c_str());
    addExt(x, iss, NID_key_usage, params.keyCertSign ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  } else {
    addExt(x, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, iss, NID_key_usage, "critical,digitalSignature");
  }
  // Signing comes last because the signature covers every field set above.
  X509_sign(x, issuerKey.pk, EVP_sha256());
  out.x = x;
}

} // namespace kittest
