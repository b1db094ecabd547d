// Frames on the manager-provider channel: a 4-byte big-endian length (of everything after
// it), a 4-byte request id, a 1-byte type, then the payload. Plain C++, no Qt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kova::netext {

enum class FrameType : uint8_t {
  Start = 1,        // manager -> provider: JSON {"protocol": {...}, "options": {...}}
  StartResult = 2,  // provider -> manager: JSON {"code": n, "domain": "..."}; code 0 = started
  Stop = 3,         // manager -> provider: JSON {"reason": n}
  StopDone = 4,     // provider -> manager: the stop completion ran
  AppMessage = 5,   // manager -> provider: message bytes; answered by Reply with the same id
  Reply = 6,        // provider -> manager: 1 byte has-data, then the data
  Sleep = 7,        // manager -> provider; answered by Reply
  Wake = 8,         // manager -> provider
  Cancel = 9,       // provider -> manager: JSON {"code": n, "domain": "...", "description": "..."}
  Status = 10,      // provider -> manager: 1 byte status (reasserting and the like)
};

struct Frame {
  FrameType type;
  uint32_t id = 0;
  std::vector<uint8_t> payload;
};

inline constexpr size_t kFrameHeaderSize = 9;
inline constexpr size_t kMaxFramePayload = 1u << 20;

std::vector<uint8_t> encodeFrame(const Frame &f);

// Incremental reader: feed bytes as they come, take complete frames. A frame that claims more
// than kMaxFramePayload, or less than its fixed part, marks the stream broken.
class FrameDecoder {
public:
  void feed(const uint8_t *data, size_t len);
  std::optional<Frame> next();
  bool broken() const { return broken_; }

private:
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  bool broken_ = false;
};

} // namespace kova::netext
