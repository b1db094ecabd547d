// Notify, Delete, AUTH_LIFETIME, R-U-THERE and PPK_IDENTITY readers on arbitrary bodies: no
// read past the body, values within their bounds.
#include <cstdlib>
#include <vector>

#include "ike2/info/ike2_info.h"
#include "ike2/ppk/ike2_ppk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> body(data, data + size);  // exact size, so ASan sees any overread
  uint32_t len = static_cast<uint32_t>(body.size());
  ike2Notify n;
  if (IKE2_readNotify(body.data(), len, n) == 0) {
    if (n.data + n.dataLen != body.data() + len)
      abort();
    uint32_t secs = 0;
    if (IKE2_readAuthLifetime(n, &secs) == 0 && secs != 0 && (secs < 300 || secs > 86400))
      abort();
    std::vector<uint8_t> ack;
    IKE2_rUThereAck(n, ack);
    uint8_t id[kIke2PpkMaxIdentity + 2];
    uint16_t idLen = 0;
    if (IKE2_ppkReadIdentity(n.data, n.dataLen, id, &idLen) == 1 && idLen > kIke2PpkMaxIdentity)
      abort();
  }
  ike2Delete d;
  if (IKE2_readDelete(body.data(), len, d) == 0 && d.spis.size() * 4 + 4 > len)
    abort();
  std::vector<ike2ChildSpis> own = {{3, 1, 2}, {2, 3, 4}};
  std::vector<size_t> rm;
  std::vector<uint32_t> reply;
  IKE2_planChildDelete(d, own, rm, reply);
  if (rm.size() != reply.size() || rm.size() > own.size())
    abort();
  return 0;
}
