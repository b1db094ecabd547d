// Arbitrary inner payloads inside a correctly protected IKE_AUTH response: the input is the
// plaintext of the Encrypted payload (first byte: type of the first inner payload), so the
// fuzzer reaches every IKE_AUTH payload reader behind the integrity check.
#include <vector>

#include "ike2/fuzz/ike2_fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 60000)
    return 0;
  ikeSa *sa = ike2_fuzz::setUp(true);
  if (ike2::SaState *stp = sa ? ike2::state(sa) : nullptr) {
    ike2::SaState &st = *stp;
    uint8_t hdr[ike2::kHdrLen] = {0};
    std::memset(hdr, 0x41, 8);
    std::memset(hdr + 8, 0x42, 8);
    hdr[17] = 0x20;
    hdr[18] = ike2::XCHG_AUTH;
    hdr[19] = ike2::HDR_RESPONSE;
    hdr[23] = 1;
    ike2::SkParams p{st.encrId, st.keys.er(), st.keys.encLen, st.integId, st.keys.ar(), st.keys.integLen};
    ike2::Bytes inner(data + 1, data + size), msg;
    if (ike2::skProtect(hdr, data[0], inner, p, msg) == 0) {
      msg.insert(msg.begin(), 4, 0);
      vsk_ipaddr gw = ike2_fuzz::gateway();
      IKE2_msgRecv(&gw, 4500, msg.data(), static_cast<uint32_t>(msg.size()), 0, 1);
    }
  }
  ike2_fuzz::tearDown();
  return 0;
}
