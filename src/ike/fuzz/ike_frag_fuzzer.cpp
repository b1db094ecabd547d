// Feeds a sequence of fragment messages to one SA's reassembly. Input: records of a 2-byte
// big-endian length followed by that many bytes, each handed to IKE_fragRecv.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ike/core/ike.h"

namespace {
uint64_t g_now = 1000;
uint64_t clock() { return g_now; }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  IKE_setClock(clock);
  ikeSa sa{};
  sa.flags = IKE_SA_FLAG_USED;
  sa.state = IKE_STATE_MAIN_I2;
  sa.fragAllowed = 1;
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t len = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (len > size - pos)
      len = size - pos;
    std::vector<uint8_t> msg(data + pos, data + pos + len);
    pos += len;
    int isFrag = 0;
    if (IKE_fragCheckFragment(msg.data(), static_cast<uint32_t>(msg.size()), &isFrag) < 0 || !isFrag)
      continue;
    ikeMsgContext ctx{};
    ctx.sa = &sa;
    ctx.buf = msg.data();
    ctx.msgLen = static_cast<uint32_t>(msg.size());
    int complete = 0;
    if (IKE_fragRecv(&ctx, &complete) >= 0 && complete) {
      // The reassembled header must describe exactly what was built.
      const uint8_t *h = ctx.buf;
      uint32_t l = static_cast<uint32_t>(h[24]) << 24 | h[25] << 16 | h[26] << 8 | h[27];
      if (l != ctx.msgLen || l > kIkeReassembledMax)
        std::abort();
      std::free(ctx.buf);
    }
  }
  IKE_flushFragReassemble(&sa);
  return 0;
}
