// The tunnel engine's side of the IKE engine: the transport operations that bring the kit and
// the IKE engine up and down, the callbacks the IKE engine sends, reports and asks through, and
// the customisation hooks it calls by name.
#pragma once

#include <cstdint>
#include <string>

#include "ike/core/ike.h"
#include "ike/core/ike_custom.h"
#include "ike/v1/ikev1.h"
#include "tunnel/engine/vpn_connection.h"

// Services of neighbouring engine parts that connect and close need, and the callback slots of
// the IKE settings record. The provider's assembly (tunnel/assembly) fills every slot and refuses
// to start without a required one; lab clients and tests fill what they stand in for. An unset
// slot skips its step here (an init step counts as success) unless its comment names a default.
struct IkeGlueHost {
  bool (*getHostAddr)(VpnConnection *conn, vsk_ipaddr *out);  // local source toward the gateway
  int32_t (*kitInit)();         // protocol kit
  int32_t (*eapInit)();
  int32_t (*ipsecInit)();       // result is returned by isakmp_init; unset: the kit IPsec layer
  void (*kitFree)();
  int32_t (*eapShutdown)();
  void (*ipsecInitSpd)();       // empty the policy database; unset: the kit IPsec layer
  ikeSpiDeleteFn ikev1SpiDelete;  // IKEv1 deletes an SA of the IPsec layer (given after IKEv1_init)
  void (*initUdid)();
  void (*initOcsp)(bool fips, bool enabled, bool lenient);
  void (*stopOcsp)();
  // Fills the client certificate descriptor from the identity; the certificate bytes and the
  // intermediate sizes come back for the message-size computation.
  int32_t (*getCertContext)(VpnConnection *conn, const void **chain, uint32_t *clientLen,
                            uint32_t *intermediatesLen);
  bool (*createIkeEp)(VpnConnection *conn, ConnectionData *data);
  void (*closeIkeEp)(VpnConnection *conn, ConnectionData *data);
  // Reads the socket (the packet workers stopped) until done() holds or the time is up.
  void (*awaitIkeAnswers)(VpnConnection *conn, int limitMs, bool (*done)());
  // After closeIkeEp at a close or a new connect: forgets the connection's identity,
  // intermediates and EAP-TLS store.
  void (*releaseCertificates)(VpnConnection *conn, ConnectionData *data);
  void (*enableIdleTimer)(bool on);
  void (*checkDpd)(bool on);
  bool (*configureTunnel)(VpnConnection *conn);  // unset: the engine's configure_tunnel
  // The gateway moved the tunnel's IKE SA to another address (its own address update): the data
  // path follows it; the tunnel's settings are then applied again for the host route.
  void (*gatewayMoved)(VpnConnection *conn, const vsk_ipaddr *to);
  void (*handleVpnError)(VpnConnection *conn, int32_t reason);  // unset: publish the mapped code
  void (*startFallback)();      // the TCP 443 fallback after a UDP time-out
  int32_t (*tcpSend)(VpnConnection *conn, const uint8_t *record, uint32_t len);
  void (*startReachability)(VpnConnection *conn);
  void (*registerLocalIPChanges)();
  void (*stopWatchers)();       // ends the reachability and local-address watches
  uint32_t (*serverInstance)(const vsk_ipaddr *local);
  // Signs a hash with the client key; returns the signature length or a negative status.
  int32_t (*getsign)(const uint8_t *hash, uint16_t hashLen, uint8_t **sigOut);
  // Every setikeoptions: wipes the last XAuth answer, then sets up the gateway certificate
  // checks for the connection (trust, names, DN filters, OCSP, Suite B).
  void (*forgetCredentials)();
  void (*configureCertificates)(VpnConnection *conn);
  // The callback slots of the IKE settings record (only those are read): setikeoptions writes
  // them into the engine's record before every connect, since IKE_init clears it.
  ikeSettings settings;
};
void set_ike_glue_host(const IkeGlueHost &host);
IkeGlueHost &ike_glue_host();

// ---- Transport operations ----------------------------------------------------------------
int32_t isakmp_init(VpnConnection *conn);
void isakmp_cleanup(VpnConnection *conn);
void isakmp_connect(VpnConnection *conn);
void isakmp_close(VpnConnection *conn);
void isakmp_authhdlr(VpnConnection *conn, const char *user, void *value);
void isakmp_bannerhdlr(VpnConnection *conn);
void isakmp_envhdlr(VpnConnection *conn);
void isakmp_exithdlr(VpnConnection *conn);
void setikeoptions(VpnConnection *conn, uint32_t extraSize);
void setAuthProfile(VpnConnection *conn);
uint32_t get_certificate_data_size(const uint32_t *intermediateLens, int32_t count, uint32_t clientLen);
void doIkeKeyConnect(int32_t unused, uint32_t *evtIdOut, bool reauth);
void ikeReauth();

extern std::string g_auth_profile_str;
extern uint16_t g_auth_profile_len;
extern int32_t g_ConnectionError;

// ---- Callbacks ----------------------------------------------------------------------------
int32_t ikeXchgSend(const vsk_ipaddr *peer, uint16_t port, const uint8_t *data, uint32_t len,
                    uint32_t serverInst, uint8_t marker);
int32_t ikeEvtSend(const uint8_t *evt, uint32_t len, const vsk_ipaddr *addr, uint32_t unused);
int32_t ikeGetHostAddr(vsk_ipaddr *out, uint32_t serverInst);
int32_t ikeNattSend(void);
void ikestat_cbh(int32_t category, int32_t type, uint32_t id, void *record, void *record2);
void send_ike_error_msg_ui(ikeSa *sa);

// Key events wait here until the event loop hands them back to the engine; bounded so a storm
// of events cannot grow memory.
constexpr size_t kIkeEventQueueMax = 64;
size_t ike_pending_events();

// ---- Customisation hooks and helpers ------------------------------------------------------
// The device vendor ID: 14 fixed bytes, then 6 bytes of the device identifier.
extern uint8_t zarvoKova_udid_vendorId[20];

bool IKE_useIKEv2(uint32_t len, int marked, const uint8_t *data);
// Raw r||s of a DER ECDSA signature, each padded to `coordLen`; false when it does not parse or
// an integer is longer than the coordinate.
bool getDERToNormalFormat(const uint8_t *der, uint32_t len, uint32_t coordLen, uint8_t *out,
                          uint32_t outSize, uint32_t *outLen);
int32_t ssl_cert_verify(uint32_t instance, const uint8_t *hash, uint32_t hashLen, uint8_t *out,
                        uint32_t outLen);
int32_t log_buffer_veska(void *unused, const char *piece, uint32_t len, void *unused2);
void log_veska(int32_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void DumpPacket(const void *packet);

// The provider's customisation hooks of the IKE engine, read from the running connection; the
// provider's assembly installs them (with IKE_CUSTOM_getECMethod of the certificate services).
extern "C" {
int32_t IKE_CUSTOM_getEapProto(uint32_t *method);
int32_t IKE_CUSTOM_getVid(uint8_t *out, uint16_t outSize, uint16_t *len, int32_t index);
int32_t IKE_CUSTOM_getDHGroupP1(uint16_t *groups, int32_t *count);
int32_t IKE_CUSTOM_getDHGroupP2(uint16_t *groups, int32_t *count);
uint16_t IKE_CUSTOM_getTranform(uint8_t version, uint8_t phase, uint16_t type, uint16_t proposed,
                                uint16_t *keyLen);
uint32_t IKE_CUSTOM_getSignatureLength(void);
int32_t IKE_CUSTOM_getSignature(const uint8_t *hash, uint32_t hashLen, uint8_t *out, uint32_t outSize,
                                uint32_t *sigLen);
}
