// Growable, fixed and read-only byte buffers for packets and messages under construction.
// Plain C interface; a buffer is used by one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kQVBufferAlloced = 1u << 0, // storage belongs to the buffer
  kQVBufferDynamic = 1u << 1, // storage grows on demand
  kQVBufferHeapRecord = 1u << 2, // the record itself was allocated here (freed by QVBufferFree)
};

// Storage grows in steps of this many bytes.
#define QV_BUFFER_GROWTH_STEP 1024u

typedef struct QVBuffer {
  const uint8_t *m_read_buffer; // where reads start; the write storage unless const
  uint64_t m_used;              // bytes in use
  uint8_t *m_write_buffer;      // where writes go; none for a const buffer
  uint64_t m_high_water;        // largest used size before the last shrink
  uint64_t m_alloc;             // capacity in bytes
  uint32_t m_flags;
} QVBuffer;

QVBuffer *QVCreateDymanicBuffer(uint64_t capacity);
QVBuffer *QVCreateFixedBuffer(uint64_t capacity);
QVBuffer *QVCreateFixedBufferWithData(void *memory, uint64_t size);
QVBuffer *QVCreateConstBufferWithData(const void *data, uint64_t size);
// Turns a caller's zero-filled record into a const view; QVBufferFree leaves such a record alone.
void QVCreateConstBuffer(QVBuffer *record, const void *data, uint64_t size);
// Clears *buffer; owned storage is wiped before it is freed.
void QVBufferFree(QVBuffer **buffer);

int32_t QVWriteBuffer(QVBuffer *buffer, uint64_t offset, const void *source, uint64_t length);
int32_t QVAppendData(QVBuffer *buffer, const void *source, uint64_t length);
int32_t QvAppendCharacter(QVBuffer *buffer, int character);
// Returns 0, or -1 when nothing was inserted.
int32_t QVInsertData(QVBuffer *buffer, uint64_t offset, const void *source, uint64_t length);
int32_t QVBufferCopy(QVBuffer *destination, uint64_t destinationOffset, const QVBuffer *source,
                     uint64_t sourceOffset, uint64_t length);
int32_t QVBufferCat(QVBuffer *destination, const QVBuffer *source, uint64_t sourceOffset, uint64_t length);
uint8_t *QVZeroBuffer(QVBuffer *buffer, uint64_t offset, uint64_t length);
uint8_t *QVAppendZero(QVBuffer *buffer, uint64_t length);
uint8_t *QVInsertZero(QVBuffer *buffer, uint64_t offset, uint64_t length);
int32_t QVDeleteData(QVBuffer *buffer, uint64_t offset, uint64_t length);

const uint8_t *QVGetData(const QVBuffer *buffer, uint64_t *usedSize);
// Place of [offset, offset+length) when it lies within the capacity (not only the used bytes).
uint8_t *QVGetBuffer(QVBuffer *buffer, uint64_t offset, uint64_t length);
uint64_t QVGetUsedBufSize(const QVBuffer *buffer);
uint64_t QVGetBufferize(const QVBuffer *buffer);
// memcmp of the used bytes when both exist with equal used sizes; -1 otherwise.
int QVBufferCmp(const QVBuffer *a, const QVBuffer *b);

#ifdef __cplusplus
}
#endif
