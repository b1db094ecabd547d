// Feeds a stream of length-prefixed datagrams into one reassembly store; the store must stay
// within its bounds and every reassembled message must carry the length it claims.
#include <cstdlib>
#include <vector>

#include "ike2/fragment/ike2_frag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Ike2FragStore store;
  uint64_t now = 0;
  std::vector<uint8_t> out;
  size_t off = 0;
  while (off + 3 <= size) {
    uint16_t n = static_cast<uint16_t>(data[off] << 8 | data[off + 1]);
    uint8_t step = data[off + 2];
    off += 3;
    if (n > size - off)
      n = static_cast<uint16_t>(size - off);
    now += static_cast<uint64_t>(step) * 1000;
    bool complete = false;
    // Accept a reassembled message only when its last octet is even: exercises the alternates.
    auto verify = [](const uint8_t *m, size_t len) { return len > 0 && (m[len - 1] & 1) == 0; };
    store.add(data + off, n, now, verify, out, complete);
    if (complete) {
      if (out.size() < kIke2HdrLen)
        abort();
      uint32_t claimed = static_cast<uint32_t>(out[24]) << 24 | out[25] << 16 | out[26] << 8 | out[27];
      if (claimed != out.size())
        abort();
    }
    if (store.bytes() > kIkeReassembledMax || store.pieces() > 64)
      abort();
    off += n;
  }
  return 0;
}
