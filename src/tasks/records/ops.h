// What every task, worktree and project operation shares: the folders new projects and task hubs
// go to, the length of a git log, the "registry.changed" frame and the fix-up that turns a
// plain-folder project into a git project once its folder has become a repository.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "store/registry/registry.h"

namespace talvo::tasks {

// Where managed projects go: the setting "projects_root", else the data layout's default.
std::filesystem::path projects_root(state::RuntimeState& shared);
// Where task hubs go: the setting "tasks_hub_root", else the data layout's tasks root; not
// "~"-expanded.
std::filesystem::path tasks_hub_root(state::RuntimeState& shared);

// The folder name a project's new worktrees are grouped under (`state::RuntimeState::worktree_dest`):
// the last component of its folder, or "repo" when the folder has none.
std::string worktree_group_name(const registry::ProjectRec& project);

// The "n" param when it is an unsigned integer, else the configuration's default log length.
std::uint64_t log_n(const state::RuntimeState& shared, const params::Params& params);

// Sends "registry.changed" with empty params to every client.
void emit_registry(state::RuntimeState& shared);

// Called first thing, with no lock held: switches every plain-folder project whose folder has
// become the main checkout of a repository to a git project; when one switched, saves
// "registry.json" (`registry::save_kept`: the switch stays in memory and a failed save is tried
// again by the tick) and sends "registry.changed". git runs between two
// holds of the registry lock, never under it. Gives whether anything changed.
bool promote_git(state::RuntimeState& shared);

}  // namespace talvo::tasks
