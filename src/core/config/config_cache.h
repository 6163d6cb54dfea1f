// The option catalog cache: for every backend, the last cleaned option state that an agent session
// or a backend probe of it reported, so clients can see and change a backend's options before any
// agent of it runs and a new agent starts with the choices the user made last. Kept in
// `config-cache.json` in the data root, one member per backend id.
//
// Also here: the functions that derive option assignments from a cached state (pure, any thread),
// and the cache files' writer, which the slash-command cache shares.
//
// A `Cache` is a plain value; the runtime state keeps the one of the runtime behind a plain lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/sync/basics.h"
#include "base/sync/task_group.h"

namespace talvo::config {

inline constexpr std::string_view kConfigCacheFile = "config-cache.json";

// (option id, value): asks for the option to be set to the value.
using Assignment = std::pair<std::string, Json>;
using Assignments = std::vector<Assignment>;

// A request by category: (category, value text), as agent creation, councils and agentflow nodes
// give their model, effort and fast settings.
using CategoryRequest = std::pair<std::string, std::string>;

struct CategorySets {
  Assignments sets;
  std::vector<std::string> missing;  // request categories that no option can take
};

class Cache {
 public:
  using Map = std::map<std::string, Json, std::less<>>;

  // The cache in the file; empty when the file is missing, unreadable, not JSON, or not an object
  // whose every member is an object.
  static Cache load(const std::filesystem::path& path);
  // Writes the whole cache through a ".tmp" sibling and a rename.
  static Saved save(const Cache& cache, const std::filesystem::path& path);

  std::optional<Json> get(std::string_view key) const;
  // Stores the cleaned state under `key`; false when it cannot be cleaned or equals the cached one.
  bool put(std::string_view key, const Json& state);
  const Map& entries() const { return map_; }
  // The whole cache as the file holds it.
  Json to_json() const;

  // A copy with "usage" null and no "reload_required" on any choice, when "options" is a non-empty
  // array; nothing otherwise (a state without options never replaces a cached one).
  static std::optional<Json> clean(const Json& state);
  // A copy in which every option whose "id" is `option_id` has `value` as its current value.
  static Json preview(const Json& state, std::string_view option_id, const Json& value);
  // A copy of `catalog` (usage null) carrying the current values of `source` wherever the catalog
  // offers them; options only `source` has are dropped.
  static Json refreshed(const Json& source, const Json& catalog);
  // The id of the model option (the first whose "category" is "model"), when it is a text.
  static std::optional<std::string> model_id(const Json& state);
  // (id, current value) of every option with a text id and a current value that is not null or "".
  static Assignments sets(const Json& state);
  // The state's assignments with the model option (or "model") set to `model`, first.
  static Assignments sets_with_model(const std::optional<Json>& state, std::string_view model);
  // Places each request on the first option of its category ("effort" searches "thought_level",
  // "fast" searches "model_config"), matching the value to a choice ignoring ASCII case.
  static CategorySets sets_by_category(const std::optional<Json>& state,
                                       const std::vector<CategoryRequest>& requests);
  // `base` with the pairs of `later` replacing those of the same option id in place, the rest
  // appended.
  static Assignments merge(Assignments base, const Assignments& later);

 private:
  Map map_;
};

// The state an agent will have after its session reloads onto a new model: the live state's
// current values carried onto the catalog (or the cleaned catalog without a live state), the
// requested choice set, and every "thought_level" option's current value null.
Json prepare_model_reload(const std::optional<Json>& live, const Json& catalog, std::string_view option_id,
                          const Json& value);

// The single writer of one cache file. Callers hand it a whole copy of the cache after each change
// and never wait on the disk; copies handed in while a write is under way collapse into the newest
// one, so a burst of changes costs at most two writes and the file always ends as the newest copy.
// Each write goes through a ".tmp" sibling and a rename, so a reader never sees half a file. A
// failed write leaves the file as it was and is logged once; the next copy is written in full.
//
// The writing thread starts with the first copy and belongs to the writer's own task group: the
// exit path stops it, and it writes what is pending before it ends. When no thread can be started
// (or it has ended), the caller writes the copy itself. Thread-safe.
class CacheWriter {
 public:
  using Write = std::function<Result<void>(const std::filesystem::path&, std::string_view bytes)>;

  // `write` replaces the atomic file write (tests use it to see and pace the writes).
  explicit CacheWriter(std::filesystem::path path, Write write = {});
  ~CacheWriter();
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;

  const std::filesystem::path& path() const;
  // Queues `copy` to be written; returns at once.
  void submit(Json copy);
  // Waits until every copy submitted so far was written (or its write failed), until `deadline`;
  // true when so.
  bool flush(sync::Deadline deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
  sync::TaskGroup group_;
};

}  // namespace talvo::config
