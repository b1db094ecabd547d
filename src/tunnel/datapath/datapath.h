// The engine's packet path between the TUN device and the wire: header builders, the IKE/ESP
// UDP endpoint, the outbound ESP operations of both transports, the liveness ping and the TCP 443
// fallback glue. Everything here runs on the provider's event loop; once the tunnel is up the
// UDP transport's packets move on the packet workers' own threads (packet_workers.h).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include "tunnel/address/qvip_address.h"
#include "tunnel/engine/vpn_connection.h"
#include "tunnel/transport/ssl_stream.h"

// RFC 1071 checksum as stored in a header (memory order, no byte swap).
uint16_t checksum(const uint8_t *data, uint32_t len);
// Header builders; addresses in the kit's record, ports already in network byte order.
int init_ipv4_header(uint8_t *hdr, uint8_t proto, uint16_t payloadLen, const vsk_ipaddr &src, const vsk_ipaddr &dst);
int init_ipv6_header(uint8_t *hdr, uint8_t nextHeader, uint16_t payloadLen, const vsk_ipaddr &src, const vsk_ipaddr &dst);
int init_udp_header(uint8_t *hdr, uint16_t srcPortNet, uint16_t dstPortNet, uint16_t payloadLen);

uint32_t getServerInstanceFromVskAddress(vsk_ipaddr addr);
bool isLoopBackAddress(const struct sockaddr_storage &addr);

// Where received datagrams go; set by the code that assembles the provider (tests set doubles).
struct DatapathHooks {
  // IKE message with its 4-byte non-ESP marker.
  int32_t (*ikeRecv)(const vsk_ipaddr *from, uint16_t fromPort, uint8_t *data, uint32_t len, uint32_t serverInst,
                     int32_t marked) = nullptr;
  // Inbound ESP rebuilt into a full packet (utun header + IPv4, or IPv6 without header).
  void (*permit)(VpnConnection *conn, uint8_t *buffer, int32_t length) = nullptr;
  void (*permitV6)(VpnConnection *conn, uint8_t *packet, int32_t length) = nullptr;
  // Restart IKE toward the inner address on the TCP transport.
  int32_t (*keyConnect)(const vsk_ipaddr *peer, uint32_t serverInst, uint16_t peerPort) = nullptr;
};
void set_datapath_hooks(const DatapathHooks &hooks);
DatapathHooks &datapath_hooks();

// The UDP endpoint: one non-blocking socket of the local address's family on an ephemeral port,
// watched by the loop. Only create == 1 creates.
bool create_ike_ep(VpnConnection *conn, ConnectionData *data, int create);
void close_ike_ep(VpnConnection *conn, ConnectionData *data);
// At a close: reads and dispatches what reaches the socket (the packet workers stopped first)
// until done() holds or limitMs have passed.
void await_ike_answers(VpnConnection *conn, int limitMs, bool (*done)());
// Reads and dispatches what the socket holds (the loop calls it when readable).
void ike_fd_handler(VpnConnection *conn);

// Outbound packet of the UDP and the TCP 443 transport: `packet` is behind the 4-byte utun
// header inside a buffer of kTunBufferSize bytes, count is the packet length without the header.
void ipsec_apply(VpnConnection *conn, uint8_t *packet, int32_t count);
// Opens (true) or closes (false) a send batch: while open, ipsec_apply queues its datagrams and
// they leave in one sendmmsg when the batch closes or holds kTunPacketsPerWakeup of them.
// The TUN loop brackets each read burst with it (g_tunBatchHook).
void ipsec_batch(VpnConnection *conn, bool open);
// Starts (true) or stops (false) the UDP transport's packet workers (packet_workers.h) for the
// record, once its tunnel is up; the engine calls it through g_packetWorkersHook. While they
// run, the loop no longer watches the TUN device or the endpoint; IKE datagrams and the
// record's counters come back to the loop. Closing the endpoint stops them, a new endpoint of
// the same record starts them again, and false forgets the record.
void packet_workers(VpnConnection *conn, bool start);
bool packet_workers_running();
// The IKE engine moved the tunnel's SA to another gateway address (the gateway's own address
// update): the record takes it, and running packet workers start again toward it. The caller
// applies the tunnel's settings again, so the host route to the gateway follows.
void follow_gateway(VpnConnection *conn, const vsk_ipaddr &to);
void ipsecssl_apply(VpnConnection *conn, uint8_t *packet, int32_t count);
void send_ping_packet();
// Maps a kit status to a product code and publishes it (not for -8980, nor for -14988).
void handle_vpn_error(int32_t status);

// TCP 443 fallback. request_ssl_fallback may be called from any thread (the IKE status callback
// runs under the engine mutex): it only queues try_ssl_fallback onto the event loop.
// The proxy the TCP 443 stream goes through, from the connection's proxy settings (the system
// proxy dictionary: "HTTPSEnable"/"HTTPSProxy"/"HTTPSPort", else the same with "HTTP"; a
// "...Server" key names the host as well). An entry whose Enable key is 0 is skipped; a missing
// port means 443 for the HTTPS entry and 80 for the HTTP one. None without a usable entry.
std::optional<kova::tunnel::transport::HttpProxy> sslProxyFromSettings(const kova::tunnel::ConfigDict &proxies);
void request_ssl_fallback();
void try_ssl_fallback();
void cancel_fallback();
// Writes one framed record (as the IKE send callback builds it) after everything queued before.
int32_t sslWriteAndCachePacket(ConnectionData *data, const uint8_t *record, uint32_t len, const char *caller);
void close_ssl_stream(ConnectionData *data);

// Datagrams dropped by the endpoint because they did not come from the gateway.
uint64_t ike_ep_foreign_drops();
