// The IKE and ESP entry points the tunnel engine links against, for tests that never run IKE.
#include <cstdint>

#include "tunnel/engine/vpn_connection.h"

int32_t isakmp_init(VpnConnection *) { return 0; }
void isakmp_cleanup(VpnConnection *) {}
void isakmp_connect(VpnConnection *) {}
void isakmp_close(VpnConnection *) {}
void isakmp_authhdlr(VpnConnection *, const char *, void *) {}
void isakmp_bannerhdlr(VpnConnection *) {}
void isakmp_envhdlr(VpnConnection *) {}
void isakmp_exithdlr(VpnConnection *) {}
void ipsec_permit(VpnConnection *, uint8_t *, int32_t) {}
void ipsec_apply(VpnConnection *, uint8_t *, int32_t) {}
void ipsecssl_apply(VpnConnection *, uint8_t *, int32_t) {}
