/*
 * Keeps parsed certificates in one heap record and answers lookups and chain checks from it. Trust
 * anchors are held twice, in an OpenSSL store that verification reads and in a vector that index
 * and subject lookups read; intermediates and identities live only in vectors. Input is parsed
 * before anything is stored, and certificates leave as fresh DER copies in kit memory. Indexes are
 * insertion positions, and they stay stable because entries are only appended until the whole
 * store is released.
 */
#include "kit/cert/cert_store.h"

#include <dirent.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kit/cert/cert_impl.h"
#include "kit/crypto/fips_status.h"
#include "kit/platform/memory.h"

using namespace kova::kit::detail;

// Owns one reference to each X509 in its vectors. The OpenSSL store holds a reference of its own
// to each anchor, so the two sides are released separately.
struct certStore {
  X509_STORE *trust = nullptr;
  std::vector<X509 *> anchors;        // also in trust; kept for lookups
  std::vector<X509 *> intermediates;
  struct Identity {
    X509 *cert;
    // Empty for an identity with a signer, but also when addIdentity is given length 0, so test
    // sign, not this, to tell the two kinds apart.
    std::vector<ubyte> keyBlob;
    certStoreSignFn sign = nullptr;
    // Borrowed from the caller and not freed on release, so it must live as long as the signer may
    // be called.
    void *signCtx = nullptr;
  };
  std::vector<Identity> identities;
};

namespace {

// A copy of the certificate's DER in kit memory, which the caller frees.
MSTATUS derCopy(X509 *x, ubyte **ppDer, ubyte4 *pLen) {
  ubyte *der = nullptr;
  // With a null der, OpenSSL allocates the buffer itself; the bytes are then copied because
  // callers free with VSK_free, not OPENSSL_free.
  int len = i2d_X509(x, &der);
  if (len <= 0) return ERR_CERT;
  void *mem = nullptr;
  MSTATUS s = VSK_alloc((ubyte4)len, &mem);
  if (s >= 0) {
    std::memcpy(mem, der, (size_t)len);
    *ppDer = static_cast<ubyte *>(mem);
    *pLen = (ubyte4)len;
  }
  OPENSSL_free(der);
  return s;
}

// Folds OpenSSL's reasons into kit statuses. Five ways of failing to reach an anchor share one
// status, and a reason without its own case becomes ERR_CERT_CHAIN_INVALID.
MSTATUS mapVerifyError(int e) {
  switch (e) {
  case X509_V_OK: return OK;
  case X509_V_ERR_CERT_HAS_EXPIRED: return ERR_CERT_EXPIRED;
  case X509_V_ERR_CERT_NOT_YET_VALID: return ERR_CERT_START_TIME_VALID_IN_FUTURE;
  case X509_V_ERR_CERT_SIGNATURE_FAILURE: return ERR_CERT_INVALID_SIGNATURE;
  case X509_V_ERR_INVALID_CA: return ERR_CERT_NOT_CA;
  case X509_V_ERR_PATH_LENGTH_EXCEEDED: return ERR_CERT_PATHLEN_EXCEEDED;
  case X509_V_ERR_CERT_REVOKED: return ERR_CERT_REVOKED;
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
  case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
  case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
  case X509_V_ERR_CERT_UNTRUSTED: return ERR_CERT_CHAIN_NO_TRUST_ANCHOR;
  default: return ERR_CERT_CHAIN_INVALID;
  }
}

} // namespace

extern "C" {

MSTATUS CERT_STORE_createStore(certStorePtr *ppStore) {
  if (!ppStore) return ERR_NULL_POINTER;
  auto *s = new (std::nothrow) certStore;
  // On failure s may be null or have a null trust; delete copes with both, and *ppStore is left
  // unchanged.
  if (!s || !(s->trust = X509_STORE_new())) {
    delete s;
    return ERR_MEM_ALLOC_FAIL;
  }
  *ppStore = s;
  return OK;
}

MSTATUS CERT_STORE_releaseStore(certStorePtr *ppStore) {
  if (!ppStore) return ERR_NULL_POINTER;
  if (certStore *s = *ppStore) {
    // Drops only the references the OpenSSL store took; the loop over anchors drops the vector's
    // own.
    X509_STORE_free(s->trust);
    for (X509 *x : s->anchors) X509_free(x);
    for (X509 *x : s->intermediates) X509_free(x);
    for (auto &id : s->identities) {
      X509_free(id.cert);
      // Key bytes are cleared first because the vector's destructor frees memory without erasing
      // it.
      VSK_memwipe(id.keyBlob.data(), id.keyBlob.size());
    }
    delete s;
  }
  *ppStore = nullptr;
  return OK;
}

MSTATUS CERT_STORE_addTrustPoint(certStorePtr store, const ubyte *der, ubyte4 derLen) {
  if (!store || !der) return ERR_NULL_POINTER;
  X509 *x = x509FromDer(der, derLen);
  if (!x) return ERR_CERT_INVALID_STRUCT;
  // On success OpenSSL takes its own reference, so x still belongs to this function and goes into
  // anchors; on failure it must be freed here.
  if (X509_STORE_add_cert(store->trust, x) != 1) {
    X509_free(x);
    return ERR_CERT;
  }
  store->anchors.push_back(x);
  return OK;
}

// Unreadable files and files without a certificate are skipped, so 0 is a normal result; negative
// values mean a null argument or a directory that could not be opened.
sbyte4 CERT_STORE_addTrustPointsFromDir(certStorePtr store, const char *dir) {
  if (!store || !dir) return ERR_NULL_POINTER;
  DIR *d = opendir(dir);
  if (!d) return ERR_NOT_FOUND;
  sbyte4 added = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = std::string(dir) + "/" + e->d_name;
    BIO *b = BIO_new_file(path.c_str(), "rb");
    if (!b) continue;
    bool any = false;
    // Reads on until no further PEM certificate parses, so a bundle of three can add 3 to the
    // count.
    while (X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
      any = true;
      if (X509_STORE_add_cert(store->trust, x) == 1) {
        store->anchors.push_back(x);
        added++;
      } else {
        X509_free(x);
      }
    }
    // DER is tried only if no PEM certificate parsed. The reset is needed because the PEM reader
    // has already consumed the file. At most one DER certificate is taken per file.
    if (!any) {
      (void)BIO_reset(b);
      if (X509 *x = d2i_X509_bio(b, nullptr)) {
        if (X509_STORE_add_cert(store->trust, x) == 1) {
          store->anchors.push_back(x);
          added++;
        } else {
          X509_free(x);
        }
      }
    }
    BIO_free(b);
  }
  closedir(d);
  return added;
}

MSTATUS CERT_STORE_addIntermediate(certStorePtr store, const ubyte *der, ubyte4 derLen) {
  if (!store || !der) return ERR_NULL_POINTER;
  X509 *x = x509FromDer(der, derLen);
  if (!x) return ERR_CERT_INVALID_STRUCT;
  // Not added to trust: an intermediate can help to build a path but cannot end one.
  store->intermediates.push_back(x);
  return OK;
}

MSTATUS CERT_STORE_addIdentity(certStorePtr store, const ubyte *certDer, ubyte4 certLen, const ubyte *keyBlob,
                               ubyte4 keyBlobLen) {
  if (!store || !certDer || (!keyBlob && keyBlobLen)) return ERR_NULL_POINTER;
  X509 *x = x509FromDer(certDer, certLen);
  if (!x) return ERR_CERT_INVALID_STRUCT;
  // The key blob is copied, so the caller keeps ownership of its buffer and may wipe it
  // afterwards.
  store->identities.push_back({x, std::vector<ubyte>(keyBlob, keyBlob + keyBlobLen)});
  return OK;
}

MSTATUS CERT_STORE_addIdentitySigner(certStorePtr store, const ubyte *certDer, ubyte4 certLen, certStoreSignFn sign,
                                     void *ctx) {
  if (!store || !certDer || !sign) return ERR_NULL_POINTER;
  X509 *x = x509FromDer(certDer, certLen);
  if (!x) return ERR_CERT_INVALID_STRUCT;
  store->identities.push_back({x, {}, sign, ctx});
  return OK;
}

MSTATUS CERT_STORE_getIdentitySigner(certStorePtr store, ubyte4 index, certStoreSignFn *pSign, void **pCtx) {
  if (!store || !pSign || !pCtx) return ERR_NULL_POINTER;
  if (index >= store->identities.size()) return ERR_INDEX_OOB;
  *pSign = store->identities[index].sign;
  *pCtx = store->identities[index].signCtx;
  return OK;
}

sbyte4 CERT_STORE_trustPointCount(certStorePtr store) { return store ? (sbyte4)store->anchors.size() : 0; }

MSTATUS CERT_STORE_findCertBySubject(certStorePtr store, const certDistinguishedName *subject, certDescriptor *pOut) {
  if (!store || !subject || !pOut) return ERR_NULL_POINTER;
  // Anchors are searched first, so an anchor wins over an intermediate with the same subject.
  for (auto *list : {&store->anchors, &store->intermediates}) {
    for (X509 *x : *list) {
      certDistinguishedName dn{};
      // The comparison is finished here because the record's contents are released before match is
      // tested.
      bool match = dnFromX509Name(X509_get_subject_name(x), &dn) >= 0 && CERT_compareDistinguishedNames(&dn, subject);
      certDistinguishedName *pdn = nullptr;
      // Release the record's contents through the regular free path.
      if (CA_MGMT_allocCertDistinguishedName(&pdn) >= 0) {
        *pdn = dn;
        // The heap record has taken over dn's pointers, so dn must not be used after this call.
        CA_MGMT_freeCertDistinguishedName(&pdn);
      }
      if (!match) continue;
      ubyte *der = nullptr;
      ubyte4 len = 0;
      MSTATUS s = derCopy(x, &der, &len);
      if (s >= 0) {
        // Clearing leaves the key blob fields null and zero, as only a certificate is returned. If
        // the copy failed, pOut is not touched.
        std::memset(pOut, 0, sizeof *pOut);
        pOut->pCertificate = der;
        pOut->certLength = len;
        int base = EVP_PKEY_get_base_id(X509_get0_pubkey(x));
        pOut->keyAlgo = base == EVP_PKEY_EC ? 2 : 1;
      }
      return s;
    }
  }
  return ERR_NOT_FOUND;
}

MSTATUS CERT_STORE_verifyChain(certStorePtr store, const certDescriptor *chain, ubyte4 count, ubyte8 unixSeconds) {
  if (!store || !chain || count == 0) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  X509 *leaf = x509FromDer(chain[0].pCertificate, chain[0].certLength);
  if (!leaf) return ERR_CERT_INVALID_STRUCT;
  STACK_OF(X509) *untrusted = sk_X509_new_null();
  MSTATUS s = OK;
  // Starts at 1 because chain[0] is the leaf. A certificate that does not parse ends the loop, but
  // control still reaches the shared cleanup below.
  for (ubyte4 i = 1; i < count && s >= 0; i++) {
    X509 *x = x509FromDer(chain[i].pCertificate, chain[i].certLength);
    if (!x) s = ERR_CERT_INVALID_STRUCT;
    else sk_X509_push(untrusted, x);
  }
  for (X509 *x : store->intermediates) {
    // sk_X509_pop_free below drops one reference per element. Without this extra one, the store's
    // vector would be left with dangling pointers.
    X509_up_ref(x);
    sk_X509_push(untrusted, x);
  }
  X509_STORE_CTX *ctx = X509_STORE_CTX_new();
  // s is tested first so that an earlier parse error keeps its own status.
  if (s >= 0 && (!ctx || X509_STORE_CTX_init(ctx, store->trust, leaf, untrusted) != 1)) s = ERR_MEM_ALLOC_FAIL;
  if (s >= 0) {
    if (unixSeconds) X509_STORE_CTX_set_time(ctx, 0, (time_t)unixSeconds);
    // Only a return of 1 is a pass. The reason must be read before ctx is freed.
    s = X509_verify_cert(ctx) == 1 ? OK : mapVerifyError(X509_STORE_CTX_get_error(ctx));
  }
  // The context goes first because it refers to leaf and untrusted without owning them.
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(untrusted, X509_free);
  X509_free(leaf);
  return s;
}

// ---- Read-only access (EAP-TLS builds its TLS context from the store) ----------------------

MSTATUS CERT_STORE_getTrustPointDer(certStorePtr store, ubyte4 index, ubyte **ppDer, ubyte4 *pLen) {
  if (!store || !ppDer || !pLen) return ERR_NULL_POINTER;
  if (index >= store->anchors.size()) return ERR_INDEX_OOB;
  return derCopy(store->anchors[index], ppDer, pLen);
}

sbyte4 CERT_STORE_intermediateCount(certStorePtr store) { return store ? (sbyte4)store->intermediates.size() : 0; }

MSTATUS CERT_STORE_getIntermediateDer(certStorePtr store, ubyte4 index, ubyte **ppDer, ubyte4 *pLen) {
  if (!store || !ppDer || !pLen) return ERR_NULL_POINTER;
  if (index >= store->intermediates.size()) return ERR_INDEX_OOB;
  return derCopy(store->intermediates[index], ppDer, pLen);
}

MSTATUS CERT_STORE_getIdentityDer(certStorePtr store, ubyte4 index, ubyte **ppCert, ubyte4 *pCertLen, ubyte **ppKey,
                                  ubyte4 *pKeyLen) {
  if (!store || !ppCert || !pCertLen || !ppKey || !pKeyLen) return ERR_NULL_POINTER;
  if (index >= store->identities.size()) return ERR_INDEX_OOB;
  const auto &id = store->identities[index];
  void *key = nullptr;
  // The extra byte keeps the request above zero for an identity without a blob, whose caller then
  // gets a key buffer with length 0.
  MSTATUS s = VSK_alloc((ubyte4)id.keyBlob.size() + 1, &key);
  if (s < 0) return s;
  if (!id.keyBlob.empty()) std::memcpy(key, id.keyBlob.data(), id.keyBlob.size());
  // derCopy sets its outputs only on success, and the key outputs are set last, so a failure
  // leaves all four untouched.
  s = derCopy(id.cert, ppCert, pCertLen);
  if (s < 0) {
    VSK_memwipe(key, id.keyBlob.size());
    VSK_free(&key);
    return s;
  }
  *ppKey = static_cast<ubyte *>(key);
  *pKeyLen = (ubyte4)id.keyBlob.size();
  return OK;
}

} // extern "C"
