// The slash-command cache: the last list of slash commands announced for each backend, per project
// where one is given, so a client can offer a backend's commands before an agent of it runs in
// that project. Kept in `commands-cache.json` in the data root; each command entry is stored as
// the agent sent it.
//
// A `Commands` is a plain value; the runtime state keeps the one of the runtime behind a plain lock
// and writes its file through a `config::CacheWriter`.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"

namespace talvo::config {

inline constexpr std::string_view kCommandsCacheFile = "commands-cache.json";

class Commands {
 public:
  using List = std::vector<Json>;
  using Map = std::map<std::string, List, std::less<>>;

  // "{backend}@{project}" with a project, else the backend id alone.
  static std::string key(std::string_view backend, std::optional<std::string_view> project);

  // The map in the file; empty when the file is missing, unreadable, not JSON, or not an object
  // whose every member is an array.
  static Commands load(const std::filesystem::path& path);
  // Writes the whole map through a ".tmp" sibling and a rename.
  static Saved save(const Commands& commands, const std::filesystem::path& path);

  // The project's own list when there is one, else the backend's; nothing when neither exists.
  std::optional<List> get(std::string_view backend, std::optional<std::string_view> project) const;
  bool has(std::string_view key) const;
  // Stores `list` under `key`; false when the key already holds an equal list. An empty list is
  // a list like any other.
  bool put(std::string_view key, List list);
  const Map& entries() const { return map_; }
  // The whole map as the file holds it.
  Json to_json() const;

 private:
  Map map_;
};

}  // namespace talvo::config
