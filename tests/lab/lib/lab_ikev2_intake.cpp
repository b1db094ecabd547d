// Apart from the rest so that IKEv1 clients do not pull the IKEv2 engine in.
#include "ike/core/ike2_port.h"
#include "lab_client_common.h"

namespace kova::lab {

bool ikev2Intake(const vsk_ipaddr *src, uint16_t port, uint8_t *d, uint32_t n) {
  if (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0) {
    IKE2_msgRecv(src, port, d, n, 0, 1);
    return true;
  }
  if (port == 500) {
    IKE2_msgRecv(src, port, d, n, 0, 0);
    return true;
  }
  return false;
}

}  // namespace kova::lab
