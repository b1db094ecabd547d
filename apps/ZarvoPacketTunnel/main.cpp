// ZarvoPacketTunnel: the tunnel provider process, started by the application's tunnel
// manager with its end of the control channel.
#include "tunnel/provider/packet_tunnel_provider.h"
#ifdef KOVA_HAVE_DATAPATH_GLUE
#include "tunnel/datapath/datapath_glue.h"
#endif

int main(int argc, char **argv) {
#ifdef KOVA_HAVE_DATAPATH_GLUE
  // The UDP endpoint, ESP path, TCP 443 fallback, timers and watchers join the IKE glue.
  kova_datapath_install();
#endif
  return zarvoPacketTunnelMain(argc, argv);
}
