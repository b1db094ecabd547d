// Links the provider's entry with the IKE glue and a data-path stand-in, so a symbol clash or a
// missing operation between the engine and the glue shows up before the real data path lands.
// The inbound path (ipsec_permit) is the real one from the mode-configuration library.
#include <cstdint>

#include "tunnel/provider/packet_tunnel_provider.h"

struct VpnConnection;
void ipsec_apply(VpnConnection *, uint8_t *, int32_t) {}
void ipsecssl_apply(VpnConnection *, uint8_t *, int32_t) {}

int main(int argc, char **argv) {
  // Built, not run: the entry is only referenced so the whole provider links.
  if (argc < 0)
    return zarvoPacketTunnelMain(argc, argv);
  return 0;
}
