// Project discovery: git repositories in which other coding agents worked lately, found in those
// agents' own histories, settings files and databases under the home folder, offered as projects
// to import.
//
// Only reads (files, folder listings, file times and, for the databases, sqlite3's output through
// the usage readers' query, each run bounded); keeps nothing; never fails: a missing or malformed
// source adds nothing. Blocking; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"

namespace talvo::discover {

// A suggested project folder.
struct DiscoveredProject {
  std::string path;
  std::string name;                   // the folder's name
  std::optional<std::string> branch;  // its checked-out branch, when it is a repository
  std::int64_t last_active_ts = 0;    // whole seconds since the Unix epoch
  bool already_imported = false;      // one of the known project folders

  // {"path", "name", "branch" (null when none), "last_active_ts", "already_imported"}.
  Json to_json() const;
  friend bool operator==(const DiscoveredProject&, const DiscoveredProject&) = default;
};

// At most 20 repository roots, newest first (equal times by lower-cased name), none at or below an
// excluded root or a guarded or system place; "already_imported" set for the known folders.
std::vector<DiscoveredProject> discover_projects(const std::filesystem::path& home,
                                                 const std::vector<std::filesystem::path>& excluded_roots,
                                                 const std::vector<std::filesystem::path>& known);

// The modification time (links followed) in whole seconds; 0 when unknown or before the epoch.
std::int64_t mtime_secs(const std::filesystem::path& path);
// "%XX" with two hex digits becomes that byte; anything else stays. Invalid UTF-8 is replaced.
std::string pct_decode(std::string_view text);
// Rollout files ("rollout-*.jsonl") at most four levels below `folder`, with their times.
void walk_codex(const std::filesystem::path& folder, int depth,
                std::vector<std::pair<std::filesystem::path, std::int64_t>>& out);
// The folders and times of one opencode-format message database.
void collect_opencode_like(const std::filesystem::path& db,
                           std::vector<std::pair<std::string, std::int64_t>>& out);
// The branch ".git/HEAD" names: the branch, another ref, or a detached commit's first 7 bytes.
std::optional<std::string> read_head_branch(const std::filesystem::path& folder);
// True for places never proposed: relative paths, "/", the home folder, its guarded folders, and
// temporary and system folders.
bool is_tcc_or_system_path(const std::filesystem::path& home, const std::filesystem::path& path);

}  // namespace talvo::discover
