/*
 * Holds command lists in a map under a backend key or a backend-and-project key, and moves that
 * map to and from one JSON file. A lookup tries the narrower key first. Nothing here locks, so a
 * caller that shares a value between threads must guard it.
 */
#include "core/config/commands_cache.h"

#include <utility>

#include <fmt/format.h>

#include "base/system/fs.h"

namespace talvo::config {

std::string Commands::key(std::string_view backend, std::optional<std::string_view> project) {
  // Backend "b" with project "p" gives "b@p"; a project that is present but empty still gives
  // "b@", not "b".
  return project ? fmt::format("{}@{}", backend, *project) : std::string(backend);
}

Commands Commands::load(const std::filesystem::path& path) {
  Commands commands;
  const auto bytes = fs::read_file(path);
  if (!bytes) return commands;
  auto doc = json::parse(*bytes);
  if (!doc || !doc->root().is_object()) return commands;
  for (auto& [key, list] : doc->root().items()) {
    // Returns a fresh value, so one bad member also drops the lists already moved in.
    if (!list.is_array()) return Commands{};
    commands.map_.emplace(key, std::move(list.get_ref<Json::array_t&>()));
  }
  return commands;
}

Saved Commands::save(const Commands& commands, const std::filesystem::path& path) {
  return fs::write_atomic(path, json::dump_pretty(commands.to_json()));
}

std::optional<Commands::List> Commands::get(std::string_view backend,
                                            std::optional<std::string_view> project) const {
  if (project) {
    if (const auto it = map_.find(key(backend, project)); it != map_.end()) return it->second;
  }
  if (const auto it = map_.find(backend); it != map_.end()) return it->second;
  return std::nullopt;
}

bool Commands::has(std::string_view key) const { return map_.contains(key); }

bool Commands::put(std::string_view key, List list) {
  const auto it = map_.find(key);
  if (it != map_.end()) {
    // False tells the caller that the map is unchanged.
    if (it->second == list) return false;
    it->second = std::move(list);
    return true;
  }
  map_.emplace(std::string(key), std::move(list));
  return true;
}

Json Commands::to_json() const {
  Json out = Json::object();
  for (const auto& [key, list] : map_) out[key] = Json(list);
  return out;
}

}  // namespace talvo::config
