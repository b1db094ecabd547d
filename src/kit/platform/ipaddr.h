// The kit's address record: family 2 (IPv4, address in host byte order) or 30 (IPv6, bytes
// as on the wire), then the IPv6 scope in host byte order. A zeroed record means "no
// address".
#pragma once

#include <stdint.h>

#include "kit/common/types.h"

enum : uint16_t { VSK_AF_INET = 2, VSK_AF_INET6 = 30 };

struct vsk_ipaddr {
  uint16_t family;
  uint16_t pad;
  union {
    uint32_t v4;      // host byte order
    uint8_t v6[16];   // network byte order
    uint32_t v6w[4];  // the same bytes as four words, network byte order
  } addr;
  uint32_t scope;     // host byte order
};
static_assert(sizeof(vsk_ipaddr) == 24, "vsk_ipaddr is a 24-byte record");

extern "C" {
// 1 when family and address are equal (the scope is not compared).
intBoolean VSK_ipaddrEqual(const vsk_ipaddr *a, const vsk_ipaddr *b);
intBoolean VSK_ipaddrIsZero(const vsk_ipaddr *a);
}
