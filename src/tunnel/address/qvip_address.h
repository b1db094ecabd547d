// Conversions between the kit's address record and the system's socket addresses and
// texts, and comparisons of addresses. No state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

#include "kit/ipsec/vsk_ipaddr.h"

// Resolves the text (numeric or a name) and takes the first answer; a cleared record on failure.
vsk_ipaddr *GetVskAddrFromString(vsk_ipaddr *out, const char *text);
// Numeric IPv4 or IPv6 text only; no name resolution.
vsk_ipaddr *GetVskAddrFromStringWithOutDNSRes(vsk_ipaddr *out, const char *text);
// Numeric text of the record; null (buffer untouched) for another family.
char *GetIpAddrStringFromVsk(const vsk_ipaddr *addr, char *buf, size_t size);
vsk_ipaddr *GetVskAddrFromSOCKADDR(vsk_ipaddr *out, const struct sockaddr *sa);
vsk_ipaddr *GetVskAddrFromSOCKADDR_ntohl(vsk_ipaddr *out, const struct sockaddr *sa);
// The socket address of an address and port (host byte order), `ss` zeroed first: a
// sockaddr_in6 for IPv6, else a sockaddr_in. Returns its length.
socklen_t toSockaddr(const vsk_ipaddr &addr, uint16_t port, sockaddr_storage &ss);
// The address and port (host byte order) of a socket address; a v4-mapped IPv6 sender is the
// IPv4 address it carries. Another family gives a cleared record.
vsk_ipaddr fromSockaddr(const sockaddr_storage &ss, uint16_t *port);
// Numeric IPv4 or IPv6 text; none for anything else (no name resolution).
std::optional<vsk_ipaddr> numericAddress(const std::string &text);
// Numeric text as it stands, else the first answer of name resolution; none when neither gives
// an IPv4 or IPv6 address.
std::optional<vsk_ipaddr> resolveAddress(const std::string &text);
void GetVsk4(vsk_ipaddr *out, const struct in_addr *in);
void GetVsk6(vsk_ipaddr *out, const struct in6_addr *in);
void GetAddr4Old(const vsk_ipaddr *addr, struct in_addr *out);
void GetAddr6(const vsk_ipaddr *addr, struct in6_addr *out);
// Same family: -1, 0, 1. Different families: 2 when the first is IPv6, else -2.
int Compare_VSK_ADDR(const vsk_ipaddr *a, const vsk_ipaddr *b);
int Compare_VSK_IPv6(const vsk_ipaddr *a, const vsk_ipaddr *b, int words);
int Compare_IPv6(const struct in6_addr *a, const struct in6_addr *b, int bytes);
int qvCmpIpAddr6(const uint8_t *a, const uint8_t *b);
uint32_t qv_VSK_NTOHL(const uint8_t *p);
uint16_t qv_VSK_NTOHS(const uint8_t *p);
bool CompareVskWithADDR4(const vsk_ipaddr *addr, const struct in_addr *in);
bool CompareVskWithADDR6(const vsk_ipaddr *addr, const struct in6_addr *in);
bool CompareVskWithString(const vsk_ipaddr *addr, const char *text);
bool CompareVskWithSOCKADDR_STORAGE(const vsk_ipaddr *addr, const struct sockaddr_storage *ss);
// 1 when the list holds an entry of the record's family within its `count` entries, else 0.
// The count bounds the scan.
int CompareIpAgainstList(const vsk_ipaddr *addr, const vsk_ipaddr *list, size_t count);
char *Get_IPString_FromSocketAddr(const struct sockaddr *sa, char *buf, size_t size);
