// ZarvoPacketTunnel: the tunnel provider process, started by the application's tunnel
// manager with its end of the control channel.
#include "cryptomodule/qvcrypto.h"
#include "support/log/logger.h"
#include "tunnel/assembly/provider_assembly.h"
#include "tunnel/provider/packet_tunnel_provider.h"

int main(int argc, char **argv) {
  // The crypto module ran its self test when it was loaded; while it has failed, every kit
  // entry refuses work, so say why before the first exchange fails.
  if (int32_t status = qvcrypto_selfTestStatus(); status != 0) {
    QVLOG(kLogError, kLogModuleTunnel, "Crypto module self test failed (%d, forced test \"%s\"); connections will fail",
          status, qvcrypto_forcedTest());
  }
  // The engine's parts, put together in one list. An incomplete assembly installs nothing:
  // the provider still runs and answers every start with the configuration error.
  kova_provider_assemble();
  return zarvoPacketTunnelMain(argc, argv);
}
