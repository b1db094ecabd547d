/*
 * Turns private keys and PKCS #12 containers into kit key blobs and DER certificates. Each key is
 * parsed into an EVP_PKEY and re-encoded by blobFromPkey, so callers get one format whatever came
 * in. The PKCS #8 functions hand the blob to the caller, while the PKCS #12 function lends each
 * item to a handler, the key first and then the certificates, and stops at the first negative
 * status.
 */
#include "kit/cert/pkcs.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "kit/crypto/fips_status.h"
#include "kit/platform/memory.h"

namespace {

// The kit's key blob is an unencrypted PKCS #8 PrivateKeyInfo.
MSTATUS blobFromPkey(EVP_PKEY *pk, ubyte **ppBlob, ubyte4 *pLen) {
  PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(pk);
  if (!p8) return ERR_PKCS8_UNSUPPORTED_KEY;
  ubyte *der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (len <= 0) return ERR_PKCS8;
  void *mem = nullptr;
  MSTATUS s = VSK_alloc((ubyte4)len, &mem);
  if (s >= 0) {
    std::memcpy(mem, der, (size_t)len);
    *ppBlob = static_cast<ubyte *>(mem);
    *pLen = (ubyte4)len;
  }
  // This buffer holds the unencrypted key, so it is erased as well as freed.
  OPENSSL_clear_free(der, (size_t)len);
  return s;
}

} // namespace

extern "C" {

MSTATUS PKCS8_decodePrivateKeyDER(const ubyte *der, ubyte4 derLen, ubyte **ppKeyBlob, ubyte4 *pKeyBlobLen) {
  if (!der || !ppKeyBlob || !pKeyBlobLen) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  const ubyte *p = der;
  EVP_PKEY *pk = nullptr;
  PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, (long)derLen);
  if (p8) {
    pk = EVP_PKCS82PKEY(p8);
    PKCS8_PRIV_KEY_INFO_free(p8);
  } else {
    // Traditional RSA / EC private key encodings.
    p = der;
    // Works out the key type from the structure. p was set back so that this attempt starts at the
    // first byte again.
    pk = d2i_AutoPrivateKey(nullptr, &p, (long)derLen);
  }
  if (!pk) return ERR_PKCS8;
  MSTATUS s = blobFromPkey(pk, ppKeyBlob, pKeyBlobLen);
  EVP_PKEY_free(pk);
  return s;
}

MSTATUS PKCS8_decodeEncryptedPrivateKeyDER(const ubyte *der, ubyte4 derLen, const ubyte *pwd, ubyte4 pwdLen,
                                           ubyte **ppKeyBlob, ubyte4 *pKeyBlobLen) {
  if (!der || !ppKeyBlob || !pKeyBlobLen || (!pwd && pwdLen)) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  const ubyte *p = der;
  X509_SIG *sig = d2i_X509_SIG(nullptr, &p, (long)derLen);
  if (!sig) return ERR_PKCS8;
  // std::string must not be built from a null pointer, hence the substitute when pwd is null with
  // length 0.
  std::string pass(reinterpret_cast<const char *>(pwd ? pwd : (const ubyte *)""), pwdLen);
  PKCS8_PRIV_KEY_INFO *p8 = PKCS8_decrypt(sig, pass.c_str(), (int)pass.size());
  VSK_memwipe(pass.data(), pass.size());
  X509_SIG_free(sig);
  // A null result does not say why decryption failed, so each such failure is reported as a bad
  // password.
  if (!p8) return ERR_PKCS12_BAD_PASSWORD;
  EVP_PKEY *pk = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!pk) return ERR_PKCS8_UNSUPPORTED_KEY;
  MSTATUS s = blobFromPkey(pk, ppKeyBlob, pKeyBlobLen);
  EVP_PKEY_free(pk);
  return s;
}

MSTATUS PKCS12_ExtractInfo(ASN1_NODE *pRoot, CStream cs, const ubyte *pwd, sbyte4 pwdLen,
                           PKCS12_contentHandler handler, const void *arg) {
  if (!pRoot || !handler || (!pwd && pwdLen)) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  // Must come before the cast to size_t below, where -1 would become a huge length.
  if (pwdLen < 0) return ERR_BAD_LENGTH;
  ubyte4 len = 0;
  // The tree only locates the bytes; OpenSSL parses them again.
  const ubyte *der = ASN1_itemEncoding(cs, pRoot, &len);
  if (!der) return ERR_PKCS12;
  const ubyte *p = der;
  PKCS12 *p12 = d2i_PKCS12(nullptr, &p, (long)len);
  if (!p12) return ERR_PKCS12;
  std::string pass(reinterpret_cast<const char *>(pwd ? pwd : (const ubyte *)""), (size_t)pwdLen);
  MSTATUS s = OK;
  // Checked apart from parsing so that a wrong password gets its own status. A container without a
  // MAC skips this, and its failures surface as ERR_PKCS12.
  if (PKCS12_mac_present(p12) && PKCS12_verify_mac(p12, pass.c_str(), (int)pass.size()) != 1) s = ERR_PKCS12_BAD_PASSWORD;
  EVP_PKEY *pk = nullptr;
  X509 *cert = nullptr;
  STACK_OF(X509) *ca = nullptr;
  // Takes a NUL-terminated password without a length, which the string copy provides.
  if (s >= 0 && PKCS12_parse(p12, pass.c_str(), &pk, &cert, &ca) != 1) s = ERR_PKCS12;
  VSK_memwipe(pass.data(), pass.size());
  PKCS12_free(p12);
  // Counts certificates only; the key is reported with index 0 of its own kind.
  ubyte4 index = 0;
  if (s >= 0 && pk) {
    ubyte *blob = nullptr;
    ubyte4 blobLen = 0;
    s = blobFromPkey(pk, &blob, &blobLen);
    if (s >= 0) {
      s = handler(arg, PKCS12_CONTENT_KEY, 0, blob, blobLen);
      // Runs whatever the handler returned. The blob is gone afterwards, so a handler that needs
      // it must copy it.
      VSK_memwipe(blob, blobLen);
      void *b = blob;
      VSK_free(&b);
    }
  }
  // Shares s with the function: after a failure further calls do nothing, and control still
  // reaches the frees at the end.
  auto emit = [&](X509 *x) {
    if (s < 0 || !x) return;
    ubyte *d = nullptr;
    int l = i2d_X509(x, &d);
    if (l <= 0) {
      s = ERR_PKCS12;
      return;
    }
    s = handler(arg, PKCS12_CONTENT_CERT, index++, d, (ubyte4)l);
    OPENSSL_free(d);
  };
  // The certificate matching the key goes first and gets index 0; the others follow from 1, or
  // from 0 if there is none.
  emit(cert);
  for (int i = 0; ca && i < sk_X509_num(ca); i++) emit(sk_X509_value(ca, i));
  EVP_PKEY_free(pk);
  X509_free(cert);
  sk_X509_pop_free(ca, X509_free);
  return s;
}

} // extern "C"
