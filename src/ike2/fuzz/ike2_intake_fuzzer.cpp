// Arbitrary datagrams into IKEv2 intake. The first byte picks the SA state (waiting for the
// IKE_SA_INIT response, or keyed), the marker and the sender port.
#include <vector>

#include "ike2/fuzz/ike2_fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 70000)
    return 0;
  uint8_t mode = data[0];
  ikeSa *sa = ike2_fuzz::setUp((mode & 0x10) != 0);
  if (sa) {
    std::vector<uint8_t> dg(data + 1, data + size);
    vsk_ipaddr gw = ike2_fuzz::gateway();
    int marked = mode & 1;
    uint16_t port = (mode & 2) ? 4500 : 500;
    IKE2_msgRecv(&gw, port, dg.data(), static_cast<uint32_t>(dg.size()), 0, marked);
  }
  ike2_fuzz::tearDown();
  return 0;
}
