// The GitHub integration's records and its process-wide memory: the work-item record, the status
// record, each project folder's poll state, the per-folder sync locks and the four timed caches
// (repositories, single work items, the `gh` status, merge methods). Nothing here is written to
// disk; a new process starts every table empty.
//
// Every table is keyed by a folder's cache key (the GitHub program's name, the byte 0x01, the
// folder path) or a key that begins with it, so switching the program never reuses what another
// one answered. The keys are made by the gh runner (github/gh.h); this file only keeps the tables.
//
// Thread safety: every table has one plain lock of its own, held for one lookup, one insertion or
// one removal pass, never across a program run and never while another table's lock is taken. A
// per-folder sync lock is the one lock held for long: across the program runs of one sync.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/sync/locks.h"
#include "base/sync/single_flight.h"

namespace talvo::github {

// One comment on an issue or pull request.
struct Comment {
  std::string author;  // login
  std::string body;
  std::string created_at;  // ISO 8601, as GitHub wrote it

  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const Comment&, const Comment&) = default;
};

// An issue or a pull request as the runtime sees it. Written to JSON only (for clients and event
// data), keys in declaration order; an unset optional is left out, the three lists are always
// there.
struct WorkItem {
  std::string source = "github";
  std::string kind;  // "issue" or "pr"
  std::string id;    // the number in decimal; empty when there was no usable number
  std::string title;
  std::string url;
  std::string author;      // login
  std::string updated_at;  // as GitHub wrote it
  std::string state;       // "open", "closed" or "merged"
  std::optional<std::string> state_reason;
  std::vector<std::string> labels;
  std::vector<std::string> assignees;
  std::vector<std::string> review_requested;
  std::optional<std::string> milestone;
  std::optional<std::string> head_ref;
  std::optional<std::string> base_ref;
  std::optional<bool> cross_repo;
  std::optional<std::string> body;
  std::optional<bool> maintainer_can_modify;
  std::optional<std::string> head_repo_url;
  std::optional<std::string> head_repo_owner;
  std::optional<std::vector<Comment>> comments;

  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const WorkItem&, const WorkItem&) = default;
};

// Whether `gh` can be used, as its status command tells.
struct GhStatus {
  bool installed = false;
  bool signed_in = false;
  std::optional<std::string> login;
  std::optional<std::string> host;
  bool env_token = false;  // GITHUB_TOKEN or GH_TOKEN set and not empty; the value is never read

  // {"installed", "signed_in", "login", "host", "env_token"}; login and host left out when unset.
  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const GhStatus&, const GhStatus&) = default;
};

// (kind, number) of a work item.
using ItemKey = std::pair<std::string, std::string>;

// The poll state of one project folder. A plain value: reads hand out copies, writes replace it.
struct RepoState {
  std::string repo;                  // "owner/name" as last looked up; empty in a new state
  std::optional<std::string> etag;   // validator of the last incremental answer
  std::optional<std::string> since;  // cursor of the next incremental request
  std::map<ItemKey, WorkItem> items;
  std::uint64_t last_ok = 0;   // ms, end of the last sync that stored the state
  std::uint64_t last_try = 0;  // ms, start of the last attempt
  bool seeded = false;         // a full sync succeeded
};

// A cached value and the monotonic instant it was stored.
template <class T>
struct Cached {
  T value;
  std::chrono::steady_clock::time_point at;

  // Fresh while its age in whole seconds is at most 59.
  bool fresh(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const {
    return now < at || std::chrono::duration_cast<std::chrono::seconds>(now - at).count() < 60;
  }
};

// A timed cache table behind one lock. Entries are never pruned by age; a newer one replaces.
template <class T>
class CacheTable {
 public:
  // The entry's value when one exists and is fresh.
  std::optional<T> get(const std::string& key) const {
    const std::lock_guard lock(mu_);
    const auto it = map_.find(key);
    if (it == map_.end() || !it->second.fresh()) return std::nullopt;
    return it->second.value;
  }
  // The entry whatever its age.
  std::optional<Cached<T>> entry(const std::string& key) const {
    const std::lock_guard lock(mu_);
    const auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, T value,
           std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    const std::lock_guard lock(mu_);
    map_.insert_or_assign(key, Cached<T>{std::move(value), at});
  }
  // Removes every entry whose key begins with `prefix`.
  void erase_prefix(std::string_view prefix) {
    const std::lock_guard lock(mu_);
    std::erase_if(map_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  }
  // Whether some fresh entry passes `pred`.
  bool any_fresh(const std::function<bool(const T&)>& pred) const {
    const std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [key, cached] : map_) {
      if (cached.fresh(now) && pred(cached.value)) return true;
    }
    return false;
  }

 private:
  mutable sync::Mutex<sync::Unordered<"github cache table">> mu_;
  std::unordered_map<std::string, Cached<T>> map_;
};

// The poll states by a folder's cache key. An entry, once made, is never removed.
class StateTable {
 public:
  std::optional<RepoState> get(const std::string& key) const;
  void put(const std::string& key, RepoState state);
  // Applies `change` to the folder's state, making a new one first when there is none.
  void update(const std::string& key, const std::function<void(RepoState&)>& change);
  bool empty() const;

 private:
  mutable sync::Mutex<sync::Unordered<"github poll states">> mu_;
  std::unordered_map<std::string, RepoState> map_;
};

// The process-wide tables, made on first use.
StateTable& states();
// The syncs under way, by folder cache key: one per folder at a time, and no lock is held while
// gh runs. The value only says the sync ran.
sync::SingleFlight<std::string, bool>& sync_flights();
CacheTable<std::optional<std::string>>& repos();  // none: the folder has no GitHub repository
CacheTable<WorkItem>& items();                    // by item key
CacheTable<GhStatus>& status_cache();             // by the cache key of "."
CacheTable<Json>& merge_methods_cache();          // {"merge", "rebase", "squash"}

// The status queries running now, by the cache key of ".": one at a time per key, its answer
// shared by every caller that asks while it runs. The lock is held only to look a query up, add
// or remove one, never while it runs.
struct StatusQueries {
  struct Running {
    std::shared_future<GhStatus> answer;
    // Callers that wait without a thread: each is given the answer (or why there is none) on the
    // query's own thread as it ends.
    std::vector<std::function<void(std::expected<GhStatus, std::string>)>> waiters;
  };
  sync::Mutex<sync::Unordered<"github status queries">> mu;
  std::unordered_map<std::string, Running> running;
  std::uint64_t joined = 0;  // how many callers have taken a running query's answer so far
};
StatusQueries& status_queries();

}  // namespace talvo::github
