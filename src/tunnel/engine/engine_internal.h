// Helpers the engine's entry and its connection record both need; not for outside the engine.
#pragma once

#include <optional>
#include <string>

namespace kova::tunnel::engine_internal {

// Overwrites a secret before dropping it.
void wipe(std::optional<std::string> &s);
// Replaces whatever the status mailbox holds with `text`.
bool writeMailbox(const std::string &text);

}  // namespace kova::tunnel::engine_internal
