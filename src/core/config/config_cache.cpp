/*
 * Keeps option states by key in a map with a JSON file behind it, derives new states and
 * assignment lists from them, and writes copies of a cache from a background thread. States enter
 * the map through `put`, which first strips what belongs to one running session. The functions
 * that derive something work on copies and leave the map alone. `CacheWriter` takes finished JSON
 * copies, keeps only the newest and writes it outside its state lock; `flush` waits for the write
 * to catch up with the submissions.
 */
#include "core/config/config_cache.h"

#include <algorithm>
#include <utility>

#include "base/sync/locks.h"
#include "base/system/fs.h"
#include "core/config/config.h"

namespace talvo::config {
namespace {

const Json* field_of(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* text_of(const Json* v) {
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

bool is_nonempty_list(const Json* v) { return v != nullptr && v->is_array() && !v->empty(); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Folds only A to Z; all other bytes, including those of non-ASCII letters, must match exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

// The options of a state that can be changed in place, or null.
Json* options_mut(Json& state) {
  if (!state.is_object()) return nullptr;
  const auto it = state.find("options");
  return it == state.end() || !it->is_array() ? nullptr : &*it;
}

void set_usage_null(Json& state) {
  if (state.is_object()) state["usage"] = nullptr;
}

// Two options are the same when their "id" members are equal, or both lack one.
bool same_id(const Json& a, const Json& b) {
  const Json* x = field_of(a, "id");
  const Json* y = field_of(b, "id");
  // At least one pointer is null here, so they are equal only when both are.
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

}  // namespace

Cache Cache::load(const std::filesystem::path& path) {
  Cache cache;
  const auto bytes = fs::read_file(path);
  if (!bytes) return cache;
  auto doc = json::parse(*bytes);
  if (!doc || !doc->root().is_object()) return cache;
  for (auto& [key, state] : doc->root().items()) {
    // One member that is not an object empties the whole result, including the states already
    // moved in.
    if (!state.is_object()) return Cache{};
    cache.map_.emplace(key, std::move(state));
  }
  return cache;
}

Saved Cache::save(const Cache& cache, const std::filesystem::path& path) {
  return fs::write_atomic(path, json::dump_pretty(cache.to_json()));
}

std::optional<Json> Cache::get(std::string_view key) const {
  const auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool Cache::put(std::string_view key, const Json& state) {
  // The comparison below uses the cleaned state, so a new usage report or changed reload flags
  // alone do not count as a change. A state without options is refused, and the entry already held
  // under the key stays.
  auto cleaned = clean(state);
  if (!cleaned) return false;
  const auto it = map_.find(key);
  if (it != map_.end()) {
    if (it->second == *cleaned) return false;
    it->second = std::move(*cleaned);
    return true;
  }
  map_.emplace(std::string(key), std::move(*cleaned));
  return true;
}

Json Cache::to_json() const {
  Json out = Json::object();
  for (const auto& [key, state] : map_) out[key] = state;
  return out;
}

std::optional<Json> Cache::clean(const Json& state) {
  if (!is_nonempty_list(field_of(state, "options"))) return std::nullopt;
  Json out = state;
  out["usage"] = nullptr;
  strip_reload_flags(out);
  return out;
}

Json Cache::preview(const Json& state, std::string_view option_id, const Json& value) {
  Json out = state;
  if (Json* options = options_mut(out)) {
    for (Json& option : *options) {
      const std::string* id = text_of(field_of(option, "id"));
      // Every option with this id takes the value, and the value is not checked against the
      // choices.
      if (id != nullptr && *id == option_id) option["currentValue"] = value;
    }
  }
  return out;
}

// The catalog decides which options and choices exist; `source` gives only current values. An
// option found only in `source` is dropped, and one found only in the catalog keeps the catalog's
// value.
Json Cache::refreshed(const Json& source, const Json& catalog) {
  Json out = catalog;
  set_usage_null(out);
  Json* options = options_mut(out);
  const Json* live = field_of(source, "options");
  if (options == nullptr || live == nullptr || !live->is_array()) return out;
  for (Json& option : *options) {
    if (!option.is_object()) continue;
    const auto held =
        std::ranges::find_if(*live, [&](const Json& h) { return h.is_object() && same_id(h, option); });
    if (held == live->end()) continue;
    const Json* current = field_of(*held, "currentValue");
    if (current == nullptr || current->is_null()) continue;
    const Json* choices = field_of(option, "options");
    // With no choice list there is nothing to check against, so the held value is carried over. An
    // empty list offers nothing, and the catalog's value stays.
    if (choices == nullptr || !choices->is_array()) {
      option["currentValue"] = *current;
    } else if (!choices->empty()) {
      // If the session holds "a" and the catalog offers "b" and "c" with "b" current, "b" stays.
      const bool offered = std::ranges::any_of(*choices, [&](const Json& c) {
        const Json* v = field_of(c, "value");
        return v != nullptr && *v == *current;
      });
      if (offered) option["currentValue"] = *current;
    }
  }
  return out;
}

std::optional<std::string> Cache::model_id(const Json& state) {
  const Json* options = field_of(state, "options");
  if (options == nullptr || !options->is_array()) return std::nullopt;
  for (const Json& option : *options) {
    const std::string* category = text_of(field_of(option, "category"));
    if (category == nullptr || *category != "model") continue;
    const std::string* id = text_of(field_of(option, "id"));
    // The first model option settles the answer; a later one is not tried when its id is not a
    // text.
    if (id == nullptr) return std::nullopt;
    return *id;
  }
  return std::nullopt;
}

Assignments Cache::sets(const Json& state) {
  Assignments out;
  const Json* options = field_of(state, "options");
  if (options == nullptr || !options->is_array()) return out;
  for (const Json& option : *options) {
    const std::string* id = text_of(field_of(option, "id"));
    const Json* current = field_of(option, "currentValue");
    if (id == nullptr || current == nullptr || current->is_null()) continue;
    // Null and the empty text mean that nothing is chosen, so no assignment is made for them.
    if (current->is_string() && current->get_ref<const std::string&>().empty()) continue;
    out.emplace_back(*id, *current);
  }
  return out;
}

Assignments Cache::sets_with_model(const std::optional<Json>& state, std::string_view model) {
  // The model comes first in the list, under the state's own id for that option or "model" when
  // there is none. The state's old value for that id is left out below, so it cannot undo the
  // requested model.
  const std::string id = (state ? model_id(*state) : std::nullopt).value_or("model");
  Assignments out;
  out.emplace_back(id, Json(std::string(model)));
  if (state) {
    for (auto& pair : sets(*state)) {
      if (pair.first != id) out.push_back(std::move(pair));
    }
  }
  return out;
}

CategorySets Cache::sets_by_category(const std::optional<Json>& state,
                                     const std::vector<CategoryRequest>& requests) {
  CategorySets out;
  const Json* options = state ? field_of(*state, "options") : nullptr;
  for (const auto& [category, value] : requests) {
    // Without a state there are no ids to look up, so the category itself serves as the option id.
    // An effort is reported as missing instead.
    if (!state) {
      if (category == "effort") {
        out.missing.push_back(category);
      } else {
        out.sets.emplace_back(category, Json(value));
      }
      continue;
    }
    if (!is_nonempty_list(options)) {
      out.missing.push_back(category);
      continue;
    }
    // Two request names differ from the category in the options: "effort" looks for
    // "thought_level" and "fast" for "model_config". Others are searched as they are.
    const std::string_view searched = category == "effort" ? "thought_level"
                                      : category == "fast" ? "model_config"
                                                           : std::string_view(category);
    const auto option = std::ranges::find_if(*options, [&](const Json& o) {
      const std::string* c = text_of(field_of(o, "category"));
      return c != nullptr && *c == searched;
    });
    const std::string* id = option == options->end() ? nullptr : text_of(field_of(*option, "id"));
    if (id == nullptr) {
      out.missing.push_back(category);
      continue;
    }
    // The request's own text is the fallback. When a choice matches by value or name, its value
    // replaces the text: "HIGH" becomes "high" for a choice with that value. A matching choice
    // without a text value changes nothing.
    Json chosen(value);
    const Json* choices = field_of(*option, "options");
    if (is_nonempty_list(choices)) {
      const auto matches = [&](const Json* t) {
        return t != nullptr && t->is_string() &&
               equals_ignoring_ascii_case(t->get_ref<const std::string&>(), value);
      };
      const auto choice = std::ranges::find_if(*choices, [&](const Json& c) {
        return matches(field_of(c, "value")) || matches(field_of(c, "name"));
      });
      if (choice != choices->end()) {
        if (const std::string* v = text_of(field_of(*choice, "value"))) chosen = *v;
      }
    }
    out.sets.emplace_back(*id, std::move(chosen));
  }
  return out;
}

// A repeated id takes the later value but keeps its earlier place: a=1, b=2 merged with b=3, c=4
// gives a=1, b=3, c=4.
Assignments Cache::merge(Assignments base, const Assignments& later) {
  for (const auto& pair : later) {
    const auto it = std::ranges::find_if(base, [&](const Assignment& a) { return a.first == pair.first; });
    if (it != base.end()) {
      it->second = pair.second;
    } else {
      base.push_back(pair);
    }
  }
  return base;
}

Json prepare_model_reload(const std::optional<Json>& live, const Json& catalog, std::string_view option_id,
                          const Json& value) {
  // `clean` refuses a catalog without options, and then the catalog itself is the base. That path
  // and `refreshed` can leave reload flags in, hence the stripping below.
  Json base = live ? Cache::refreshed(*live, catalog) : Cache::clean(catalog).value_or(catalog);
  set_usage_null(base);
  strip_reload_flags(base);
  base = Cache::preview(base, option_id, value);
  if (Json* options = options_mut(base)) {
    for (Json& option : *options) {
      const std::string* category = text_of(field_of(option, "category"));
      // Efforts depend on the model, so the old one is cleared; `sets` skips a null and makes no
      // assignment from it.
      if (category != nullptr && *category == "thought_level") option["currentValue"] = nullptr;
    }
  }
  return base;
}

// ---------------------------------------------------------------------------------------------
// The writer

struct CacheWriter::State {
  std::filesystem::path path;
  Write write;
  // One file write at a time, the thread's or a caller's.
  sync::Mutex<sync::Unordered<"config cache write">> write_mu;
  // Guards the pending copy, the counters and the two flags. Where both locks are needed,
  // `write_mu` is taken first.
  sync::Mutex<sync::Unordered<"config cache writer">> mu;
  std::condition_variable_any wake;
  std::condition_variable_any written_cv;
  // Holds the newest copy alone; a copy submitted before the last one was taken replaces it.
  std::optional<Json> pending;
  std::uint64_t submitted = 0;
  std::uint64_t written = 0;
  bool started = false;
  bool ended = false;
  // The cache is only a cache: a failed write is said once, and the next copy writes it all.
  std::unique_ptr<fs::Unsaved> unsaved;

  // Writes the newest pending copy, if any.
  void drain() {
    // Taken before the copy is picked up and held through the write, so an older copy cannot reach
    // the file after a newer one.
    std::lock_guard writing(write_mu);
    std::unique_lock lock(mu);
    if (!pending) return;
    Json copy = std::move(*pending);
    pending.reset();
    // The copy covers all submissions so far: three submissions before one drain make one write,
    // and `written` goes to 3.
    const std::uint64_t generation = submitted;
    // Released during the write so that `submit` does not wait for the disk.
    lock.unlock();
    // A failed write is retried with the next change; the old file stays whole meanwhile.
    unsaved->note(write(path, json::dump_pretty(copy)));
    lock.lock();
    // Advances after a failed write too, so `flush` reports that the write was attempted, not that
    // it succeeded.
    written = std::max(written, generation);
    written_cv.notify_all();
  }

  void run(std::stop_token token) {
    for (;;) {
      {
        std::unique_lock lock(mu);
        // On stop the wait gives up, but a pending copy is still written before the thread ends.
        wake.wait(lock, token, [this] { return pending.has_value(); });
        if (!pending) {
          // Set under the same lock that showed nothing pending, so a later `submit` sees it and
          // writes the copy itself.
          ended = true;
          written_cv.notify_all();
          return;
        }
      }
      drain();
    }
  }
};

CacheWriter::CacheWriter(std::filesystem::path path, Write write)
    : state_(std::make_shared<State>()), group_("cache-writer") {
  // Must read `path` before the next line moves it away.
  state_->unsaved = std::make_unique<fs::Unsaved>(path.native());
  state_->path = std::move(path);
  state_->write =
      write ? std::move(write) : Write([](const std::filesystem::path& p, std::string_view bytes) {
        return fs::write_atomic(p, bytes);
      });
}

// The group goes first (declared last): its thread writes what is pending and ends.
CacheWriter::~CacheWriter() = default;

const std::filesystem::path& CacheWriter::path() const { return state_->path; }

void CacheWriter::submit(Json copy) {
  bool inline_write = false;
  {
    std::lock_guard lock(state_->mu);
    state_->pending = std::move(copy);
    ++state_->submitted;
    if (state_->ended) {
      inline_write = true;
    } else if (!state_->started) {
      // The thread starts with the first submission and holds its own share of the state. It
      // cannot look at the flags until this lock is released.
      auto started =
          group_.start("cache-writer", [state = state_](std::stop_token token) { state->run(token); });
      if (started) {
        state_->started = true;
      } else {
        // No thread to write it: the caller does, so nothing is lost.
        state_->ended = true;
        inline_write = true;
      }
    }
    state_->wake.notify_one();
  }
  // Called with `mu` released, because `drain` takes `write_mu` and then `mu` itself.
  if (inline_write) state_->drain();
}

bool CacheWriter::flush(sync::Deadline deadline) {
  std::unique_lock lock(state_->mu);
  // Reads `submitted` at each check, so copies submitted during the wait must be written too.
  // False from the timed wait means that the deadline came first.
  const auto done = [this] { return state_->written >= state_->submitted; };
  if (deadline == sync::Deadline::max()) {
    state_->written_cv.wait(lock, done);
    return true;
  }
  return state_->written_cv.wait_until(lock, deadline, done);
}

}  // namespace talvo::config
