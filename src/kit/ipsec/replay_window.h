// Anti-replay window of RFC 4303 section 3.4.3 for 32-bit sequence numbers, 64 packets wide.
// Checking and committing are separate so that only packets whose ICV verified move the window.
// Plain value type: never allocates, not thread-safe (the owning SA serialises access).
#pragma once

#include <cstdint>

namespace kova::kit::ipsec {

class ReplayWindow {
public:
  static constexpr uint32_t kSize = 64;

  // True when a packet with this sequence number may be processed (not seen, not too old).
  bool check(uint32_t seq) const {
    if (seq == 0) return false;  // never sent by a conforming peer
    if (seq > top_) return true;
    const uint32_t diff = top_ - seq;
    if (diff >= kSize) return false;
    return (bitmap_ & (uint64_t{1} << diff)) == 0;
  }

  // Records the sequence number; call only after check() passed and the ICV verified.
  // Returns false when the number was already taken (a concurrent duplicate).
  bool commit(uint32_t seq) {
    if (!check(seq)) return false;
    if (seq > top_) {
      const uint32_t shift = seq - top_;
      bitmap_ = shift >= kSize ? 0 : bitmap_ << shift;
      top_ = seq;
      bitmap_ |= 1;
    } else {
      bitmap_ |= uint64_t{1} << (top_ - seq);
    }
    return true;
  }

  uint32_t top() const { return top_; }
  void reset() { top_ = 0; bitmap_ = 0; }

private:
  uint32_t top_ = 0;      // highest sequence number accepted
  uint64_t bitmap_ = 0;   // bit i set: top_ - i was accepted
};

} // namespace kova::kit::ipsec
