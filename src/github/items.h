// Work items from the two JSON shapes `gh` gives (its own view output and GitHub's REST objects),
// a repository's list for clients, and the changes the polls detect with their dedup keys.
//
// Pure: readers never fail, they fill what they find and default the rest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "github/github_state.h"

namespace talvo::github {

// One repository's work items for clients: {"repo", "items", "checked_at"} (ms of the last
// successful poll, 0 before the first).
struct WorkItems {
  std::string repo;
  std::vector<WorkItem> items;
  std::uint64_t checked_at = 0;

  Json to_json() const;
};

enum class ChangeKind : std::uint8_t { opened, closed, merged };
std::string_view name(ChangeKind kind);

// A state transition the poll found.
struct Change {
  WorkItem item;
  ChangeKind kind = ChangeKind::opened;
};

// One object of `gh issue view` / `gh pr view` JSON output.
WorkItem parse_item(const Json& v, std::string_view kind);
// One issue or pull-request object of GitHub's REST interface.
WorkItem parse_rest(const Json& v, std::string_view kind);
std::vector<Comment> parse_comments(const Json& list);

// The client list of a poll state: items by `updated_at` descending, then `id` ascending (bytes).
WorkItems view(const RepoState& state);

// Same members, order aside; duplicates count.
bool same_members(std::vector<std::string> a, std::vector<std::string> b);

// "github:<repo>#<id>:<opened|closed|merged>".
std::string dedup_key(std::string_view repo, const WorkItem& item, ChangeKind kind);
std::vector<std::string> dedup_keys(std::string_view repo, const std::vector<Change>& changes);

// The changes the item's present state implies: opened, then closed or merged when it is so.
std::vector<Change> current_keys(const WorkItem& item);

// The cache key of one single-item view: key(folder), 0x01, kind, 0x01, number, 0x01, "true" or
// "false" for the comments.
std::string item_key(const std::filesystem::path& folder, std::string_view kind, std::string_view number,
                     bool comments);

}  // namespace talvo::github

namespace talvo::github {

// An item's body for event and prompt texts: trimmed; over 4,000 characters cut there, trimmed at
// the end and followed by "…".
std::string body_text(std::string_view body);

}  // namespace talvo::github
