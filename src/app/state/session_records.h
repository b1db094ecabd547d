// The tunnel provider's session records as the application keeps them: the session
// information (408 bytes) and the statistics (16 bytes). Plain data, passed by value.
#pragma once

#include <cstdint>

namespace kova::app {

struct QVVPNSessionInfo {
  char m_internal_ip[46] = {};      // assigned inner address, zero-terminated
  char m_internal_ip_mask[46] = {};
  char m_dns_server_ip[46] = {};
  int64_t m_mode = 0;               // 0 IPsec over UDP, 1 the TCP 443 transport
  char m_username[255] = {};
};
static_assert(sizeof(QVVPNSessionInfo) == 408, "session information record is 408 bytes");

struct QVVPNSessionStats {
  uint64_t sent = 0;
  uint64_t received = 0;
};
static_assert(sizeof(QVVPNSessionStats) == 16, "statistics record is 16 bytes");

} // namespace kova::app
