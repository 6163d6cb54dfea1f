// Lookups in a workbench snapshot (the JSON body of the runtime's "snapshot" answer): agents,
// worktrees (task hub root folders included), projects, and the short forms they are shown under.
// None of them sends a request. A member that is missing or of another JSON type counts as absent,
// so a malformed snapshot yields nothing or the not-found error, never a failure of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"

namespace talvo::cli {

// The first 8 ASCII hex digits of an id, lower-cased; the whole id lower-cased when it has none.
std::string short_id(std::string_view id);

// The name of the worktree with this id ("" when it has none); the id itself when none has it.
std::string tree_of(const Json& snap, std::string_view worktree_id);
// "<short id> (<worktree name>)".
std::string label(const Json& snap, const Json& agent);
// The agent's title override or summary as a one-line label of at most 24 characters and "…".
std::string agent_summary(const Json& agent);
// "agent <short>  <summary or —>  <backend>  <worktree>  <status>[  queued=N]\n".
std::string agent_line(const Json& snap, const Json& agent);

// By exact id (ASCII case ignored), then by short id; the first in snapshot order.
std::optional<Json> find_agent(const Json& snap, std::string_view key);

// Every project's worktrees in order, then one synthetic entry per task hub root folder.
std::vector<Json> all_worktrees(const Json& snap);
// The first worktree whose id, path or name equals the key exactly.
std::optional<Json> find_worktree(const Json& snap, std::string_view key);
// A --worktree argument: id or path, then the same folder (canonical), then a unique name.
Result<Json> pick_worktree(const Json& snap, std::string_view key);
// The innermost worktree containing the current directory.
std::optional<Json> cwd_worktree(const Json& snap);
// The same for a given directory (tests).
std::optional<Json> worktree_containing(const Json& snap, const std::filesystem::path& dir);
// The worktree of the agent named by VESK_AGENT_ID.
std::optional<Json> own_worktree(const Json& snap);

// The project's name ("" when it has none); the id itself when no project has it.
std::string project_name(const Json& snap, std::string_view project_id);
// A --project argument (id, path, folder name, name), or without one the project of the caller's
// own worktree; gives the project id.
Result<std::string> pick_project(const Json& snap, const std::optional<std::string>& arg);

}  // namespace talvo::cli
