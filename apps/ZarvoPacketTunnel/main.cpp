// ZarvoPacketTunnel: the tunnel provider process, started by the application's tunnel
// manager with its end of the control channel.
#include "cryptomodule/qvcrypto.h"
#include "support/log/logger.h"
#include "tunnel/provider/packet_tunnel_provider.h"
#ifdef KOVA_HAVE_DATAPATH_GLUE
#include "tunnel/datapath/datapath_glue.h"
#endif
#ifdef KOVA_HAVE_CERT_GLUE
#include "tunnel/certglue/cert_glue.h"
#endif

int main(int argc, char **argv) {
  // The crypto module ran its self test when it was loaded; while it has failed, every kit
  // entry refuses work, so say why before the first exchange fails.
  if (int32_t status = qvcrypto_selfTestStatus(); status != 0) {
    QVLOG(kLogError, kLogModuleTunnel, "Crypto module self test failed (%d, forced test \"%s\"); connections will fail",
          status, qvcrypto_forcedTest());
  }
#ifdef KOVA_HAVE_DATAPATH_GLUE
  // The UDP endpoint, ESP path, TCP 443 fallback, timers and watchers join the IKE glue.
  kova_datapath_install();
#endif
#ifdef KOVA_HAVE_CERT_GLUE
  // Certificate logins and EAP-TLS: identity, signatures and gateway chain checks. After the
  // data path, whose endpoint close it wraps.
  kova_certificates_install();
#endif
  return zarvoPacketTunnelMain(argc, argv);
}
