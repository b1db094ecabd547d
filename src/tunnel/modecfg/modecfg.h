// The gateway's configuration: what the engine asks for, what it takes from the answer and
// turns into IPsec policies, the hand-over of the network settings to the provider, and the
// inbound packet path that ends at the tunnel device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ike/v1/ikev1.h"
#include "tunnel/engine/vpn_connection.h"

int32_t ikeInitCfg(uint8_t **buf, uint16_t *len, uint8_t *cfgType, uint16_t transId,
                   uint32_t saId, ikeSa *sa);
int32_t ikeRespCfg(const uint8_t *attrs, uint16_t len, uint16_t transId, uint32_t saId, ikeSa *sa);
int32_t ikeGetCfg(uint8_t **reply, uint16_t *replyLen, const uint8_t *attrs, uint16_t len,
                  const uint8_t *peerId, uint16_t peerIdLen, uint8_t peerIdType, void *unused,
                  int32_t zero, const vsk_ipaddr *peer, uint16_t nattPort, uint32_t serverInst,
                  ikeSa *sa);
int32_t ikePutCfg(uint8_t **reply, uint16_t *replyLen, const uint8_t *attrs, uint16_t len,
                  const uint8_t *peerId, uint16_t peerIdLen, uint8_t peerIdType,
                  const vsk_ipaddr *peer, uint32_t serverInst, ikeSa *sa);
void ikeReleaseCfg(uint8_t *buf);
// Builds the connection model and hands it to the provider; false when the provider could not
// apply the settings.
bool configure_tunnel();
// The inbound packet path: `buffer` holds the 4-byte utun header and the received IPv4 packet.
void ipsec_permit(VpnConnection *conn, uint8_t *buffer, int32_t length);
void ipsec_permit_v6(VpnConnection *conn, uint8_t *packet, int32_t length);
bool checkCCLoggignStatus(int32_t status);
void setSocketTosValue(int sock, int dscp);
// Appends one configuration attribute (type, length, value by the attribute's kind).
void addie(std::vector<uint8_t> &buf, uint16_t type, uint16_t length, const void *value);
// Number of set bits of a 32-bit mask.
int addrtoint(uint32_t mask);

// The policy texts, exposed for tests.
std::string modecfg_blockScript(uint32_t addr, uint32_t mask);
std::string modecfg_tunnelScript(const vsk_ipaddr &inner, const vsk_ipaddr &local,
                                 const vsk_ipaddr &remote, bool gcm);
// Deletes one SA of the kit's IPsec layer; IKEv1 calls it for the gateway's Delete.
int32_t modecfg_delete_spi(uint8_t ipProto, uint32_t spi, const vsk_ipaddr *peer, uint16_t peerPort);
