/*
 * Implements the hash suites over OpenSSL's EVP digests. Each suite is a constant record whose
 * alloc function is a template instance bound to one hash id; free, init, update and final are
 * shared because the context carries its own digest. The order is alloc, init, any number of
 * updates, final, and another init starts a new message on the same context. The one-call digests
 * skip these contexts and go through a single helper.
 */
#include "kit/crypto/hash.h"

#include <openssl/evp.h>

#include <new>

#include "kit/crypto/evp_cache.h"
#include "kit/crypto/fips_status.h"

using kova::kit::detail::md;

namespace {

// A hash context remembers its algorithm so the suite's init can restart it.
struct HashCtx {
  EVP_MD_CTX *ctx;
  const EVP_MD *md;
};

// allocFunc takes no algorithm argument, so the id is a template parameter and each suite gets its
// own function. The new context still needs initFunc before data can be added.
template <ubyte4 Id>
MSTATUS allocT(BulkCtx *pCtx) {
  if (!pCtx) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  *pCtx = nullptr;
  const EVP_MD *m = md(Id);
  if (!m) return ERR_HASH_UNKNOWN;
  auto *h = new (std::nothrow) HashCtx{EVP_MD_CTX_new(), m};
  if (!h || !h->ctx) {
    if (h) delete h;
    return ERR_MEM_ALLOC_FAIL;
  }
  *pCtx = h;
  return OK;
}

// An already null context is accepted, and the handle is cleared, so freeing through the same
// handle twice does no harm.
MSTATUS freeCtx(BulkCtx *pCtx) {
  if (!pCtx) return ERR_NULL_POINTER;
  auto *h = static_cast<HashCtx *>(*pCtx);
  if (h) {
    EVP_MD_CTX_free(h->ctx);
    delete h;
  }
  *pCtx = nullptr;
  return OK;
}

MSTATUS initCtx(BulkCtx ctx) {
  auto *h = static_cast<HashCtx *>(ctx);
  if (!h) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  // Starting over with the stored digest also drops whatever an unfinished message had added.
  return EVP_DigestInit_ex2(h->ctx, h->md, nullptr) == 1 ? OK : ERR_CRYPTO;
}

MSTATUS updateCtx(BulkCtx ctx, const ubyte *data, ubyte4 len) {
  auto *h = static_cast<HashCtx *>(ctx);
  if (!h || (!data && len)) return ERR_NULL_POINTER;
  return EVP_DigestUpdate(h->ctx, data, len) == 1 ? OK : ERR_CRYPTO;
}

// No buffer length is passed, so out must have room for the suite's digestSize bytes. The context
// needs initFunc again before the next message.
MSTATUS finalCtx(BulkCtx ctx, ubyte *out) {
  auto *h = static_cast<HashCtx *>(ctx);
  if (!h || !out) return ERR_NULL_POINTER;
  return EVP_DigestFinal_ex(h->ctx, out, nullptr) == 1 ? OK : ERR_CRYPTO;
}

MSTATUS oneShot(ubyte4 id, const ubyte *data, ubyte4 len, ubyte *out) {
  if ((!data && len) || !out) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  const EVP_MD *m = md(id);
  if (!m) return ERR_HASH_UNKNOWN;
  static const ubyte empty = 0;
  // An empty message may come with a null pointer; a valid address stands in for it, and with len
  // 0 the byte there is not hashed.
  return EVP_Digest(data ? data : &empty, len, out, nullptr, m, nullptr) == 1 ? OK : ERR_CRYPTO;
}

} // namespace

// The values follow the field order of BulkHashAlgo: digest size before block size, and the id
// last.
#define KIT_SUITE(name, id, dsz, bsz) \
  const BulkHashAlgo name = {dsz, bsz, allocT<id>, freeCtx, initCtx, updateCtx, finalCtx, id};

extern "C" {

KIT_SUITE(CRYPTO_MD5Suite, ht_md5, 16, 64)
KIT_SUITE(CRYPTO_SHA1Suite, ht_sha1, 20, 64)
KIT_SUITE(CRYPTO_SHA224Suite, ht_sha224, 28, 64)
KIT_SUITE(CRYPTO_SHA256Suite, ht_sha256, 32, 64)
KIT_SUITE(CRYPTO_SHA384Suite, ht_sha384, 48, 128)
KIT_SUITE(CRYPTO_SHA512Suite, ht_sha512, 64, 128)
KIT_SUITE(CRYPTO_SHA512_224Suite, ht_sha512_224, 28, 128)
KIT_SUITE(CRYPTO_SHA512_256Suite, ht_sha512_256, 32, 128)

const BulkHashAlgo *CRYPTO_getHashSuite(ubyte4 hashId) {
  static const BulkHashAlgo *all[] = {&CRYPTO_MD5Suite,    &CRYPTO_SHA1Suite,       &CRYPTO_SHA224Suite,
                                      &CRYPTO_SHA256Suite, &CRYPTO_SHA384Suite,     &CRYPTO_SHA512Suite,
                                      &CRYPTO_SHA512_224Suite, &CRYPTO_SHA512_256Suite};
  for (const BulkHashAlgo *s : all)
    if (s->hashId == hashId) return s;
  return nullptr;
}

MSTATUS MD5_completeDigest(const ubyte *d, ubyte4 n, ubyte *o) { return oneShot(ht_md5, d, n, o); }
MSTATUS SHA1_completeDigest(const ubyte *d, ubyte4 n, ubyte *o) { return oneShot(ht_sha1, d, n, o); }
MSTATUS SHA224_completeDigest(const ubyte *d, ubyte4 n, ubyte *o) { return oneShot(ht_sha224, d, n, o); }
MSTATUS SHA256_completeDigest(const ubyte *d, ubyte4 n, ubyte *o) { return oneShot(ht_sha256, d, n, o); }
MSTATUS SHA384_completeDigest(const ubyte *d, ubyte4 n, ubyte *o) { return oneShot(ht_sha384, d, n, o); }
MSTATUS SHA512_completeDigest(const ubyte *d, ubyte4 n, ubyte *o) { return oneShot(ht_sha512, d, n, o); }
MSTATUS SHA512_224_completeDigest(const ubyte *d, ubyte4 n, ubyte *o) { return oneShot(ht_sha512_224, d, n, o); }
MSTATUS SHA512_256_completeDigest(const ubyte *d, ubyte4 n, ubyte *o) { return oneShot(ht_sha512_256, d, n, o); }

MSTATUS CRYPTO_completeDigest(const BulkHashAlgo *suite, const ubyte *data, ubyte4 len, ubyte *out) {
  if (!suite) return ERR_NULL_POINTER;
  // Only the suite's id is used here; its function pointers are not called.
  return oneShot(suite->hashId, data, len, out);
}

} // extern "C"
