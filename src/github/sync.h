// Bringing one project folder's poll state up to date with its GitHub repository. The first sync of
// a folder in this process is a full one (every open issue and pull request, plus the items the
// project's tasks refer to); every later one asks, with the entity tag of the previous answer, for
// the issues updated since the newest one seen, oldest first, page after page, so an unchanged
// repository costs one request answered 304.
//
// Syncs are throttled per folder (the caller's minimum interval) and serialised per folder: the
// folder's sync lock is held across the program runs, the poll-state table's lock only for copies
// and the two short writes. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "base/common/error.h"
#include "github/items.h"

namespace talvo::github {

// The minimum interval between two on-demand polls of one folder: VESK_GITHUB_MIN_SECS seconds
// ("+"? digits, nothing else) times 1000, else 60000. Read on every call.
std::uint64_t min_ms();

// The larger of the folder's last success and last attempt; 0 when it was never polled.
std::uint64_t last_try(const std::filesystem::path& folder);

// Another edit of a known item: the names of what changed, a subset of "title", "body", "labels",
// "assignees", "milestone", "reopened" in that order.
struct Update {
  WorkItem item;
  std::vector<std::string> changes;
};

// What one sync gives. A sync that did not reach GitHub (throttled, or answered 304) gives the
// stored view, nothing else.
struct Poll {
  WorkItems view;
  std::vector<Change> changes;
  std::vector<Update> updates;
  bool synced = false;  // a new state was stored
  bool first = false;   // by a full sync
};

// Syncs `folder` when it was never attempted, or when `refresh` is set and `min_interval_ms` passed
// since the last attempt; the stored view otherwise. `referenced` are the item numbers the
// project's tasks refer to, fetched one by one by a full sync when no list holds them.
Result<Poll> sync(const std::filesystem::path& folder, bool refresh, std::uint64_t min_interval_ms,
                  const std::vector<std::string>& referenced);

// What the incremental request found: changes and updates, or "not modified".
struct NotModified {};
struct Found {
  std::vector<Change> changes;
  std::vector<Update> updates;
};
Result<std::variant<NotModified, Found>> incremental(const std::filesystem::path& folder,
                                                     const std::string& repo, RepoState& state);

}  // namespace talvo::github
