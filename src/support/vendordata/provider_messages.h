// The provider-message channel as both ends speak it: the texts the application sends, the
// request types, and the 1032-byte reply record with its session-information and statistics
// payloads. The provider fills the record, the application copies the reply bytes into it.
// Both processes are built from this one definition on the same machine, so the record is
// the in-memory layout (host byte order), checked field by field below.
// Plain C++, header only, no Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace kova::vendordata {

// Request types: the application sends the type as decimal text.
enum : std::int64_t {
  kZarvoVPNSessionInfo = 1,
  kZarvoVPNPacketStats = 2,
  kZarvoVPNTunnelType = 8,
};

// The two requests the provider parks until it has something to say.
inline constexpr std::string_view kPacketTunnelErrorCallback = "packetTunnelErrorCallback";
inline constexpr std::string_view kXAuthCallback = "xAuthCallback";
// Keys of the credentials message and of the parked replies.
inline constexpr std::string_view kReplyCode = "code";
inline constexpr std::string_view kReplyReason = "reason";
inline constexpr std::string_view kReplyMessage = "message";
inline constexpr std::string_view kReplyXAuthBlockResponse = "XAuthBlockResponse";

// Session information: texts are zero-terminated.
struct QVVPNSessionInfo {
  char m_internal_ip[46] = {};
  char m_internal_ip_mask[46] = {};
  char m_dns_server_ip[46] = {};
  std::int64_t m_mode = 0; // 0 IPsec over UDP, 1 the TCP 443 transport
  char m_username[255] = {};
};

// Sent and received counters (packets).
struct QVVPNSessionStats {
  std::uint64_t sent = 0;
  std::uint64_t rcvd = 0;
};

union QVVPNIPCData {
  QVVPNIPCData() : raw{} {}
  QVVPNSessionInfo sessionInfo;
  QVVPNSessionStats sessionStats;
  unsigned char raw[1024];
};

struct QVVPNIPCCmd {
  std::int64_t m_cmd = 0;
  QVVPNIPCData m_ipcdata;
};

inline constexpr std::size_t kQVVPNIPCCmdSize = 1032;

static_assert(sizeof(QVVPNSessionInfo) == 408);
static_assert(offsetof(QVVPNSessionInfo, m_internal_ip_mask) == 46);
static_assert(offsetof(QVVPNSessionInfo, m_dns_server_ip) == 92);
static_assert(offsetof(QVVPNSessionInfo, m_mode) == 144);
static_assert(offsetof(QVVPNSessionInfo, m_username) == 152);
static_assert(sizeof(QVVPNSessionStats) == 16);
static_assert(sizeof(QVVPNIPCCmd) == kQVVPNIPCCmdSize);
static_assert(offsetof(QVVPNIPCCmd, m_ipcdata) == 8);
static_assert(std::is_trivially_copyable_v<QVVPNIPCCmd> && std::is_standard_layout_v<QVVPNIPCCmd>);

// A zeroed record of the type.
inline QVVPNIPCCmd makeIPCCmd(std::int64_t type) {
  QVVPNIPCCmd c;
  c.m_cmd = type;
  return c;
}

// Copies text into a fixed field, always zero-terminated, cut to fit.
template <std::size_t N> inline void copyField(char (&field)[N], std::string_view text) {
  const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// The text of a fixed field up to its terminator (never past the field).
template <std::size_t N> inline std::string_view fieldText(const char (&field)[N]) {
  const void *end = std::memchr(field, '\0', N);
  return std::string_view(field, end ? static_cast<std::size_t>(static_cast<const char *>(end) - field) : N);
}

// The record from reply bytes; false unless exactly kQVVPNIPCCmdSize bytes.
inline bool ipcCmdFromBytes(const void *data, std::size_t size, QVVPNIPCCmd &out) {
  if (size != kQVVPNIPCCmdSize || data == nullptr)
    return false;
  std::memcpy(&out, data, kQVVPNIPCCmdSize);
  return true;
}

} // namespace kova::vendordata
