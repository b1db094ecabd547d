/*
 * Supplies the tunnel's certificate services: selecting the user's certificate, signing with its
 * key, and checking the certificate that the gateway presents. getcert_context must succeed before
 * getsign, because it fills the record with the key, key kind and sign length, and sets the
 * globals for card use, EC key size and intermediate CAs. getsign then tries the card or the
 * keychain key according to that state. On the gateway side, chain verification, the DN test, the
 * identity check and the OCSP check are separate callbacks, and the DN test relies on the identity
 * check when no DN filter is configured. Certificate descriptors and signatures are handed out in
 * malloc buffers.
 */
#include "support/certificates/kovaplugin_cert.h"

#include "kit/cert/der.h"
#include "support/certificates/certificate_utils.h"
#include "support/certificates/kovaplugin_utils.h"
#include "support/certificates/x509_helpers.h"
#include "support/keychain/keychain_identities.h"
#include "support/keychain/qv_keychain_wrapper.h"
#include "support/log/logger.h"
#include "support/piv/kova_smart_card_manager.h"
#include "support/secrets/aes256_crypter.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

using namespace kova::certs;

#define KLOG(level, ...) QVLOG(level, kLogModuleTunnel, __VA_ARGS__)

// Set by getcert_context for the certificate chosen last and read by getsign, so it describes the
// current selection and not a particular record.
uint8_t isSmartCardCert = 0;
int32_t ecUserSelectedCertKeySize = 256;
// Entries own malloc buffers, and those below g_nIntermediateCerts belong to the current chain.
// get_ca_chain checks against the size of 8 before it fills any.
certDescriptor g_InterCerts[8];
int32_t g_nIntermediateCerts = 0;

namespace {

std::mutex g_cfgMtx;
CertServicesConfig g_cfg;
std::vector<uint8_t> g_caCert;  // Suite B: the one CA certificate the gateway must present
constexpr int kCardSignWaitMs = 15000;

// Returns a copy taken under the lock, so a check works with one consistent set of filters and
// gateway even if certservices_configure runs meanwhile, and no lock is held during slow
// verification.
CertServicesConfig config() {
  std::lock_guard<std::mutex> lock(g_cfgMtx);
  return g_cfg;
}

void freeInterCerts() {
  for (auto &d : g_InterCerts) {
    std::free(d.pCertificate);
    d = certDescriptor{};
  }
  g_nIntermediateCerts = 0;
}

// Copies the DER into a malloc buffer that the descriptor then owns. Failure can be -1 or the
// positive 16, so callers must test for non-zero rather than for a negative value. The old
// pCertificate is overwritten without being freed, so the descriptor has to be empty on entry.
int32_t fillCertDescriptor(const std::vector<uint8_t> &der, certDescriptor *d) {
  if (der.empty()) {
    KLOG(kLogError, "Failed to initialize cert descriptor. NULL certificate provided");
    return -1;
  }
  auto *p = static_cast<ubyte *>(std::malloc(der.size()));
  if (!p) {
    KLOG(kLogError, "status = %s", "KOVA_ERROR_MEMALLOC_FAILED");
    d->certLength = 0;
    return 16;
  }
  std::memcpy(p, der.data(), der.size());
  d->pCertificate = p;
  d->certLength = static_cast<ubyte4>(der.size());
  d->keyAlgo = getCertAlog(der);
  return 0;
}

// The value carries its own length and need not be terminated, so both the length and a zero byte
// end the scan: the five bytes "ab", 0, "cd" give "ab".
std::string attrText(const nameAttr &a) {
  // The value up to its first zero byte.
  size_t n = 0;
  while (n < a.valueLen && a.value[n] != 0)
    ++n;
  return std::string(reinterpret_cast<const char *>(a.value), n);
}

// 2.5.4.x as length-prefixed OID bytes: 03 55 04 x.
int rdnKind(const nameAttr &a) {
  // The first byte is the length of the OID, so 03 55 04 03 returns 3 and 03 55 04 0B returns 11.
  // Anything else returns -1, which matches no attribute the callers look for.
  if (!a.oid || a.oid[0] != 3 || a.oid[1] != 0x55 || a.oid[2] != 0x04)
    return -1;
  return a.oid[3];
}

// Returns the signature length and passes a malloc buffer through out, or returns 0 and leaves out
// untouched. A null key counts as such a failure, which is how a certificate whose key exists only
// on the card ends up here without a signature.
int32_t signWithKey(EVP_PKEY *key, uint8_t keyKind, const uint8_t *hash, uint16_t hashLen, uint8_t **out) {
  KLOG(kLogInfo, "SettingkSecKeyAlgorithmWithCertType %d, length %d", keyKind, hashLen);
  if (!key)
    return 0;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = 0;
  int32_t result = 0;
  // No digest is set on the context, so OpenSSL signs the bytes as given and adds no digest prefix
  // for RSA; the caller has to pass exactly what is to be signed. The first EVP_PKEY_sign call,
  // with a null buffer, only asks for the largest possible length.
  if (ctx && EVP_PKEY_sign_init(ctx) > 0 &&
      (keyKind != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0) &&
      EVP_PKEY_sign(ctx, nullptr, &len, hash, hashLen) > 0 && len > 0) {
    auto *buf = static_cast<uint8_t *>(std::malloc(len));
    // The second call rewrites len with the true size, which can be below the allocated maximum
    // because a DER-encoded ECDSA signature varies in length.
    if (buf && EVP_PKEY_sign(ctx, buf, &len, hash, hashLen) > 0 && len > 0) {
      KLOG(kLogInfo, "Signed data length = %d", int(len));
      *out = buf;
      result = static_cast<int32_t>(len);
    } else {
      std::free(buf);
    }
  }
  if (result == 0)
    KLOG(kLogError, "Failed SecTransformSetAttribute SecKeyIsAlgorithmSupported = False");
  EVP_PKEY_CTX_free(ctx);
  return result;
}

// The leaf names the gateway: a DNS name or address in subjectAltName, or (without any SAN
// entry of that kind) the subject's common name.
bool leafNamesGateway(X509 *x, const std::string &gateway) {
  unsigned char addr[16];
  int addrLen = 0;
  // Addresses are recognised first because they are matched as 4 or 16 raw bytes against the
  // certificate's address entries, not as text. Any other string is treated as a host name.
  if (inet_pton(AF_INET, gateway.c_str(), addr) == 1)
    addrLen = 4;
  else if (inet_pton(AF_INET6, gateway.c_str(), addr) == 1)
    addrLen = 16;
  if (addrLen)
    return X509_check_ip(x, addr, static_cast<size_t>(addrLen), 0) == 1;
  // Wildcard entries are not accepted, so *.example.com does not name vpn.example.com. OpenSSL
  // returns negative values for errors, and comparing with 1 turns these into a refusal.
  return X509_check_host(x, gateway.c_str(), gateway.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) == 1;
}

} // namespace

void certservices_configure(const CertServicesConfig &cfg) {
  std::lock_guard<std::mutex> lock(g_cfgMtx);
  g_cfg = cfg;
}

void certservices_reset(CertServicesRecord &rec) {
  // The record owns its key through a raw pointer, so the key must be freed before the assignment
  // overwrites that pointer.
  EVP_PKEY_free(rec.m_private_key);
  rec = CertServicesRecord{};
}

int32_t get_ca_chain(const std::vector<uint8_t> &cert) {
  // The old chain is dropped before the new one is built, so any failure below leaves a count of 0
  // instead of intermediates belonging to an earlier certificate.
  freeInterCerts();
  CertificateError err;
  auto chain = CertificateUtils::getCertificateChain(&cert, &err);
  if (!chain) {
    KLOG(kLogError, "Failed to get ca chain. Error - %s", err.description.c_str());
    return err.code ? err.code : -1;
  }
  KLOG(kLogInfo, "Intermediate CA chain count - %d. Max allowed - %d", int(chain->size()), 8);
  if (chain->size() > 8) {
    KLOG(kLogError, "Can't initialize intermediate CA descriptors. Chain count is greater than %d", 8);
    return -1;
  }
  g_nIntermediateCerts = static_cast<int32_t>(chain->size());
  for (size_t i = 0; i < chain->size(); ++i) {
    int32_t s = fillCertDescriptor((*chain)[i], &g_InterCerts[i]);
    KLOG(kLogDebug, "Fill cert descrptor status - %d", s);
  }
  return 0;
}

// Prepares everything getsign needs for the chosen certificate. The caller owns the buffer placed
// in out on success; later failures leave out empty.
int32_t getcert_context(CertServicesRecord &rec, const std::vector<uint8_t> *certRef, certDescriptor *out) {
  if (!certRef || certRef->empty() || !out) {
    KLOG(kLogError, "Failed to get cert context. NULL persistent reference provided");
    return -1;
  }
  auto info = checkAndGetCertificateFromKeyChain(*certRef);
  bool onCard = CertificateUtils::checkIfSmartCardCert(certRef);
  // Either source is enough: a certificate may be on the card without being in the keychain. The
  // card is asked even when the keychain has it, because the answer also decides how getsign
  // signs.
  if (!info && !onCard) {
    KLOG(kLogError, "Failed to get persistent certificate reference.");
    return -1;
  }
  isSmartCardCert = onCard ? 1 : 0;
  KLOG(kLogInfo, "certificate name = %s", CertificateUtils::subjectSummary(*certRef).c_str());
  *out = certDescriptor{};
  if (fillCertDescriptor(*certRef, out) != 0) {
    KLOG(kLogError, "status = %s", "KOVA_ERROR_CERT_COPY_FAILED");
    return -1;
  }
  // A record may be used for several selections, so the key of the previous one is released first.
  EVP_PKEY_free(rec.m_private_key);
  rec.m_private_key = kova::keychain::copyPrivateKeyForCertificate(*certRef);
  // For a certificate on the card a missing keychain key is acceptable, since the card can sign.
  // Without a card there would be nothing to sign with, so the descriptor filled above is undone.
  if (!rec.m_private_key && !onCard) {
    KLOG(kLogError, "status = %s", "KOVA_ERROR_CERTKEYS_FAILED");
    KLOG(kLogError, "status = %s error = %d", "KOVA_ERROR_USERCERTNOTPRESENT", -25300);
    std::free(out->pCertificate);
    *out = certDescriptor{};
    return -1;
  }
  rec.m_client_cert = *certRef;
  // The identity sent is the principal name if there is one, then the common name, then the
  // subject summary.
  if (auto upn = CopyNtPrincipalName(*certRef))
    rec.m_tls_identity = upn;
  else if (auto cn = CopyCommonName(*certRef))
    rec.m_tls_identity = cn;
  else
    rec.m_tls_identity = CertificateUtils::subjectSummary(*certRef);
  rec.m_key_kind = static_cast<uint8_t>(getCertAlog(*certRef));
  if (rec.m_key_kind == 2) {
    ecUserSelectedCertKeySize = getECCertKeySize(*certRef);
    // Whole bytes per coordinate: P-521 needs 66.
    rec.m_sign_len = (ecUserSelectedCertKeySize + 7) / 8;
  } else {
    X509Ptr x = parseDer(*certRef);
    EVP_PKEY *pub = x ? X509_get0_pubkey(x.get()) : nullptr;
    rec.m_sign_len = pub ? EVP_PKEY_get_size(pub) : 0;
  }
  KLOG(kLogInfo, "key sig len %d ", rec.m_sign_len);
  // The result is not checked: a missing chain leaves no intermediates to send but does not stop
  // the selection.
  get_ca_chain(*certRef);
  return 0;
}

// Returns the signature length with a malloc buffer in out that the caller frees, or -1. A zero
// m_sign_len means getcert_context has not filled the record or could not read the public key.
int32_t getsign(CertServicesRecord &rec, const uint8_t *hash, uint16_t hashLen, uint8_t **out) {
  if (rec.m_sign_len == 0) {
    KLOG(kLogError, "invalid private key length %d", rec.m_sign_len);
    return -1;
  }
  if (!hash || !hashLen || !out)
    return -1;
  *out = nullptr;
  KLOG(kLogInfo, "private key length = %d hashlen = %d", rec.m_sign_len, hashLen);
  int32_t result = 0;
  // The flag is tested first, so the card is not contacted for certificates that are only in the
  // keychain. A card older than 5.0.0 also takes the keychain path.
  if (isSmartCardCert && CertificateUtils::isPIVCard()) {
    KLOG(kLogInfo, "isPIVCard - true");
    KeychainError kerr;
    auto stored = QVKeychainWrapper(QVKeychainConstants::pinServiceNameKey(), "",
                                    QVKeychainConstants::sharedKeychainGroupKey())
                      .readPassword(&kerr);
    // Without a usable PIN the call ends here; the fallback to the keychain key is for failed card
    // operations.
    if (!stored) {
      QVLOG(kLogError, kLogModuleProduct, "Failed to extract PIN in the Keychain Error - %s",
            kerr.description().c_str());
      return -1;
    }
    auto pin = kova::secrets::aesDecryptedString(*stored);
    // The stored copy is wiped before the result of decryption is examined, so it is cleared on
    // the failure path as well.
    OPENSSL_cleanse(stored->data(), stored->size());
    if (!pin) {
      QVLOG(kLogError, kLogModuleProduct, "Failed to extract PIN in the Keychain Error - %s",
            "the saved PIN cannot be decrypted");
      return -1;
    }
    KLOG(kLogInfo, "Pin extracted from keychain");
    int bits = rec.m_sign_len * 8;
    uint8_t keyType = 0x07;
    // The key type sent to the card follows from kind and size: 32 bytes of EC give 256 bits and
    // 0x11, 48 bytes give 384 and 0x14, while 128 bytes of RSA give 1024 and 0x06, and 256 bytes
    // keep 0x07.
    if (rec.m_key_kind == 2) {
      if (bits == 256) keyType = 0x11;
      else if (bits == 384) keyType = 0x14;
    } else if (bits == 1024) {
      keyType = 0x06;
    }
    KLOG(kLogInfo, "Performing APDU operations");
    auto r = KovaSmartCardManager().performPIVOperationSync(1, *pin, std::vector<uint8_t>(hash, hash + hashLen),
                                                            keyType, 0x9A, kCardSignWaitMs);
    // Wiped directly after use and before the outcome is looked at, so the plain PIN does not
    // outlive a failed operation either.
    OPENSSL_cleanse(pin->data(), pin->size());
    if (r.success && r.data && !r.data->empty()) {
      KLOG(kLogInfo, "Data signed successfully");
      *out = static_cast<uint8_t *>(std::malloc(r.data->size()));
      if (*out) {
        std::memcpy(*out, r.data->data(), r.data->size());
        result = static_cast<int32_t>(r.data->size());
      }
    } else {
      if (r.error)
        KLOG(kLogError, "Error in signing data: %s", r.error->description.c_str());
      else if (!r.data)
        KLOG(kLogError, "Signed Data is empty");
      KLOG(kLogError, "Data signing failed");
    }
    if (result == 0) {
      KLOG(kLogError, "Data signing with APDU failed. Falling back.");
      // At this point out is still null, because the card branch sets it to a buffer only together
      // with a positive result. If the key exists only on the card, rec.m_private_key is null and
      // the fallback fails too.
      result = signWithKey(rec.m_private_key, rec.m_key_kind, hash, hashLen, out);
      if (result == 0) {
        KLOG(kLogError, "Data signing failed with fallback method");
        result = -1;
      } else {
        KLOG(kLogInfo, "Data signed successfully with fallback method");
      }
    }
  } else {
    result = signWithKey(rec.m_private_key, rec.m_key_kind, hash, hashLen, out);
    if (result == 0)
      result = -1;
    else
      KLOG(kLogInfo, "Data signed successfully");
  }
  KLOG(kLogInfo, "signed status = %d error code %d", result, rec.m_sign_len);
  if (result < 0) {
    KLOG(kLogError, "status = %s error code %d", "KOVA_ERROR_CERT_SIGN_ERROR", rec.m_sign_len);
    std::free(*out);
    *out = nullptr;
  }
  return result;
}

// Splits a signature made of two equal halves into two integers in a DER sequence. For 64 bytes
// each half is 32; if both start with a high bit they become 33 bytes, 35 with their headers, so
// the result is 2 + 35 + 35 = 72 bytes. An odd length cannot be split and is refused. On success
// the caller frees out.
int32_t convertIEEEP1363ToDER(int32_t sigLen, const uint8_t *sig, uint8_t **out) {
  if (!sig || !out || sigLen <= 0 || sigLen % 2) {
    KLOG(kLogError, "Failed to allocate memory");
    return -1;
  }
  ubyte4 half = static_cast<ubyte4>(sigLen / 2);
  DER_ITEMPTR seq = nullptr;
  MSTATUS s = DER_AddSequence(nullptr, &seq);
  if (s < 0) {
    KLOG(kLogError, "Failed to create DER sequence DER_AddSequence returned = %d", s);
    return s;
  }
  // The builder keeps integers minimal (no extra leading zeros, one 00 before a high bit), which
  // is the form strict verifiers insist on.
  if ((s = DER_AddInteger(seq, half, sig, nullptr)) < 0) {
    KLOG(kLogError, "DER_AddInteger 1 failed with error = %d", s);
    DER_Free(seq);
    return s;
  }
  if ((s = DER_AddInteger(seq, half, sig + half, nullptr)) < 0) {
    KLOG(kLogError, "DER_AddInteger 2 failed with error = %d", s);
    DER_Free(seq);
    return s;
  }
  ubyte4 total = 0;
  DER_GetLength(seq, &total);
  KLOG(kLogDebug, "total len %d ", int(total));
  auto *buf = static_cast<uint8_t *>(std::malloc(total ? total : 1));
  if (!buf) {
    KLOG(kLogError, "Failed to allocate memory");
    DER_Free(seq);
    return -1;
  }
  // On entry len is the capacity of the buffer, and the value it holds afterwards is what the
  // caller receives as length.
  ubyte4 len = total;
  if ((s = DER_SerializeInto(seq, buf, &len)) < 0) {
    KLOG(kLogError, "DER_SerializeInto failed with error = %d", s);
    std::free(buf);
    DER_Free(seq);
    return s;
  }
  DER_Free(seq);
  KLOG(kLogDebug, "siglen = %d result len %d ", sigLen, int(len));
  *out = buf;
  return static_cast<int32_t>(len);
}

extern "C" {

int32_t IKE_CUSTOM_getECMethod(void) {
  // Follows the key size set by getcert_context: 384 gives 10, 521 gives 11, and anything else,
  // including the initial 256, gives 9.
  int32_t m = ecUserSelectedCertKeySize == 384 ? 10 : ecUserSelectedCertKeySize == 521 ? 11 : 9;
  KLOG(kLogError, "IKE_CUSTOM_getECMethod ec key size %d  controller ike authentication %d certificate selected ike auth %d",
       ecUserSelectedCertKeySize, 0, m);
  return m;
}

// Looks for a trusted store certificate whose subject summary equals the common name in dn,
// ignoring case. Failure frees out->pCertificate, so that pointer must come in as null or from
// malloc. The detailed reason goes to the log, while the caller gets -1.
int32_t findCertificateInStore(uint32_t, const certDistinguishedName *dn, certDescriptor *out) {
  KLOG(kLogInfo, "findCertificateInStore called");
  if (!out)
    return -6001;
  std::optional<std::string> cn;
  for (ubyte4 i = 0; dn && i < dn->dnCount; ++i)
    for (ubyte4 j = 0; j < dn->pDistinguishedName[i].nameAttrCount; ++j)
      if (rdnKind(dn->pDistinguishedName[i].pNameAttr[j]) == 3)
        cn = attrText(dn->pDistinguishedName[i].pNameAttr[j]);
  int32_t reason = kCertNotFound;
  if (cn) {
    KLOG(kLogInfo, "Certificate Common Name - %s", cn->c_str());
    auto all = kova::keychain::copyAllCertificates();
    const ParsedCertificates helpers(all);
    for (auto &c : all) {
      std::string summary = CertificateUtils::subjectSummary(c);
      if (summary.empty())
        continue;
      KLOG(kLogDebug, "Certificate Subject in store Name is %s", summary.c_str());
      if (strcasecmp(summary.c_str(), cn->c_str()) != 0)
        continue;
      // A certificate found by its name is only an issuer when it is itself trusted.
      X509Ptr x = parseDer(c);
      std::string why;
      if (!x || verifyWithStore(x.get(), helpers.raw(), nullptr, &why) != 0) {
        KLOG(kLogError, "Certificate %s in store is not trusted: %s", summary.c_str(), why.c_str());
        reason = kCertVerifyRejected;
        // An untrusted match does not end the search, since another certificate with the same name
        // may be trusted; the rejection is remembered as the reason to log.
        continue;
      }
      KLOG(kLogInfo, "Selected Certificate Subject Name is %s", summary.c_str());
      *out = certDescriptor{};
      if (fillCertDescriptor(c, out) == 0)
        return 0;
      reason = -1;
      break;
    }
  }
  KLOG(kLogError, "status = %s  reason = %d", "KOVA_ERROR_CERT_NOTFOUND_INDEVICE", reason);
  std::free(out->pCertificate);
  out->pCertificate = nullptr;
  out->certLength = 0;
  return -1;
}

int32_t releaseStoreCertificate(uint32_t, certDescriptor *desc) {
  if (!desc)
    return -6001;
  std::free(desc->pCertificate);
  // Clearing the pointer makes a second release of the same descriptor harmless.
  desc->pCertificate = nullptr;
  desc->certLength = 0;
  return 0;
}

int32_t verifyCertificateInStore(uint32_t, const uint8_t *der, uint32_t len, int32_t) {
  KLOG(kLogInfo, "verifyCertificateInStore called");
  CertServicesConfig cfg = config();
  if (cfg.suiteB && !g_caCert.empty()) {
    return (len == g_caCert.size() && der && std::memcmp(der, g_caCert.data(), len) == 0) ? 0 : kCertVerifyRejected;
  }
  X509Ptr x = parseDer(der, len);
  if (!x) {
    KLOG(kLogError, "status = %s", "KOVA_ERROR_CERT_VERIFY_ERROR");
    return kCertVerifyRejected;
  }
  std::string why;
  // No helpers are passed here, unlike in the chain variant below, which supplies the certificates
  // that came with the leaf.
  int r = verifyWithStore(x.get(), {}, nullptr, &why);
  if (r != 0) {
    KLOG(kLogError, "status = %s reason = %d", "KOVA_ERROR_CERT_TRUST_ERROR", r);
    return kCertVerifyRejected;
  }
  return 0;
}

// The first node is the leaf; the nodes after it serve as helpers for building the path to the
// trust store.
int32_t verifyCertificateChainInStore(uint32_t, const certListNode *chain) {
  if (!chain)
    return kCertVerifyRejected;
  X509Ptr leaf = parseDer(chain->der, chain->len);
  ParsedCertificates helpers;
  for (const certListNode *n = chain->next; n; n = n->next)
    helpers.add(n->der, n->len);
  if (!leaf) {
    KLOG(kLogError, "status = %s", "KOVA_ERROR_CERT_VERIFY_ERROR");
    return kCertVerifyRejected;
  }
  std::string why;
  int r = verifyWithStore(leaf.get(), helpers.raw(), nullptr, &why);
  if (r != 0) {
    KLOG(kLogError, "status = %s reason = %d (%s)", "KOVA_ERROR_CERT_TRUST_ERROR", r, why.c_str());
    return kCertVerifyRejected;
  }
  // A leaf that names its key usage must allow signatures.
  uint32_t ku = X509_get_key_usage(leaf.get());
  // X509_get_key_usage returns UINT32_MAX when the extension is absent, which places no
  // restriction on the key. Otherwise one of the two signature bits is enough.
  if (ku != UINT32_MAX && !(ku & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION))) {
    KLOG(kLogError, "status = %s reason = %s", "KOVA_ERROR_CERT_TRUST_ERROR", "leaf key usage forbids signatures");
    return kCertVerifyRejected;
  }
  return 0;
}

// Compares the subject with the configured DN filters. Zero means a match or, without filters,
// that a gateway is configured: the name itself is then compared in certificateLeafIdentityCheck,
// so that check must run too.
int32_t certificateLeafDNTest(const certDistinguishedName *subject) {
  KLOG(6, "Enter CertificateLeafDNTest");
  CertServicesConfig cfg = config();
  int32_t result;
  if (cfg.rdnFilters.empty()) {
    // No filter: the leaf is held against the configured gateway instead; with neither there is
    // nothing to tie the certificate to this gateway.
    if (!cfg.gateway.empty()) {
      KLOG(kLogInfo, "DN is not configured; the certificate must name gateway %s", cfg.gateway.c_str());
      result = 0;
    } else {
      KLOG(kLogError, "Neither a DN filter nor a gateway is configured; the certificate cannot be accepted");
      result = kCertDnNoMatch;
    }
  } else {
    std::map<std::string, std::string> certDn;
    for (ubyte4 i = 0; subject && i < subject->dnCount; ++i) {
      const relativeDN &rdn = subject->pDistinguishedName[i];
      if (!rdn.nameAttrCount)
        continue;
      // The first attribute of each RDN is read, and a repeated kind replaces the earlier value,
      // so of two separate unit entries the last one is compared.
      const nameAttr &a = rdn.pNameAttr[0];
      switch (rdnKind(a)) {
      case 3: certDn["rdn_cn"] = attrText(a); KLOG(kLogDebug, "CommonName - %s", certDn["rdn_cn"].c_str()); break;
      case 6: certDn["rdn_c"] = attrText(a); KLOG(kLogDebug, "Country Name - %s", certDn["rdn_c"].c_str()); break;
      case 10: certDn["rdn_o"] = attrText(a); KLOG(kLogDebug, "OrganizationName - %s", certDn["rdn_o"].c_str()); break;
      case 11: certDn["rdn_ou"] = attrText(a); KLOG(kLogDebug, "OrganizationUnitName - %s", certDn["rdn_ou"].c_str()); break;
      default: break;
      }
    }
    // A subject with none of the four known attributes gives -1, distinct from kCertDnNoMatch for
    // a subject that was compared and did not fit.
    if (certDn.empty()) {
      KLOG(kLogError, "ERROR: DN is not present in certificate.");
      result = -1;
    } else {
      KLOG(kLogDebug, "DN pairs Configured - %ld", long(cfg.rdnFilters.size()));
      result = kCertDnNoMatch;
      auto has = [](const std::map<std::string, std::string> &m, const char *k) { return m.count(k) != 0; };
      for (const auto &e : cfg.rdnFilters) {
        KLOG(kLogDebug, "certificateLeafDNTest config info cn=%s o=%s ou=%s c=%s",
             has(e, "rdn_cn") ? e.at("rdn_cn").c_str() : "", has(e, "rdn_o") ? e.at("rdn_o").c_str() : "",
             has(e, "rdn_ou") ? e.at("rdn_ou").c_str() : "", has(e, "rdn_c") ? e.at("rdn_c").c_str() : "");
        auto eq = [&](const char *k) { return has(e, k) && has(certDn, k) && e.at(k) == certDn.at(k); };
        // The unit may be left open: a filter with an empty rdn_ou accepts any unit or none, but
        // the key itself has to be there. Common name, organization and country must be present on
        // both sides and equal, including case. The filters are alternatives, so one full match is
        // enough.
        bool ouOk = has(e, "rdn_ou") && (e.at("rdn_ou").empty() || eq("rdn_ou"));
        if (eq("rdn_cn") && eq("rdn_o") && eq("rdn_c") && ouOk) {
          KLOG(kLogInfo, "Found DN match successfully");
          result = 0;
          break;
        }
      }
    }
  }
  if (result != 0)
    KLOG(kLogError, "DN test has Failed");
  KLOG(kLogDebug, "DN test status %d", result);
  KLOG(6, "Exit CertificateLeafDNTest");
  return result;
}

// Covers the case without DN filters by requiring the leaf to name the configured gateway. Having
// neither is refused, as in certificateLeafDNTest, so an empty configuration accepts no
// certificate.
int32_t certificateLeafIdentityCheck(uint32_t, const uint8_t *der, uint32_t len) {
  CertServicesConfig cfg = config();
  if (!cfg.rdnFilters.empty())
    return 0;  // the DN filter decides
  // Refusals here are certificate verification failures, so the user sees a certificate error.
  if (cfg.gateway.empty()) {
    KLOG(kLogError, "Neither a DN filter nor a gateway is configured; the certificate cannot be accepted");
    return kCertVerifyRejected;
  }
  X509Ptr x = parseDer(der, len);
  if (!x || !leafNamesGateway(x.get(), cfg.gateway)) {
    KLOG(kLogError, "Gateway certificate does not name %s", cfg.gateway.c_str());
    return kCertVerifyRejected;
  }
  return 0;
}

int32_t verifyCertificatesForOCSPStatus(int32_t flag, const certListNode *list) {
  KLOG(kLogInfo, "OCSP verifyCertificatesForOCSPStatus Called");
  // With the option off the result is 0, so a caller cannot tell a skipped check from a passed
  // one; only the log shows it.
  if (!config().ocsp) {
    KLOG(kLogInfo, "OCSP verification disabled");
    return 0;
  }
  int32_t r = checkRevocationOCSP(flag, list);
  if (r != 0)
    KLOG(kLogError, "verifyCertificatesForOCSPStatus status = %s reason = %d", "KOVA_ERROR_CERT_VERIFY_ERROR", r);
  return r;
}

// Releases the certificates held at file level. The private key belongs to the record and is
// released by certservices_reset.
void cleanup_certstore(void) {
  g_caCert.clear();
  freeInterCerts();
}

} // extern "C"
