/*
 * Exercises a byte buffer in its growing, fixed-size and read-only forms through writes, inserts,
 * deletes and copies. The tests compare the used size, the capacity and the bytes themselves after
 * these calls, and check that refused calls leave them as they were. A small holder frees each
 * buffer at the end of its scope, and a helper copies the used bytes into a string for comparison.
 * Much of the checking sits at the edges, where a size reaches the capacity or a sum of offset and
 * length would wrap.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/buffer/qv_buffer.h"

namespace {

// Uses the reported length instead of looking for a terminator, so zero bytes inside the buffer
// take part in comparisons.
std::string contents(const QVBuffer *b) {
  uint64_t n = 0;
  const uint8_t *p = QVGetData(b, &n);
  return p ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
}

// Frees its buffer when a test ends, also when an ASSERT leaves early. Use one holder for each
// buffer, since two would free it twice.
struct Owned {
  QVBuffer *b;
  explicit Owned(QVBuffer *buf) : b(buf) {}
  ~Owned() { QVBufferFree(&b); }
};

TEST(QVBuffer, DynamicGrowthInStepsOf1024) {
  Owned d(QVCreateDymanicBuffer(100));
  ASSERT_TRUE(d.b);
  // The requested 100 bytes are rounded up to the first step of 1024.
  EXPECT_EQ(QVGetBufferize(d.b), 1024u);
  EXPECT_EQ(QVAppendData(d.b, "hello", 5), 0);
  EXPECT_EQ(QVGetUsedBufSize(d.b), 5u);

  // 5 + 1015 = 1020 bytes still fit into 1024. The next 10 make 1030 and force the step to 2048.
  std::string fill(1015, 'x');
  ASSERT_EQ(QVAppendData(d.b, fill.data(), fill.size()), 0);
  EXPECT_EQ(QVGetUsedBufSize(d.b), 1020u);
  ASSERT_EQ(QVAppendData(d.b, "0123456789", 10), 0);
  EXPECT_EQ(QVGetBufferize(d.b), 2048u);
  EXPECT_EQ(contents(d.b), "hello" + fill + "0123456789");

  // Growth is zero-filled: the gap left by a write far past the end reads as zeros.
  ASSERT_EQ(QVWriteBuffer(d.b, 3000, "z", 1), 0);
  // The write ends at byte 3001, and the next multiple of 1024 is 3072.
  EXPECT_EQ(QVGetBufferize(d.b), 3072u);
  const uint8_t *p = QVGetData(d.b, nullptr);
  for (uint64_t i = 1030; i < 3000; ++i) ASSERT_EQ(p[i], 0) << i;

  // A request for zero bytes still gives a buffer, but one that takes no data.
  Owned none(QVCreateDymanicBuffer(0));
  ASSERT_TRUE(none.b);
  EXPECT_EQ(QVAppendData(none.b, "hello", 5), -1);
  EXPECT_EQ(QVGetUsedBufSize(none.b), 0u);
}

TEST(QVBuffer, FixedOverCallerMemoryStopsAtItsSize) {
  uint8_t mem[16] = {};
  // Here the capacity is exactly the 16 bytes of the array, without rounding, and writes land in
  // the array itself, which is why the test can check mem directly.
  Owned f(QVCreateFixedBufferWithData(mem, sizeof mem));
  ASSERT_TRUE(f.b);
  EXPECT_EQ(QVWriteBuffer(f.b, 0, "0123456789abcdef", 16), 0);
  EXPECT_EQ(QvAppendCharacter(f.b, 'X'), -1);
  EXPECT_EQ(QVGetUsedBufSize(f.b), 16u);
  EXPECT_EQ(std::memcmp(mem, "0123456789abcdef", 16), 0);
  EXPECT_EQ(QVWriteBuffer(f.b, 10, "0123456789", 10), -1); // fails whole, changes nothing
  EXPECT_EQ(std::memcmp(mem, "0123456789abcdef", 16), 0);
  // Inserting needs room to shift; when there is none nothing is overwritten.
  EXPECT_EQ(QVInsertData(f.b, 0, "A", 1), -1);
  EXPECT_EQ(std::memcmp(mem, "0123456789abcdef", 16), 0);

  Owned fixed(QVCreateFixedBuffer(10));
  // A fixed buffer with its own storage is rounded up like a dynamic one, but 1025 bytes are then
  // refused instead of making it grow.
  EXPECT_EQ(QVGetBufferize(fixed.b), 1024u);
  std::string big(1025, 'q');
  EXPECT_EQ(QVAppendData(fixed.b, big.data(), big.size()), -1);
  EXPECT_EQ(QVGetBufferize(fixed.b), 1024u);
}

TEST(QVBuffer, ConstViewRefusesWrites) {
  static const char data[] = "abcd";
  // The view starts out full: all 4 bytes count as used without any write.
  Owned c(QVCreateConstBufferWithData(data, 4));
  EXPECT_EQ(QVGetUsedBufSize(c.b), 4u);
  EXPECT_EQ(QVGetBufferize(c.b), 4u);
  EXPECT_EQ(QVAppendData(c.b, "e", 1), -1);
  EXPECT_EQ(QVWriteBuffer(c.b, 0, "e", 1), -1);
  EXPECT_EQ(QVZeroBuffer(c.b, 0, 1), nullptr);
  EXPECT_EQ(QVDeleteData(c.b, 0, 1), -1);
  EXPECT_EQ(contents(c.b), "abcd");

  // This record lives on the stack, so freeing it may only clear the pointer passed in.
  QVBuffer record{};
  QVCreateConstBuffer(&record, data, 4);
  EXPECT_EQ(contents(&record), "abcd");
  QVBuffer *alias = &record;
  QVBufferFree(&alias); // a caller's record is not freed
  EXPECT_EQ(alias, nullptr);
}

TEST(QVBuffer, InsertAtAndBeyondEnd) {
  Owned d(QVCreateDymanicBuffer(16));
  // Inserting past the end of an empty buffer leaves a gap: 20 + 7 = 27 bytes count as used. The
  // 20 bytes in front can be filled in later as a header.
  QVInsertData(d.b, 20, "payload", 7);
  EXPECT_EQ(QVGetUsedBufSize(d.b), 27u);
  // The pointer leads straight into the storage, so writing through it changes the content but not
  // the used size. Take it again after any call that may grow the buffer.
  uint8_t *header = QVGetBuffer(d.b, 0, 20);
  ASSERT_NE(header, nullptr);
  std::memset(header, 'H', 20);
  EXPECT_EQ(contents(d.b), std::string(20, 'H') + "payload");

  QVInsertData(d.b, 20, "++", 2);
  EXPECT_EQ(contents(d.b), std::string(20, 'H') + "++payload");
  uint8_t *z = QVInsertZero(d.b, 0, 3);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(contents(d.b), std::string(3, '\0') + std::string(20, 'H') + "++payload");

  // QVGetBuffer checks the capacity, not the used size.
  EXPECT_NE(QVGetBuffer(d.b, 1000, 24), nullptr);
  EXPECT_EQ(QVGetBuffer(d.b, 1000, 25), nullptr);
  // The sum of offset and length would wrap around to 1 and seem to fit, so the check has to catch
  // the overflow.
  EXPECT_EQ(QVGetBuffer(d.b, UINT64_MAX, 2), nullptr);
}

TEST(QVBuffer, InsertGrowingAcrossStorageMove) {
  Owned d(QVCreateDymanicBuffer(1));
  std::string body(1020, 'b');
  ASSERT_EQ(QVAppendData(d.b, body.data(), body.size()), 0);
  std::string head(100, 'h');
  // 1020 + 100 = 1120 bytes exceed 1024, so the storage must grow before the old bytes are
  // shifted. The shift has to use the new storage.
  ASSERT_EQ(QVInsertData(d.b, 0, head.data(), head.size()), 0);
  EXPECT_EQ(contents(d.b), head + body);
  EXPECT_EQ(QVGetBufferize(d.b), 2048u);
}

TEST(QVBuffer, DeleteKeepsHighWaterMark) {
  struct Case {
    uint64_t offset, length;
    const char *after;
    // The mark starts at 0 and is set by a delete to the size used before it. Deleting 4 of 8
    // bytes leaves 4 used and a mark of 8, while a delete that removes nothing leaves it at 0.
    uint64_t highWater;
  } cases[] = {
      {2, 4, "abgh", 8},
      {6, 100, "abcdef", 8},    // past the end: cut at the offset
      {8, 1, "abcdefgh", 0},    // at the used size: nothing
      {20, 1, "abcdefgh", 0},   // beyond: nothing
      {0, 8, "", 8},
  };
  for (const auto &c : cases) {
    Owned d(QVCreateDymanicBuffer(8));
    ASSERT_EQ(QVAppendData(d.b, "abcdefgh", 8), 0);
    QVDeleteData(d.b, c.offset, c.length);
    EXPECT_EQ(contents(d.b), c.after) << c.offset << "+" << c.length;
    EXPECT_EQ(d.b->m_high_water, c.highWater) << c.offset << "+" << c.length;
  }
}

TEST(QVBuffer, BytesReleasedByDeleteDoNotReappear) {
  Owned d(QVCreateDymanicBuffer(64));
  ASSERT_EQ(QVAppendData(d.b, "secret-key-bytes", 16), 0);
  QVDeleteData(d.b, 0, 16);
  // Byte 20 lies within the first 1024, so the buffer does not grow and its zero-fill on growth
  // cannot help. The 16 old bytes must have been cleared on their own.
  ASSERT_EQ(QVWriteBuffer(d.b, 20, "x", 1), 0);
  EXPECT_EQ(contents(d.b), std::string(20, '\0') + "x");
}

TEST(QVBuffer, CopyCatAndCompare) {
  Owned a(QVCreateDymanicBuffer(8));
  Owned b(QVCreateDymanicBuffer(8));
  QVAppendData(a.b, "abcd", 4);
  QVAppendData(b.b, "abc", 3);
  // Here -1 means "different" and not "smaller": the first buffer is the longer one, and comparing
  // with null gives -1 as well.
  EXPECT_EQ(QVBufferCmp(a.b, b.b), -1);
  QvAppendCharacter(b.b, 0x164); // low byte 'd'
  EXPECT_EQ(QVBufferCmp(a.b, b.b), 0);
  EXPECT_EQ(QVBufferCmp(a.b, nullptr), -1);

  // From offset 2 only "cd" is left in the source, so 2 bytes are copied instead of 100.
  ASSERT_EQ(QVBufferCat(a.b, b.b, 2, 100), 0); // cut to the source's used bytes
  EXPECT_EQ(contents(a.b), "abcdcd");
  EXPECT_EQ(QVBufferCat(a.b, b.b, 4, 1), 0);  // nothing to copy
  EXPECT_EQ(contents(a.b), "abcdcd");
  // Source and target overlap by 3 bytes. A plain forward copy would repeat the first "a" and give
  // "aaaaad".
  ASSERT_EQ(QVBufferCopy(a.b, 1, a.b, 0, 4), 0); // overlapping
  EXPECT_EQ(contents(a.b), "aabcdd");
  EXPECT_NE(QVAppendZero(a.b, 2), nullptr);
  EXPECT_EQ(QVGetUsedBufSize(a.b), 8u);
}

TEST(QVBuffer, NullAndOverflowArguments) {
  EXPECT_EQ(QVGetUsedBufSize(nullptr), 0u);
  EXPECT_EQ(QVGetBufferize(nullptr), 0u);
  // Starts with a value other than zero to show that the length is set even when there is no
  // buffer.
  uint64_t n = 99;
  EXPECT_EQ(QVGetData(nullptr, &n), nullptr);
  EXPECT_EQ(n, 0u);
  QVBufferFree(nullptr);
  QVBuffer *none = nullptr;
  QVBufferFree(&none);
  EXPECT_EQ(QVAppendData(nullptr, "a", 1), -1);
  Owned d(QVCreateDymanicBuffer(8));
  EXPECT_EQ(QVWriteBuffer(d.b, UINT64_MAX, "a", 1), -1);
  // Unlike the line above, this sum does not wrap, so the refusal has to come from the size
  // itself.
  EXPECT_EQ(QVWriteBuffer(d.b, UINT64_MAX - 100, "a", 1), -1); // too large to allocate
  EXPECT_EQ(QVAppendData(d.b, nullptr, 4), -1);
  // None of the refused calls may have moved the used size.
  EXPECT_EQ(QVGetUsedBufSize(d.b), 0u);
}

} // namespace
