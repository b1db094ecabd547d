/*
 * Loads a JSON object into a map of typed values and writes the whole map back for each change.
 * Lookups go through all(), which parses the file again on each call, so nothing is cached between
 * calls. Changes go through modify() as a callback, with one lock held over read, change and write
 * so that a concurrent update by the other process is not lost. The lock sits on a separate
 * ".lock" file because the data file itself gets replaced or renamed.
 */
#include "platform/core/shared_defaults.h"

#include <cJSON.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "platform/core/file_lock.h"

namespace kova::platform {

namespace {

constexpr std::size_t kMaxDefaultsSize = 4 * 1024 * 1024;

using Map = std::map<std::string, DefaultsValue>;

struct JsonDeleter {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Parses the file's text; none when it is not a JSON object.
std::optional<Map> parse(const std::string &text) {
  Map out;
  // A zero-length file counts as an empty suite, so modify() does not set it aside as corrupt.
  if (text.empty()) {
    return out;
  }
  JsonPtr root(cJSON_ParseWithLength(text.data(), text.size()));
  if (!root || !cJSON_IsObject(root.get())) {
    return std::nullopt;
  }
  for (cJSON *item = root->child; item != nullptr; item = item->next) {
    if (item->string == nullptr) {
      continue;
    }
    if (cJSON_IsBool(item)) {
      out[item->string] = cJSON_IsTrue(item) != 0;
    } else if (cJSON_IsString(item)) {
      out[item->string] = std::string(item->valuestring);
    } else if (cJSON_IsNumber(item)) {
      double d = item->valuedouble;
      // JSON has a single number type, so the kind is chosen by value: 3 and 3.0 both come back as
      // the integer 3, while 2.5 stays a double. The limit is 2^53, up to which a double holds
      // each whole number exactly; it also keeps the cast within int64 range.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) {
        out[item->string] = static_cast<std::int64_t>(d);
      } else {
        out[item->string] = d;
      }
    }
    // Other kinds are not ours; they are ignored (and dropped on the next write).
  }
  return out;
}

std::optional<std::string> serialise(const Map &map) {
  JsonPtr root(cJSON_CreateObject());
  if (!root) {
    return std::nullopt;
  }
  for (const auto &[key, value] : map) {
    cJSON *item = std::visit(
        [](const auto &v) -> cJSON * {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            return cJSON_CreateBool(v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return cJSON_CreateString(v.c_str());
          } else {
            return cJSON_CreateNumber(static_cast<double>(v));
          }
        },
        value);
    // Giving up on the first failed item means modify() writes nothing, rather than a file with
    // keys missing.
    if (item == nullptr) {
      return std::nullopt;
    }
    // The object takes ownership of the item, so deleting the root frees it as well.
    cJSON_AddItemToObject(root.get(), key.c_str(), item);
  }
  char *printed = cJSON_Print(root.get());
  if (printed == nullptr) {
    return std::nullopt;
  }
  std::string text(printed);
  cJSON_free(printed);
  text.push_back('\n');
  return text;
}

std::optional<Map> readMap(const std::string &path) {
  auto text = detail::readSmallFile(path, kMaxDefaultsSize);
  if (!text) {
    return Map{}; // absent: empty suite
  }
  return parse(*text);
}

// Runs `change` on the map under the exclusive lock and writes it back when it changed.
template <typename Fn> bool modify(const std::string &path, Fn change) {
  detail::FileLock lock(path + ".lock", true);
  if (!lock.locked()) {
    return false;
  }
  auto map = readMap(path);
  if (!map) {
    // Keep an unreadable file for inspection rather than overwrite it blindly.
    std::rename(path.c_str(), (path + ".corrupt").c_str());
    map = Map{};
  }
  // A callback that returns false has left the map alone, so the write is skipped and the call
  // still succeeds: remove() returns true for an absent key.
  if (!change(*map)) {
    return true;
  }
  auto text = serialise(*map);
  return text && detail::replaceFileAtomically(path, *text);
}

} // namespace

std::optional<SharedDefaults> SharedDefaults::open(const std::string &suite) {
  auto path = sharedContainerFile(suite, ".defaults.json");
  if (!path) {
    return std::nullopt;
  }
  return SharedDefaults(*path);
}

SharedDefaults::SharedDefaults(std::string filePath) : path_(std::move(filePath)) {}

std::map<std::string, DefaultsValue> SharedDefaults::all() const {
  detail::FileLock lock(path_ + ".lock", false);
  auto map = readMap(path_);
  // A file that does not parse reads as empty here and stays where it is; only modify() moves it
  // aside.
  return map ? *map : Map{};
}

std::optional<DefaultsValue> SharedDefaults::value(const std::string &key) const {
  auto map = all();
  auto it = map.find(key);
  if (it == map.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::optional<std::string> SharedDefaults::stringValue(const std::string &key) const {
  auto v = value(key);
  if (v && std::holds_alternative<std::string>(*v)) {
    return std::get<std::string>(*v);
  }
  return std::nullopt;
}

bool SharedDefaults::setValue(const std::string &key, const DefaultsValue &value) {
  return modify(path_, [&](Map &map) {
    map[key] = value;
    return true;
  });
}

bool SharedDefaults::remove(const std::string &key) {
  return modify(path_, [&](Map &map) { return map.erase(key) > 0; });
}

std::optional<DefaultsValue> SharedDefaults::take(const std::string &key) {
  std::optional<DefaultsValue> out;
  bool ok = modify(path_, [&](Map &map) {
    auto it = map.find(key);
    if (it == map.end()) {
      return false;
    }
    out = std::move(it->second);
    map.erase(it);
    return true;
  });
  // When the write fails the value is still in the file, so it is withheld here; handing it out
  // would let a later take() deliver it twice.
  return ok ? out : std::nullopt;
}

} // namespace kova::platform
