/*
 * Writes the GitHub records as JSON and holds the tables that the lookups and polls share. Each
 * record type has one constexpr field table, and both of its JSON methods go through it, so the
 * two forms list the same fields. The poll states sit behind StateTable's lock, and callers work
 * on copies or pass in a change to run under that lock. The accessors at the end each make their
 * table on first use and hand every caller the same one.
 */
#include "github/github_state.h"

#include "base/json/json_fields.h"

namespace talvo::github {
namespace {

// clang-format off
constexpr auto kComment = json::record<Comment>(
    "struct Comment",
    json::req("author", &Comment::author),
    json::req("body", &Comment::body),
    json::req("created_at", &Comment::created_at));

// A new WorkItem member has to be listed here too: the defaulted equality picks it up by itself,
// the JSON does not.
constexpr auto kWorkItem = json::record<WorkItem>(
    "struct WorkItem",
    json::req("source", &WorkItem::source),
    json::req("kind", &WorkItem::kind),
    json::req("id", &WorkItem::id),
    json::req("title", &WorkItem::title),
    json::req("url", &WorkItem::url),
    json::req("author", &WorkItem::author),
    json::req("updated_at", &WorkItem::updated_at),
    json::req("state", &WorkItem::state),
    json::opt("state_reason", &WorkItem::state_reason),
    json::req("labels", &WorkItem::labels),
    json::req("assignees", &WorkItem::assignees),
    json::req("review_requested", &WorkItem::review_requested),
    json::opt("milestone", &WorkItem::milestone),
    json::opt("head_ref", &WorkItem::head_ref),
    json::opt("base_ref", &WorkItem::base_ref),
    json::opt("cross_repo", &WorkItem::cross_repo),
    json::opt("body", &WorkItem::body),
    json::opt("maintainer_can_modify", &WorkItem::maintainer_can_modify),
    json::opt("head_repo_url", &WorkItem::head_repo_url),
    json::opt("head_repo_owner", &WorkItem::head_repo_owner),
    json::opt("comments", &WorkItem::comments));

constexpr auto kGhStatus = json::record<GhStatus>(
    "struct GhStatus",
    json::req("installed", &GhStatus::installed),
    json::req("signed_in", &GhStatus::signed_in),
    json::opt("login", &GhStatus::login),
    json::opt("host", &GhStatus::host),
    json::req("env_token", &GhStatus::env_token));
// clang-format on

}  // namespace

OJson Comment::to_ojson() const { return kComment.to_ojson(*this); }
Json Comment::to_json() const { return kComment.to_json(*this); }

OJson WorkItem::to_ojson() const { return kWorkItem.to_ojson(*this); }
Json WorkItem::to_json() const { return kWorkItem.to_json(*this); }

OJson GhStatus::to_ojson() const { return kGhStatus.to_ojson(*this); }
Json GhStatus::to_json() const { return kGhStatus.to_json(*this); }

// Gives a copy with no age check, unlike CacheTable::get. The copy can be out of date as soon as
// the lock is released.
std::optional<RepoState> StateTable::get(const std::string& key) const {
  const std::lock_guard lock(mu_);
  const auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// Replaces the whole state, items and cursors included. A change made by update between a caller's
// get and its put is lost, so partial edits belong in update.
void StateTable::put(const std::string& key, RepoState state) {
  const std::lock_guard lock(mu_);
  map_.insert_or_assign(key, std::move(state));
}

// `change` runs with the lock held, so it must be short and must not call back into this table,
// which would deadlock. For an unknown key, map_[key] first makes a default state (empty repo, not
// seeded), and that entry stays even if `change` alters nothing or throws.
void StateTable::update(const std::string& key, const std::function<void(RepoState&)>& change) {
  const std::lock_guard lock(mu_);
  change(map_[key]);
}

// Once false it stays false, since no method removes an entry.
bool StateTable::empty() const {
  const std::lock_guard lock(mu_);
  return map_.empty();
}

// The tables live as long as the process; they are never destroyed, so a thread still using one at
// exit never meets a dead lock.
StateTable& states() {
  static auto& table = *new StateTable();
  return table;
}

sync::SingleFlight<std::string, bool>& sync_flights() {
  static auto& flights = *new sync::SingleFlight<std::string, bool>();
  return flights;
}

// A get here has two layers: an empty outer optional means no fresh entry, while a set outer one
// holding an empty inner one means a cached "no repository".
CacheTable<std::optional<std::string>>& repos() {
  static auto& table = *new CacheTable<std::optional<std::string>>();
  return table;
}

CacheTable<WorkItem>& items() {
  static auto& table = *new CacheTable<WorkItem>();
  return table;
}

CacheTable<GhStatus>& status_cache() {
  static auto& table = *new CacheTable<GhStatus>();
  return table;
}

CacheTable<Json>& merge_methods_cache() {
  static auto& table = *new CacheTable<Json>();
  return table;
}

// Unlike the other tables, this one does not lock itself: callers take `mu` before touching
// `running` or `joined`.
StatusQueries& status_queries() {
  static auto& queries = *new StatusQueries();
  return queries;
}

}  // namespace talvo::github
