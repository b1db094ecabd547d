// Kit memory routines, fixed-size object pools and constant-time comparison.
#pragma once

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

MSTATUS VSK_alloc(ubyte4 size, void **ppMem);      // zero-filled
MSTATUS VSK_free(void **ppMem);                    // frees and clears the pointer
void VSK_MEMCPY(void *dst, const void *src, ubyte4 len);
MSTATUS VSK_MEMCMP(const void *a, const void *b, ubyte4 len, sbyte4 *result);
void VSK_MEMSET(void *dst, ubyte value, ubyte4 len);
// Wipes memory in a way the compiler may not elide.
void VSK_memwipe(void *dst, size_t len);
// Constant-time equality: *differ is 0 when equal. Time depends only on len.
MSTATUS VSK_CTIME_MATCH(const void *a, const void *b, ubyte4 len, intBoolean *differ);
// Constant-time equality as a plain bool (1 equal, 0 different or either side NULL).
int VSK_ctEqual(const void *a, const void *b, size_t len);

// A pool of equally sized objects carved from caller-provided memory.
typedef struct poolLink {
  void *pHead;        // free list
  ubyte *pStart;
  ubyte4 objSize;
  ubyte4 numObjects;
  ubyte4 numFree;
} poolLink;

MSTATUS MEM_POOL_initPool(poolLink *pPool, void *pMem, ubyte4 totalSize, ubyte4 objSize);
// Gives back the memory the pool was made over (the caller frees it).
MSTATUS MEM_POOL_uninitPool(poolLink *pPool, void **ppRetOrigMem);
// ERR_MEM_POOL_EMPTY when every object is out; the object comes back zeroed.
MSTATUS MEM_POOL_getPoolObject(poolLink *pPool, void **ppObj);
// Wipes the object, returns it and clears the caller's pointer.
MSTATUS MEM_POOL_putPoolObject(poolLink *pPool, void **ppObj);

#ifdef __cplusplus
}

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kova::kit {

// A byte buffer that wipes its contents when it shrinks, is cleared or dies.
class SecureBuffer {
public:
  SecureBuffer() = default;
  explicit SecureBuffer(std::size_t size) : data_(size) {}
  SecureBuffer(const std::uint8_t *p, std::size_t n) : data_(p, p + n) {}
  explicit SecureBuffer(std::span<const std::uint8_t> s) : data_(s.begin(), s.end()) {}
  SecureBuffer(const SecureBuffer &o) : data_(o.data_) {}
  SecureBuffer(SecureBuffer &&o) noexcept : data_(std::move(o.data_)) { o.data_.clear(); }
  SecureBuffer &operator=(const SecureBuffer &o) {
    if (this != &o) { clear(); data_ = o.data_; }
    return *this;
  }
  SecureBuffer &operator=(SecureBuffer &&o) noexcept {
    if (this != &o) { clear(); data_ = std::move(o.data_); o.data_.clear(); }
    return *this;
  }
  ~SecureBuffer() { clear(); }

  void clear() {
    if (!data_.empty()) VSK_memwipe(data_.data(), data_.size());
    data_.clear();
  }
  // Resizing never leaves old copies behind: growth reallocates through a wiped copy.
  void resize(std::size_t n);
  void assign(const std::uint8_t *p, std::size_t n);

  std::uint8_t *data() { return data_.data(); }
  const std::uint8_t *data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::uint8_t &operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t &operator[](std::size_t i) const { return data_[i]; }
  std::span<const std::uint8_t> span() const { return {data_.data(), data_.size()}; }
  // Constant-time comparison.
  bool equals(std::span<const std::uint8_t> other) const;

private:
  std::vector<std::uint8_t> data_;
};

} // namespace kova::kit
#endif
