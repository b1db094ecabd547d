// The application group both processes share: its identifier and its container folder.
// Plain C++ so the engine can reach the shared folder without Qt.
#pragma once

#include <optional>
#include <string>

namespace kova::platform {

// Developer prefix plus reverse-DNS name; names the container and the shared-defaults suite.
inline constexpr const char *kAppGroupIdentifier = "Z7KQ3M2V8P.com.zarvo.kova";

// Environment variable that replaces the whole container path (tests, sandboxes).
inline constexpr const char *kContainerEnv = "KOVA_SHARED_CONTAINER";

// The container folder: $KOVA_SHARED_CONTAINER, else $XDG_DATA_HOME/<group>, else
// ~/.local/share/<group>; in secure mode (file capabilities) always the account's
// ~/.local/share/<group>. Created with mode 0700 when missing. None when no home can be
// found or the folder cannot be made.
std::optional<std::string> sharedContainerPath();

// The file `name` + `suffix` in the container: none for a name that is empty, holds a '/' or
// starts with '.', and when there is no container.
std::optional<std::string> sharedContainerFile(const std::string &name, const std::string &suffix);

// Creates a folder and its missing parents; new folders get `mode`. True when the folder
// exists afterwards. A symbolic link in place of the last component is refused.
bool makeDirectories(const std::string &path, unsigned mode = 0700);

// The user's home: $HOME, else (and always in secure mode) the password database.
std::optional<std::string> homeDirectory();

} // namespace kova::platform
