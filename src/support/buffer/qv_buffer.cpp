/*
 * Implements byte buffers as a record with a read pointer, a write pointer, a used size and a
 * capacity. Writes, copies and zero fills pass through checkLimits, which tests the range, grows
 * the storage if the flags permit and raises the used size before the bytes are stored. Growth
 * moves the storage, so pointers handed out earlier stop being valid. A const view has no write
 * pointer, and that is why the writing functions refuse it. Inserting is a copy of the tail to a
 * higher offset followed by a write into the opened range.
 */
#include "support/buffer/qv_buffer.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Rounds up to a whole number of steps: 1 and 1024 give 1024, 1025 gives 2048. The first test
// keeps the addition from wrapping, and the last one matters where size_t is narrower than 64
// bits.
bool roundedCapacity(uint64_t n, uint64_t *out) {
  if (n > UINT64_MAX - (QV_BUFFER_GROWTH_STEP - 1)) {
    return false;
  }
  *out = (n + QV_BUFFER_GROWTH_STEP - 1) / QV_BUFFER_GROWTH_STEP * QV_BUFFER_GROWTH_STEP;
  return *out <= SIZE_MAX;
}

// Grows owned storage to hold n bytes. New storage is zero-filled, and the old one is wiped
// before release: buffers carry keys and credentials.
bool grow(QVBuffer *b, uint64_t n) {
  if (n == b->m_alloc) {
    return true;
  }
  uint64_t cap = 0;
  if (!roundedCapacity(n, &cap)) {
    return false;
  }
  auto *fresh = static_cast<uint8_t *>(std::calloc(1, static_cast<size_t>(cap)));
  if (fresh == nullptr) {
    return false; // the old storage stays usable
  }
  if (b->m_write_buffer != nullptr) {
    std::memcpy(fresh, b->m_write_buffer, static_cast<size_t>(b->m_used));
    // The whole capacity is wiped, not just the used part, because QVGetBuffer lets callers write
    // beyond m_used.
    explicit_bzero(b->m_write_buffer, static_cast<size_t>(b->m_alloc));
    std::free(b->m_write_buffer);
  }
  // Both pointers have to move together, as the old block is gone and reads go through
  // m_read_buffer.
  b->m_write_buffer = fresh;
  b->m_read_buffer = fresh;
  b->m_alloc = cap;
  return true;
}

// Makes the range [offset, offset+length) writable and counts it as used. The end may lie past the
// used bytes: with 10 used, offset 20 and length 5 raise m_used to 25, and bytes 10 to 19 become
// part of the content although nobody wrote them.
bool checkLimits(QVBuffer *b, uint64_t offset, uint64_t length) {
  if (b == nullptr || offset > UINT64_MAX - length || b->m_write_buffer == nullptr) {
    return false;
  }
  uint64_t end = offset + length;
  if (end > b->m_alloc) {
    // Growing needs both flags, since grow frees the old block and must not do that to memory
    // supplied by a caller.
    if ((b->m_flags & kQVBufferDynamic) == 0 || (b->m_flags & kQVBufferAlloced) == 0 || !grow(b, end)) {
      return false;
    }
  }
  if (end > b->m_used) {
    b->m_used = end;
  }
  return true;
}

void setUsedSize(QVBuffer *b, uint64_t size) {
  // The peak is noted before m_used drops and never falls: shrinking from 100 to 40 records 100,
  // and a later shrink from 60 leaves it at 100.
  if (size < b->m_used && b->m_high_water < b->m_used) {
    b->m_high_water = b->m_used;
  }
  if (size < b->m_used && b->m_write_buffer != nullptr) {
    // Released bytes are cleared: a later write past the end must not carry old packet or
    // key bytes into the gap it leaves.
    explicit_bzero(b->m_write_buffer + size, static_cast<size_t>(b->m_used - size));
  }
  b->m_used = size;
}

QVBuffer *newRecord() {
  auto *b = static_cast<QVBuffer *>(std::calloc(1, sizeof(QVBuffer)));
  if (b != nullptr) {
    b->m_flags = kQVBufferHeapRecord;
  }
  return b;
}

// With a capacity above zero the storage is rounded up to the growth step, for fixed buffers too,
// so a request for 100 bytes accepts 1024.
QVBuffer *createOwned(uint64_t capacity, bool dynamic) {
  QVBuffer *b = newRecord();
  if (b == nullptr) {
    return nullptr;
  }
  b->m_flags |= kQVBufferAlloced | (dynamic ? static_cast<uint32_t>(kQVBufferDynamic) : 0u);
  if (capacity > 0 && !grow(b, capacity)) {
    std::free(b);
    return nullptr;
  }
  return b;
}

} // namespace

extern "C" {

QVBuffer *QVCreateDymanicBuffer(uint64_t capacity) { return createOwned(capacity, true); }

QVBuffer *QVCreateFixedBuffer(uint64_t capacity) { return createOwned(capacity, false); }

// The memory stays the caller's: without the alloced flag it is neither grown nor freed. The used
// size starts at 0, so existing content is not counted and the first append lands at the start.
QVBuffer *QVCreateFixedBufferWithData(void *memory, uint64_t size) {
  QVBuffer *b = newRecord();
  if (b == nullptr) {
    return nullptr;
  }
  if (memory != nullptr) {
    b->m_write_buffer = static_cast<uint8_t *>(memory);
    b->m_read_buffer = b->m_write_buffer;
    b->m_alloc = size;
  }
  return b;
}

QVBuffer *QVCreateConstBufferWithData(const void *data, uint64_t size) {
  QVBuffer *b = newRecord();
  if (b != nullptr) {
    QVCreateConstBuffer(b, data, size);
    // Set after the call, because QVCreateConstBuffer zeroes the whole record, flags included;
    // otherwise QVBufferFree would not release it.
    b->m_flags = kQVBufferHeapRecord;
  }
  return b;
}

void QVCreateConstBuffer(QVBuffer *record, const void *data, uint64_t size) {
  if (record == nullptr) {
    return;
  }
  // Zeroed flags mark the record as the caller's own, so QVBufferFree clears it instead of freeing
  // it. The previous content is overwritten, so a record that owns storage must not be passed.
  std::memset(record, 0, sizeof *record);
  record->m_read_buffer = static_cast<const uint8_t *>(data);
  record->m_used = data != nullptr ? size : 0;
  record->m_alloc = record->m_used;
}

void QVBufferFree(QVBuffer **buffer) {
  if (buffer == nullptr || *buffer == nullptr) {
    return;
  }
  QVBuffer *b = *buffer;
  *buffer = nullptr;
  // Storage and record are released independently, each by its own flag, so borrowed memory
  // survives even when the record is freed.
  if ((b->m_flags & kQVBufferAlloced) != 0 && b->m_write_buffer != nullptr) {
    explicit_bzero(b->m_write_buffer, static_cast<size_t>(b->m_alloc));
    std::free(b->m_write_buffer);
  }
  if ((b->m_flags & kQVBufferHeapRecord) != 0) {
    std::free(b);
  } else {
    std::memset(b, 0, sizeof *b);
  }
}

int32_t QVWriteBuffer(QVBuffer *buffer, uint64_t offset, const void *source, uint64_t length) {
  if (length > 0 && source == nullptr) {
    return -1;
  }
  if (!checkLimits(buffer, offset, length)) {
    return -1;
  }
  if (length > 0) {
    std::memmove(buffer->m_write_buffer + offset, source, static_cast<size_t>(length));
  }
  return 0;
}

int32_t QVAppendData(QVBuffer *buffer, const void *source, uint64_t length) {
  if (buffer == nullptr) {
    return -1;
  }
  // The used size is the write position, so appended bytes follow the last used one.
  return QVWriteBuffer(buffer, buffer->m_used, source, length);
}

int32_t QvAppendCharacter(QVBuffer *buffer, int character) {
  auto byte = static_cast<uint8_t>(character & 0xff);
  return QVAppendData(buffer, &byte, 1);
}

int32_t QVBufferCopy(QVBuffer *destination, uint64_t destinationOffset, const QVBuffer *source,
                     uint64_t sourceOffset, uint64_t length) {
  if (destination == nullptr || source == nullptr) {
    return -1;
  }
  // A source offset at or past the end is a success that leaves the destination unchanged.
  if (sourceOffset >= source->m_used || source->m_read_buffer == nullptr) {
    return 0; // nothing to copy
  }
  // Taken before checkLimits, which raises m_used when source and destination are the same buffer.
  // A length beyond the end is cut: with 10 used, offset 8 and length 5 copy 2 bytes, and the
  // return value does not show it.
  uint64_t available = source->m_used - sourceOffset;
  if (length > available) {
    length = available;
  }
  // Growth may move the source when it is the destination: take its address afterwards.
  if (!checkLimits(destination, destinationOffset, length)) {
    return -1;
  }
  // The ranges overlap when an insertion shifts a tail within one buffer, so memcpy would not do.
  std::memmove(destination->m_write_buffer + destinationOffset, source->m_read_buffer + sourceOffset,
               static_cast<size_t>(length));
  return 0;
}

int32_t QVBufferCat(QVBuffer *destination, const QVBuffer *source, uint64_t sourceOffset, uint64_t length) {
  if (destination == nullptr) {
    return -1;
  }
  return QVBufferCopy(destination, destination->m_used, source, sourceOffset, length);
}

int32_t QVInsertData(QVBuffer *buffer, uint64_t offset, const void *source, uint64_t length) {
  if (buffer == nullptr || (length > 0 && source == nullptr)) {
    return -1;
  }
  if (offset < buffer->m_used && length > 0) {
    // Make room first; when that fails nothing is overwritten.
    uint64_t oldUsed = buffer->m_used;
    // Moves the tail up by length: with 10 used, inserting 3 at offset 4 copies bytes 4 to 9 to 7
    // to 12 and raises the used size to 13. The write below then fills 4 to 6. At or past the end
    // there is no tail, and the call is a plain write.
    if (offset > UINT64_MAX - length || QVBufferCopy(buffer, offset + length, buffer, offset, oldUsed - offset) != 0) {
      return -1;
    }
  }
  return QVWriteBuffer(buffer, offset, source, length);
}

// Returns the start of the zeroed range for the caller to fill in; the pointer holds until the
// buffer next grows or is freed.
uint8_t *QVZeroBuffer(QVBuffer *buffer, uint64_t offset, uint64_t length) {
  if (!checkLimits(buffer, offset, length)) {
    return nullptr;
  }
  std::memset(buffer->m_write_buffer + offset, 0, static_cast<size_t>(length));
  return buffer->m_write_buffer + offset;
}

uint8_t *QVAppendZero(QVBuffer *buffer, uint64_t length) {
  if (buffer == nullptr) {
    return nullptr;
  }
  return QVZeroBuffer(buffer, buffer->m_used, length);
}

uint8_t *QVInsertZero(QVBuffer *buffer, uint64_t offset, uint64_t length) {
  if (buffer == nullptr) {
    return nullptr;
  }
  if (offset < buffer->m_used && length > 0) {
    uint64_t oldUsed = buffer->m_used;
    if (offset > UINT64_MAX - length || QVBufferCopy(buffer, offset + length, buffer, offset, oldUsed - offset) != 0) {
      return nullptr;
    }
  }
  // After the shift the opened range still holds the old bytes, so it has to be cleared
  // explicitly.
  return QVZeroBuffer(buffer, offset, length);
}

int32_t QVDeleteData(QVBuffer *buffer, uint64_t offset, uint64_t length) {
  if (buffer == nullptr || buffer->m_write_buffer == nullptr || offset >= buffer->m_used) {
    return -1;
  }
  // Comparing with the remaining size avoids adding offset and length, which could wrap. A length
  // reaching past the end just cuts the buffer at offset.
  if (length >= buffer->m_used - offset) {
    setUsedSize(buffer, offset);
    return 0;
  }
  // With 10 used, deleting 3 at offset 2 leaves a tail of 5: bytes 5 to 9 move to 2 to 6, then the
  // size becomes 7 and the leftovers at 7 to 9 are wiped.
  uint64_t tail = buffer->m_used - offset - length;
  std::memmove(buffer->m_write_buffer + offset, buffer->m_write_buffer + offset + length, static_cast<size_t>(tail));
  setUsedSize(buffer, buffer->m_used - length);
  return 0;
}

const uint8_t *QVGetData(const QVBuffer *buffer, uint64_t *usedSize) {
  if (buffer == nullptr) {
    if (usedSize != nullptr) {
      *usedSize = 0;
    }
    return nullptr;
  }
  if (usedSize != nullptr) {
    *usedSize = buffer->m_used;
  }
  return buffer->m_read_buffer;
}

// The used size is not changed, so bytes written past it through this pointer are not counted, and
// a later append writes over them.
uint8_t *QVGetBuffer(QVBuffer *buffer, uint64_t offset, uint64_t length) {
  if (buffer == nullptr || buffer->m_read_buffer == nullptr || offset > UINT64_MAX - length ||
      offset + length > buffer->m_alloc) {
    return nullptr;
  }
  // A const view hands out its read pointer; writing through it is the caller's fault.
  return const_cast<uint8_t *>(buffer->m_read_buffer) + offset;
}

uint64_t QVGetUsedBufSize(const QVBuffer *buffer) { return buffer != nullptr ? buffer->m_used : 0; }

uint64_t QVGetBufferize(const QVBuffer *buffer) { return buffer != nullptr ? buffer->m_alloc : 0; }

// Only zero against nonzero is meaningful: -1 also stands for a missing buffer or unequal sizes,
// so the sign gives no order. Two empty buffers are equal even without storage.
int QVBufferCmp(const QVBuffer *a, const QVBuffer *b) {
  if (a == nullptr || b == nullptr || a->m_used != b->m_used) {
    return -1;
  }
  if (a->m_used == 0) {
    return 0;
  }
  if (a->m_read_buffer == nullptr || b->m_read_buffer == nullptr) {
    return -1;
  }
  return std::memcmp(a->m_read_buffer, b->m_read_buffer, static_cast<size_t>(a->m_used));
}

} // extern "C"
