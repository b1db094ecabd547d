#include "tunnel/engine/vpn_connection.h"

// Row 0: IKE and ESP over UDP. Row 1: the TCP 443 encapsulation; only m_apply differs.
const TunnelSuite g_tunnelSuite[2] = {
    {1, kTunnelKindUdp, isakmp_init, isakmp_cleanup, isakmp_connect, isakmp_close, isakmp_authhdlr,
     isakmp_bannerhdlr, isakmp_envhdlr, isakmp_exithdlr, ipsec_apply, ipsec_permit},
    {1, kTunnelKindTcp443, isakmp_init, isakmp_cleanup, isakmp_connect, isakmp_close, isakmp_authhdlr,
     isakmp_bannerhdlr, isakmp_envhdlr, isakmp_exithdlr, ipsecssl_apply, ipsec_permit},
};
