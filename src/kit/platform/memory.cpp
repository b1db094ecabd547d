/*
 * Wraps the C memory calls with null checks and status codes, and builds object pools and
 * SecureBuffer on top. A pool threads its free list through the unused objects themselves, so it
 * needs no extra storage, and it takes no lock. Pool returns and SecureBuffer both erase old
 * contents through VSK_memwipe.
 */
#include "kit/platform/memory.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

extern "C" {

// A size of 0 still allocates one byte, so a null result can only mean failure.
MSTATUS VSK_alloc(ubyte4 size, void **ppMem) {
  if (!ppMem) return ERR_NULL_POINTER;
  *ppMem = std::calloc(1, size ? size : 1);
  return *ppMem ? OK : ERR_MEM_ALLOC_FAIL;
}

MSTATUS VSK_free(void **ppMem) {
  if (!ppMem) return ERR_NULL_POINTER;
  std::free(*ppMem);
  *ppMem = nullptr;
  return OK;
}

void VSK_MEMCPY(void *dst, const void *src, ubyte4 len) {
  // memmove allows the two ranges to overlap.
  if (len) std::memmove(dst, src, len);
}

MSTATUS VSK_MEMCMP(const void *a, const void *b, ubyte4 len, sbyte4 *result) {
  if (!a || !b || !result) return ERR_NULL_POINTER;
  *result = len ? std::memcmp(a, b, len) : 0;
  return OK;
}

void VSK_MEMSET(void *dst, ubyte value, ubyte4 len) {
  if (len) std::memset(dst, value, len);
}

void VSK_memwipe(void *dst, size_t len) {
  if (dst && len) OPENSSL_cleanse(dst, len);
}

int VSK_ctEqual(const void *a, const void *b, size_t len) {
  if (!a || !b) return 0;
  return len == 0 || CRYPTO_memcmp(a, b, len) == 0;
}

MSTATUS VSK_CTIME_MATCH(const void *a, const void *b, ubyte4 len, intBoolean *differ) {
  if (!a || !b || !differ) return ERR_NULL_POINTER;
  *differ = len ? (CRYPTO_memcmp(a, b, len) != 0) : 0;
  return OK;
}

// Free objects are linked through their first pointer-sized bytes.
MSTATUS MEM_POOL_initPool(poolLink *pPool, void *pMem, ubyte4 totalSize, ubyte4 objSize) {
  if (!pPool || !pMem) return ERR_NULL_POINTER;
  if (objSize < sizeof(void *)) objSize = sizeof(void *);
  // Rounds up to the strictest alignment: where that is 16, a size of 20 becomes 32 and 100 bytes
  // hold 3 objects. Objects are aligned only if pMem itself is.
  objSize = (objSize + alignof(std::max_align_t) - 1) & ~(ubyte4)(alignof(std::max_align_t) - 1);
  ubyte4 n = totalSize / objSize;
  if (n == 0) return ERR_INVALID_ARG;
  pPool->pStart = static_cast<ubyte *>(pMem);
  pPool->objSize = objSize;
  pPool->numObjects = n;
  pPool->numFree = n;
  pPool->pHead = nullptr;
  // Linking from the last object down leaves the lowest address at the head, so a fresh pool hands
  // objects out in ascending order.
  for (ubyte4 i = n; i-- > 0;) {
    void *obj = pPool->pStart + (size_t)i * objSize;
    std::memcpy(obj, &pPool->pHead, sizeof(void *));
    pPool->pHead = obj;
  }
  return OK;
}

MSTATUS MEM_POOL_uninitPool(poolLink *pPool, void **ppRetOrigMem) {
  if (!pPool) return ERR_NULL_POINTER;
  if (ppRetOrigMem) *ppRetOrigMem = pPool->pStart;
  std::memset(pPool, 0, sizeof(*pPool));
  return OK;
}

MSTATUS MEM_POOL_getPoolObject(poolLink *pPool, void **ppObj) {
  if (!pPool || !ppObj) return ERR_NULL_POINTER;
  if (!pPool->pHead) return ERR_MEM_POOL_EMPTY;
  void *obj = pPool->pHead;
  // Read the link before zeroing, because it lies in the object's first bytes.
  std::memcpy(&pPool->pHead, obj, sizeof(void *));
  std::memset(obj, 0, pPool->objSize);
  pPool->numFree--;
  *ppObj = obj;
  return OK;
}

MSTATUS MEM_POOL_putPoolObject(poolLink *pPool, void **ppObj) {
  if (!pPool || !ppObj || !*ppObj) return ERR_NULL_POINTER;
  ubyte *obj = static_cast<ubyte *>(*ppObj);
  ubyte *end = pPool->pStart + (size_t)pPool->numObjects * pPool->objSize;
  // Accepts only addresses inside the pool that fall on an object boundary.
  if (obj < pPool->pStart || obj >= end || (size_t)(obj - pPool->pStart) % pPool->objSize != 0)
    return ERR_MEM_POOL_BAD_OBJECT;
  // Wipe first; the link written next would otherwise be erased.
  VSK_memwipe(obj, pPool->objSize);
  std::memcpy(obj, &pPool->pHead, sizeof(void *));
  pPool->pHead = obj;
  pPool->numFree++;
  *ppObj = nullptr;
  return OK;
}

} // extern "C"

namespace kova::kit {

void SecureBuffer::resize(std::size_t n) {
  if (n <= data_.size()) {
    // The vector keeps its storage when it shrinks, so the dropped tail must be wiped while it is
    // still in range.
    if (n < data_.size()) VSK_memwipe(data_.data() + n, data_.size() - n);
    data_.resize(n);
    return;
  }
  if (n <= data_.capacity()) {
    data_.resize(n);
    return;
  }
  // Letting the vector reallocate would free the old block with its contents intact. Copy to a new
  // block, wipe the old one, then swap in the new.
  std::vector<std::uint8_t> grown(n);
  if (!data_.empty()) std::memcpy(grown.data(), data_.data(), data_.size());
  clear();
  data_ = std::move(grown);
}

void SecureBuffer::assign(const std::uint8_t *p, std::size_t n) {
  // The old bytes are wiped before the copy, so p must not point into this buffer.
  clear();
  data_.assign(p, p + n);
}

bool SecureBuffer::equals(std::span<const std::uint8_t> other) const {
  if (other.size() != data_.size()) return false;
  return VSK_ctEqual(data_.data(), other.data(), data_.size()) != 0;
}

} // namespace kova::kit
