/*
 * Keeps one text in a file whose absence means an empty slot: put() replaces the file, take()
 * reads and unlinks it, and peek() leaves it in place. They all lock a companion ".lock" file,
 * which outlives the slot file's removal.
 */
#include "platform/core/status_mailbox.h"

#include <unistd.h>

#include "platform/core/app_group.h"
#include "platform/core/file_lock.h"

namespace kova::platform {

std::optional<StatusMailbox> StatusMailbox::open(const std::string &name) {
  auto path = sharedContainerFile(name, ".mailbox");
  if (!path) {
    return std::nullopt;
  }
  return StatusMailbox(*path);
}

StatusMailbox::StatusMailbox(std::string filePath) : path_(std::move(filePath)) {}

bool StatusMailbox::put(const std::string &text) {
  if (text.size() > kMaxSize) {
    return false;
  }
  detail::FileLock lock(path_ + ".lock", true);
  return lock.locked() && detail::replaceFileAtomically(path_, text);
}

std::optional<std::string> StatusMailbox::peek() const {
  detail::FileLock lock(path_ + ".lock", false);
  auto text = detail::readSmallFile(path_, kMaxSize);
  // An empty text looks the same as no text, so a put("") cannot be told from an empty slot.
  if (!text || text->empty()) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> StatusMailbox::take() {
  detail::FileLock lock(path_ + ".lock", true);
  if (!lock.locked()) {
    return std::nullopt;
  }
  auto text = detail::readSmallFile(path_, kMaxSize);
  // Cleared even when unreadable or oversized, so a bad entry cannot stick in the slot.
  ::unlink(path_.c_str());
  if (!text || text->empty()) {
    return std::nullopt;
  }
  return text;
}

bool StatusMailbox::clear() {
  detail::FileLock lock(path_ + ".lock", true);
  // A slot that was already empty counts as cleared: unlink fails, but access confirms that no
  // file is there.
  return lock.locked() && (::unlink(path_.c_str()) == 0 || access(path_.c_str(), F_OK) != 0);
}

} // namespace kova::platform
