/*
 * Writes frames to bytes and reads them back: feed() appends input to one buffer and next() parses
 * at start_, which moves past each frame taken, so a caller feeds a chunk and then calls next()
 * until it returns nothing.
 */
#include "platform/netext/frame_codec.h"

namespace kova::netext {

std::vector<uint8_t> encodeFrame(const Frame &f) {
  const uint32_t len = uint32_t(5 + f.payload.size());
  std::vector<uint8_t> out;
  out.reserve(4 + len);
  for (int s = 24; s >= 0; s -= 8)
    out.push_back(uint8_t(len >> s));
  for (int s = 24; s >= 0; s -= 8)
    out.push_back(uint8_t(f.id >> s));
  out.push_back(uint8_t(f.type));
  out.insert(out.end(), f.payload.begin(), f.payload.end());
  return out;
}

void FrameDecoder::feed(const uint8_t *data, size_t len) {
  if (broken_)
    return;
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  buf_.insert(buf_.end(), data, data + len);
}

std::optional<Frame> FrameDecoder::next() {
  if (broken_)
    return std::nullopt;
  const size_t avail = buf_.size() - start_;
  if (avail < 4)
    return std::nullopt;
  const uint8_t *p = buf_.data() + start_;
  const uint32_t len = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  // The length counts the id and type, so 5 is the least: a 3-byte payload gives 8.
  if (len < 5 || len - 5 > kMaxFramePayload) {
    broken_ = true;
    return std::nullopt;
  }
  if (avail < 4 + size_t(len))
    return std::nullopt;
  Frame f;
  f.id = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
  f.type = FrameType(p[8]);
  f.payload.assign(p + 9, p + 4 + len);
  start_ += 4 + len;
  // Erasing shifts the unread tail, so it waits until more than half the buffer is spent.
  if (start_ > 65536 && start_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + long(start_));
    start_ = 0;
  }
  return f;
}

} // namespace kova::netext
