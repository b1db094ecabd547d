#include "tunnel/engine/vpn_connection.h"

// Row 0: IKE and ESP over UDP. Row 1: the TCP 443 encapsulation. The provider's assembly fills
// the operations of both rows.
TunnelSuite g_tunnelSuite[2] = {
    {1, kTunnelKindUdp, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1, kTunnelKindTcp443, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
