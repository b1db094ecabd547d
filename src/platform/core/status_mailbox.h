// One-slot mailbox in the shared container: the provider leaves a short text (a decimal
// status code), the application reads and clears it. Both steps run under a file lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kova::platform {

// Name of the slot the provider's status code travels in.
inline constexpr const char *kStatusMailboxName = "com.zarvo.kova.status";

class StatusMailbox {
public:
  // Longest text the slot carries; a longer one is refused, a longer file is not read.
  static constexpr std::size_t kMaxSize = 4096;

  // The named slot in the shared container; none when the container cannot be had.
  static std::optional<StatusMailbox> open(const std::string &name = kStatusMailboxName);
  explicit StatusMailbox(std::string filePath);

  // Replaces whatever the slot holds.
  bool put(const std::string &text);
  // The text and an empty slot afterwards; none when the slot is empty.
  std::optional<std::string> take();
  std::optional<std::string> peek() const;
  bool clear();

  const std::string &path() const { return path_; }

private:
  std::string path_;
};

} // namespace kova::platform
