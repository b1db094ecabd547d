// Arbitrary bytes on the manager-provider channel: the decoder must never read out of bounds
// and must stop at the first impossible length.
#include <cstddef>
#include <cstdint>

#include "platform/netext/frame_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kova::netext::FrameDecoder d;
  size_t cut = size ? data[0] % 17 + 1 : 1;
  for (size_t off = 0; off < size; off += cut) {
    d.feed(data + off, off + cut <= size ? cut : size - off);
    while (auto f = d.next())
      (void)kova::netext::encodeFrame(*f);
  }
  return 0;
}
