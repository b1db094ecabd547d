// Which local address the system uses toward the gateway, which address the gateway's name
// resolves to, and the device identifier derived from the interface that carries the local
// address. Every wait has a real deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "support/netaddr/gateway_endpoint.h"
#include "tunnel/engine/vpn_connection.h"

namespace kova::tunnel::localaddr {

enum AddressType { kLocalAddress = 0, kDestinationAddress = 1 };

// The address text for a host: tries UDP 4500 (no packet is sent: the route decides), then a
// TCP connection to 443 within `perPortLimit`. Empty when neither answers (for the local
// address, the first listed interface's IPv4 address then).
std::string getIpAddressForDestination(const std::string &host, AddressType type,
                                       std::chrono::milliseconds perPortLimit = std::chrono::seconds(5));
// First IPv4 address of an up, non-loopback interface.
std::string getLocalIPAddress();

// Peer (HostHelper) or local (SrcAddressHelper) address of a TCP connection to host:443.
// *err: 0, or the POSIX error; 60 when the deadline passed.
std::string hostHelperResolve(const std::string &host, int *err,
                              std::chrono::milliseconds limit = std::chrono::seconds(10), uint16_t port = 443);
std::string srcAddressHelperResolve(const std::string &host, int *err,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10), uint16_t port = 443);
constexpr int kErrDeadline = support::netaddr::kErrDeadline;

} // namespace kova::tunnel::localaddr

// Engine operations over the connection record.
bool get_hostaddr();
bool get_hostaddrForReachability();
bool getInterfaceNameForIP(char *name, size_t size, const vsk_ipaddr &addr);
bool initUDID();
void add_udid_to_vid(const uint8_t *bytes, int length);
uint32_t iptol(const char *text);
// The vendor-ID row the device identifier goes into (20 bytes: 14 fixed, 6 identifier);
// the IKE glue owns it and registers it here.
void set_udid_vendor_id_row(uint8_t *row, size_t length);
