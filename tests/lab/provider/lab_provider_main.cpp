// The provider process over the IKE test double: the double plays the gateway from the
// environment (tests/tunnel/ike_double). Used only by the lab tests.
#include "ike_double/ike_double.h"
#include "tunnel/provider/packet_tunnel_provider.h"

int main(int argc, char **argv) {
  ike_double::install();
  ike_double::setOnConnect(ike_double::playGatewayFromEnvironment);
  return zarvoPacketTunnelMain(argc, argv);
}
