// Drives a dynamic and a fixed QVBuffer with a random sequence of operations and checks each
// against a plain byte-string model.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/buffer/qv_buffer.h"

namespace {

struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
};

std::string contents(const QVBuffer *b) {
  uint64_t n = 0;
  const uint8_t *p = QVGetData(b, &n);
  return n ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
}

#define check(ok) \
  do { \
    if (!(ok)) { \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #ok); \
      std::abort(); \
    } \
  } while (0)

// Applies one operation to the buffer and the model; the model follows only what succeeded.
void step(QVBuffer *b, std::string &model, uint64_t cap, bool dynamic, Reader &r) {
  uint8_t op = r.byte() % 6;
  uint64_t off = r.word() % 3000;
  uint64_t len = r.word() % 1500;
  std::string data(len, static_cast<char>(r.byte()));
  auto fits = [&](uint64_t end) { return dynamic || end <= cap; };
  switch (op) {
  case 0: { // write
    int rc = QVWriteBuffer(b, off, data.data(), len);
    check((rc == 0) == fits(off + len));
    if (rc == 0) {
      if (model.size() < off + len) model.resize(off + len, '\0');
      model.replace(off, len, data);
    }
    break;
  }
  case 1: { // append
    int rc = QVAppendData(b, data.data(), len);
    check((rc == 0) == fits(model.size() + len));
    if (rc == 0) model += data;
    break;
  }
  case 2: { // insert
    uint64_t before = QVGetUsedBufSize(b);
    int rc = QVInsertData(b, off, data.data(), len);
    if (rc == 0) {
      if (off < model.size()) model.insert(off, data);
      else {
        model.resize(off, '\0');
        model += data;
      }
    } else {
      check(QVGetUsedBufSize(b) == before);
    }
    break;
  }
  case 3: { // delete
    QVDeleteData(b, off, len);
    if (off < model.size()) model.erase(off, len);
    break;
  }
  case 4: { // zero
    uint8_t *z = QVZeroBuffer(b, off, len);
    check((z != nullptr) == fits(off + len));
    if (z) {
      if (model.size() < off + len) model.resize(off + len, '\0');
      model.replace(off, len, std::string(len, '\0'));
    }
    break;
  }
  default: { // insert zeros
    uint8_t *z = QVInsertZero(b, off, len);
    if (z) {
      if (off < model.size()) model.insert(off, std::string(len, '\0'));
      else model.resize(off + len, '\0');
    }
    break;
  }
  }
  check(contents(b) == model);
  check(QVGetUsedBufSize(b) <= QVGetBufferize(b));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader r{data, size};
  QVBuffer *dyn = QVCreateDymanicBuffer(r.byte());
  QVBuffer *fixed = QVCreateFixedBuffer(2048);
  std::string dynModel, fixedModel;
  for (int i = 0; i < 32 && r.n > 0; ++i) {
    // A dynamic buffer made with no capacity takes nothing; only one with storage is driven.
    if (QVGetBufferize(dyn) != 0) {
      step(dyn, dynModel, QVGetBufferize(dyn), true, r);
    }
    step(fixed, fixedModel, QVGetBufferize(fixed), false, r);
  }
  QVBufferFree(&dyn);
  QVBufferFree(&fixed);
  return 0;
}
