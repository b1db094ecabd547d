// Brings an IKEv1 tunnel up against a real gateway with the engine's own IKE glue, the
// IKEv1 exchanges and the kit's ESP, over one UDP socket and a TUN device. A stand-in for the
// provider's transport layer, so the lab can check the negotiation end to end.
//
//   kova_ikev1_lab_client --gateway A --local A --psk TEXT --user U --password P
//                         [--prompt] [--dh 14] [--hash 4] [--transforms 0x8000] [--route NET/LEN]
//                         [--status FILE] [--seconds N]
//
// Prints "CONNECTED <inner address>" once the child SA is installed and the tunnel device
// carries the address; "STATUS <code>" when the engine publishes an end; "PROMPT" when XAuth
// asks the user (answered after a short pause with --user/--password through the parked path).
#include <csignal>
#include <cstdlib>
#include <string>

#include "ike/core/ike.h"
#include "ike/v1/ikev1.h"
#include "ike_v1/seeded_random.h"
#include "lab_client_common.h"

namespace lab = kova::lab;

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  VpnConnection *c = lab::newConnection(1, 1);
  bool dpdGiven = false;
  int seconds = lab::parseOptions(argc, argv, c, [&](const std::string &k, const std::string &v) {
    if (k == "--psk") c->m_psk = v;
    else if (k == "--dpd") {
      c->m_dpd_interval = std::atoi(v.c_str());
      dpdGiven = true;
    }
    else if (k == "--record") lab::record = std::fopen(v.c_str(), "w");
    else if (k == "--seed") {
      kova::test::seedRandom(std::strtoull(v.c_str(), nullptr, 0));
      IKE_setRandom(kova::test::seededRandom);
    }
    else if (k == "--pfs") c->m_pfs = std::atoi(v.c_str());
    else if (k == "--drop") {
      for (size_t p = 0; p < v.size();) {
        size_t q = v.find(',', p);
        lab::drop.push_back(std::atoi(v.substr(p, q - p).c_str()));
        p = q == std::string::npos ? v.size() : q + 1;
      }
    }
    else return false;
    return true;
  });
  lab::applyCredentials(c);
  kova::platform::PollEventLoop loop;
  if (!lab::start(c, loop))
    return 2;
  lab::setIkeIntake(lab::ikev1Intake);
  IkeGlueHost host = lab::glueHost();
  host.createIkeEp = lab::openIkeSocketRecorded;
  set_ike_glue_host(host);
  return lab::runEngine(c, loop, seconds, [&] {
    // A lab run need not wait a minute of silence before the first liveness query.
    if (dpdGiven)
      IKE_ikeSettings()->dpdIdleTime = static_cast<uint32_t>(c->m_dpd_interval);
  });
}
