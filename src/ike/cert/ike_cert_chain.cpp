// The peer's chain: sorted leaf first, validated with the settings hooks and the optional
// full-chain verifier, and the leaf's key handed out.
#include "ike/cert/ike_cert.h"
#include "ike/cert/ike_cert_int.h"

#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "ike/core/ike_custom.h"
#include "kit/crypto/hash.h"

#include <openssl/x509.h>

#include <ctime>
#include <vector>

using namespace ike_cert;

namespace {

ikeCertChainVerifyFn g_chainVerifier = nullptr;

uint32_t instOf(const ikeMsgContext *ctx) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx)); }

} // namespace

void IKE_certSetChainVerifier(ikeCertChainVerifyFn verifier) { g_chainVerifier = verifier; }

// ---- Peer chain ---------------------------------------------------------------------------

int32_t sort_certificate_chain(ikeMsgContext *ctx) {
  int n = ctx ? ctx->numCerts : 0;
  int32_t status = 0;
  for (int i = 0; i < n; ++i) {
    Parsed ci;
    if ((status = ci.parse(ctx->certs[i].der, ctx->certs[i].len)) < 0)
      return status;
    status = CERT_checkCertificateIssuer(ci.cert, ci.cs, ci.cert, ci.cs);
    if (status == 0)
      continue;  // self-issued
    if (status != ERR_CERT_INVALID_PARENT_CERTIFICATE)
      return status;
    int found = -1;
    for (int j = 0; j < n && found < 0; ++j) {
      if (j == i)
        continue;
      Parsed cj;
      if ((status = cj.parse(ctx->certs[j].der, ctx->certs[j].len)) < 0)
        return status;
      status = CERT_checkCertificateIssuer(ci.cert, ci.cs, cj.cert, cj.cs);
      if (status == 0)
        found = j;
      else if (status != ERR_CERT_INVALID_PARENT_CERTIFICATE)
        return status;
    }
    if (found < 0) {
      if (i == n - 1)
        status = 0;
      continue;
    }
    if (found > i) {
      ikeCertRef moved = ctx->certs[found];
      for (int k = found; k > i + 1; --k)
        ctx->certs[k] = ctx->certs[k - 1];
      ctx->certs[i + 1] = moved;
    } else {
      ikeCertRef moved = ctx->certs[i];
      for (int k = i; k > found; --k)
        ctx->certs[k] = ctx->certs[k - 1];
      ctx->certs[found] = moved;
    }
  }
  return status;
}

void IKE_certFreeKey(AsymmetricKey **key) {
  if (key)
    freeKey(*key);
}

namespace {

// The host's checks of a received chain, read from the settings.
struct ChainHooks {
  ikeCertStoreLookupFn lookup;
  ikeCertStoreReleaseFn release;
  ikeCertStoreVerifyFn verify;
  ikeCertCheckFn selfCheck, issuerCheck;
  ikeCertLeafDnTestFn dnTest;
  ikeCertOcspCheckFn ocsp;
  explicit ChainHooks(const ikeSettings *st)
      : lookup(reinterpret_cast<ikeCertStoreLookupFn>(st->funcPtrCertificateStoreLookup)),
        release(reinterpret_cast<ikeCertStoreReleaseFn>(st->funcPtrCertificateStoreRelease)),
        verify(reinterpret_cast<ikeCertStoreVerifyFn>(st->funcPtrCertificateStoreVerify)),
        selfCheck(reinterpret_cast<ikeCertCheckFn>(st->funcPtrCertificateSelfCheck)),
        issuerCheck(reinterpret_cast<ikeCertCheckFn>(st->funcPtrCertificateIssuerCheck)),
        dnTest(reinterpret_cast<ikeCertLeafDnTestFn>(st->funcPtrCertificateLeafDNTest)),
        ocsp(reinterpret_cast<ikeCertOcspCheckFn>(st->funcPtrCertificateOcspCheck)) {}
};

// The leaf: its name against the configuration, its validity; a self-signed leaf is held to
// the same checks as any other.
int32_t checkLeaf(const ChainHooks &h, uint32_t inst, Parsed &leaf) {
  int32_t s = 0;
  if (h.selfCheck && (s = h.selfCheck(inst, leaf.der, leaf.len)) < 0)
    return s;
  if (h.dnTest) {
    certDistinguishedName *dn = nullptr;
    if ((s = CA_MGMT_allocCertDistinguishedName(&dn)) < 0)
      return s;
    s = CERT_extractDistinguishedNames(leaf.cert, leaf.cs, TRUE, dn);
    if (s >= 0)
      s = h.dnTest(dn);
    CA_MGMT_freeCertDistinguishedName(&dn);
  }
  return s;
}

// Every received certificate must be inside its validity, and each must have issued the one
// below it as a CA allowed at that depth. *root: the chain ends in a self-issued certificate,
// which may stand only at its top.
int32_t checkIssuance(const ChainHooks &h, uint32_t inst, std::vector<Parsed> &certs, bool *root) {
  const int n = static_cast<int>(certs.size());
  int32_t s = 0;
  *root = false;
  for (int j = 0; j < n; ++j) {
    if ((s = CERT_VerifyValidityTime(certs[j].cert, certs[j].cs)) < 0)
      return s;
    int32_t selfIssued = CERT_checkCertificateIssuer(certs[j].cert, certs[j].cs, certs[j].cert, certs[j].cs);
    if (selfIssued < 0 && selfIssued != ERR_CERT_INVALID_PARENT_CERTIFICATE)
      return selfIssued;
    if (j > 0) {
      if ((s = CERT_validateCertificate(certs[j - 1].cert, certs[j - 1].cs, certs[j].cert, certs[j].cs, j,
                                        selfIssued == 0)) < 0)
        return s;
      if (h.issuerCheck && (s = h.issuerCheck(inst, certs[j].der, certs[j].len)) < 0)
        return s;
    }
    if (selfIssued == 0) {
      *root = true;
      if (j != n - 1)
        return ERR_IKE_BAD_CERT;  // a root in the middle of the chain
    }
  }
  return s;
}

// The top of a received chain without its root names an issuer: the host supplies it (into
// `looked`, checked as the issuer of the top), or (with a chain verifier) its trust store
// completes the chain. *haveLooked: the host gave one.
int32_t completeChain(const ChainHooks &h, uint32_t inst, std::vector<Parsed> &certs, certDescriptor &looked,
                      Parsed &lookedParsed, bool *haveLooked) {
  const int n = static_cast<int>(certs.size());
  int32_t s = 0;
  *haveLooked = false;
  if (!h.lookup && !g_chainVerifier) {
    IKE_trace("    funcPtrCertificateStoreLookup() not set!");
    return ERR_IKE_NO_CERT_CHAIN;
  }
  if (h.lookup) {
    IKE_trace("Calling cert lookup method from ike_cert");
    certDistinguishedName *issuerDn = nullptr;
    if ((s = CA_MGMT_allocCertDistinguishedName(&issuerDn)) < 0)
      return s;
    s = CERT_extractDistinguishedNames(certs[n - 1].cert, certs[n - 1].cs, FALSE, issuerDn);
    if (s >= 0)
      s = h.lookup(inst, issuerDn, &looked);
    CA_MGMT_freeCertDistinguishedName(&issuerDn);
    *haveLooked = s >= 0 && looked.pCertificate;
    if (s < 0 && !g_chainVerifier)
      return s;
    s = 0;
  }
  if (*haveLooked) {
    if ((s = lookedParsed.parse(looked.pCertificate, looked.certLength)) < 0 ||
        (s = CERT_validateCertificate(certs[n - 1].cert, certs[n - 1].cs, lookedParsed.cert, lookedParsed.cs, n,
                                      CERT_checkCertificateIssuer(lookedParsed.cert, lookedParsed.cs,
                                                                  lookedParsed.cert, lookedParsed.cs) == 0)) < 0)
      return s >= 0 ? ERR_IKE_BAD_CERT : s;
  }
  return s;
}

// Trust: the whole chain against the host's store, or the top certificate through the verify
// hook.
int32_t trustChain(const ChainHooks &h, uint32_t inst, const std::vector<ikeCertListNode> &list, bool root) {
  if (g_chainVerifier)
    return g_chainVerifier(inst, list.data());
  if (!h.verify) {
    IKE_trace("    funcPtrCertificateStoreVerify() not set!");
    return ERR_IKE_BAD_CERT;
  }
  const ikeCertListNode &top = list.back();
  return h.verify(inst, top.der, top.len, root ? 1 : 0);
}

// The leaf's public key (into *key, which the caller frees), its RSA signature algorithm and
// the end of its validity (0 when unknown).
int32_t leafKey(Parsed &leaf, AsymmetricKey **keyOut, uint8_t *rsaSigAlgOut, uint64_t *expiresOut) {
  AsymmetricKey *key = static_cast<AsymmetricKey *>(std::calloc(1, sizeof(AsymmetricKey)));
  if (!key)
    return ERR_MEM_ALLOC_FAIL;
  CRYPTO_initAsymmetricKey(key);
  *keyOut = key;
  int32_t s = CERT_setKeyFromSubjectPublicKeyInfo(leaf.cert, leaf.cs, key);
  if (s < 0)
    return s;
  uint8_t alg = 0;
  if (key->type == akt_rsa)
    CERT_getRSASignatureAlgo(leaf.cert, leaf.cs, &alg);
  if (rsaSigAlgOut)
    *rsaSigAlgOut = alg;
  if (expiresOut) {
    *expiresOut = 0;
    const unsigned char *q = leaf.der;
    if (X509 *x = d2i_X509(nullptr, &q, static_cast<long>(leaf.len))) {
      struct tm tm {};
      if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm))
        *expiresOut = static_cast<uint64_t>(timegm(&tm));
      X509_free(x);
    }
  }
  return 0;
}

}  // namespace

int32_t IKE_certGetKey(ikeMsgContext *ctx, AsymmetricKey **keyOut, uint8_t *rsaSigAlgOut, uint64_t *expiresOut) {
  if (!ctx || !keyOut || ctx->numCerts == 0)
    return ERR_IKE_NO_CERT_CHAIN;
  const ChainHooks h(IKE_ikeSettings());
  const uint32_t inst = instOf(ctx);

  int32_t s = sort_certificate_chain(ctx);
  if (s < 0)
    return s;
  const int n = ctx->numCerts;
  std::vector<Parsed> certs(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j)
    if ((s = certs[j].parse(ctx->certs[j].der, ctx->certs[j].len)) < 0)
      return s;

  AsymmetricKey *key = nullptr;
  certDescriptor looked{};
  Parsed lookedParsed;
  bool haveLooked = false;
  bool root = false;
  std::vector<ikeCertListNode> list;
  if ((s = checkLeaf(h, inst, certs[0])) >= 0 && (s = checkIssuance(h, inst, certs, &root)) >= 0 &&
      (root || (s = completeChain(h, inst, certs, looked, lookedParsed, &haveLooked)) >= 0)) {
    for (int j = 0; j < n; ++j)
      list.push_back({ctx->certs[j].der, ctx->certs[j].len, nullptr});
    if (haveLooked)
      list.push_back({looked.pCertificate, looked.certLength, nullptr});
    for (size_t k = 0; k + 1 < list.size(); ++k)
      list[k].next = &list[k + 1];
    if ((s = trustChain(h, inst, list, root)) >= 0 && (s = leafKey(certs[0], &key, rsaSigAlgOut, expiresOut)) >= 0) {
      s = h.ocsp ? h.ocsp(1, list.data()) : 0;
      if (s >= 0) {
        *keyOut = key;
        key = nullptr;
      }
    }
  }
  freeKey(key);
  if (h.release && looked.pCertificate)
    h.release(inst, &looked);
  return s;
}

int32_t IKE_certGetDN(const uint8_t *nameDer, uint16_t len, certDistinguishedName **dnOut) {
  if (!nameDer || !len || !dnOut)
    return ERR_NULL_POINTER;
  Parsed p;
  int32_t s = p.parse(nameDer, len);
  if (s < 0)
    return s;
  if ((s = CA_MGMT_allocCertDistinguishedName(dnOut)) < 0)
    return s;
  s = CERT_extractDistinguishedNamesFromName(p.cert, p.cs, *dnOut);
  if (s < 0)
    CA_MGMT_freeCertDistinguishedName(dnOut);
  return s;
}
