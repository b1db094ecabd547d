/*
 * Compares address records and tests them for emptiness.
 */
#include "kit/platform/ipaddr.h"

#include <cstring>

extern "C" {

intBoolean VSK_ipaddrEqual(const vsk_ipaddr *a, const vsk_ipaddr *b) {
  if (!a || !b || a->family != b->family) return FALSE;
  if (a->family == VSK_AF_INET) return a->addr.v4 == b->addr.v4;
  if (a->family == VSK_AF_INET6) return std::memcmp(a->addr.v6, b->addr.v6, 16) == 0;
  return FALSE;
}

intBoolean VSK_ipaddrIsZero(const vsk_ipaddr *a) {
  static const vsk_ipaddr zero{};
  return !a || std::memcmp(a, &zero, sizeof(zero)) == 0;
}

} // extern "C"
