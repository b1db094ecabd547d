// ZarvoPacketTunnel: the tunnel provider process, started by the application's tunnel
// manager with its end of the control channel.
#include "tunnel/provider/packet_tunnel_provider.h"

int main(int argc, char **argv) { return zarvoPacketTunnelMain(argc, argv); }
