// Gateway-controlled bytes through the certificate layer: received CERT payloads sorted and
// validated (no host hooks, so validation ends early but every certificate is parsed), and an
// ID payload held against a certificate. First byte: how many certificates (0-8) the rest holds,
// each behind a 2-byte length; what follows is the ID payload.
#include "ike/cert/ike_cert.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  size_t count = data[0] % 9, pos = 1;
  ikeSa sa{};
  ikeMsgContext ctx{};
  ctx.sa = &sa;
  std::vector<std::vector<uint8_t>> held;
  for (size_t i = 0; i < count && pos + 2 <= size; ++i) {
    size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (n > size - pos)
      n = size - pos;
    held.emplace_back(data + pos, data + pos + n);
    pos += n;
  }
  for (auto &h : held)
    ctx.certs[ctx.numCerts++] = {h.data(), static_cast<uint32_t>(h.size())};
  sort_certificate_chain(&ctx);
  AsymmetricKey *key = nullptr;
  uint8_t alg = 0;
  if (IKE_certGetKey(&ctx, &key, &alg, nullptr) >= 0)
    IKE_certFreeKey(&key);
  std::vector<uint8_t> id(data + pos, data + size);
  if (!held.empty())
    IKE_certCheckPeerId(id.data(), static_cast<uint32_t>(id.size()), held[0].data(),
                        static_cast<uint32_t>(held[0].size()));
  return 0;
}
