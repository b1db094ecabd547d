// Brings an IKEv2 tunnel up against a real gateway with the engine's own IKE glue, the IKEv2
// engine and the kit's ESP, over one UDP socket and a TUN device (the IKEv1 lab client's frame
// with IKEv2 intake). A stand-in for the provider's transport layer.
//
//   kova_ikev2_tunnel_client --gateway A --local A --psk TEXT [--dh 14] [--hash 4]
//                            [--route NET/LEN] [--status FILE] [--seconds N]
//
// Prints "CONNECTED <inner address> dns <address>" once the child SA is installed and the
// tunnel device carries the address; "STATUS <code>" when the engine publishes an end.
#include <csignal>
#include <cstdlib>
#include <string>

#include "ike/core/ike.h"
#include "lab_client_common.h"

namespace lab = kova::lab;

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  VpnConnection *c = lab::newConnection(2, 1);
  int seconds = lab::parseOptions(argc, argv, c, [c](const std::string &k, const std::string &v) {
    if (k == "--psk") c->m_psk = v;
    else if (k == "--ike-life") c->m_ike_lifetime = std::atoi(v.c_str());
    else return false;
    return true;
  });
  lab::applyCredentials(c);
  kova::platform::PollEventLoop loop;
  if (!lab::start(c, loop))
    return 2;
  lab::setIkeIntake(lab::ikev2Intake);
  set_ike_glue_host(lab::glueHost());
  return lab::runEngine(c, loop, seconds);
}
