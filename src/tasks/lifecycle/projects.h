// The user's projects: importing a folder as a project (or finding the project that holds it),
// making a new managed project under the projects root, changing a project's own settings,
// unloading a project, and suggesting folders to import.
//
// Each operation takes the registry lock itself, for its checks and its change, and runs its slow
// work (making a project folder and its repository, the base-branch check, the discovery scan,
// deleting an unloaded project's folder) with that lock released. Importing holds it across the
// git runs that find the repository; unloading holds it across the agent stops and the removal of
// hub links. Changes are saved under the lock and "registry.changed" is sent after it is released;
// a failed save is returned and takes the change back (an unload stops no agent then), and then
// nothing is announced.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "tasks/records/host.h"
#include "tasks/records/serving.h"
#include "wire/views.h"

namespace talvo::tasks {

// The answer of a request that changed the registry: its own members, and the registry snapshot
// taken under the lock after the change.
struct ProjectAnswer {
  Json body;
  protocol::Snapshot snapshot;
};

// Adds the folder as a project, or finds the project that already holds it. Body: "project_id",
// "created", "focused", "preselect_worktree" (the worktree to select, or null).
Result<ProjectAnswer> import_project(state::RuntimeState& shared, const std::string& path);

// Removes the project with its worktrees, the agents on them (stopped through the host first) and
// its tasks; tasks with a hub stay and only lose their mounts of it, whose links leave the hub
// folders. With `delete_dir`, a managed project's folder is deleted too, only when it lies below
// the projects root and is reached through no link: moved aside and recorded in the removals record
// before the change is saved (a save that fails puts it back), deleted in the background after.
// Body: {"ok": true}.
Result<ProjectAnswer> unload_project(state::RuntimeState& shared, Host& host, std::string_view project_id,
                                     bool delete_dir);

// Whether the unload `cut` was cut short by a stop with the folder `hidden` aside: the registry
// still holds its project at `from`, the folder `hidden` was moved from, and `hidden` is the folder
// the unload hid (its device and inode as the record names them; in a record without them, only
// while nothing is at `from` again). Whatever is at `from` is never read for it.
bool unload_cut_short(const registry::Registry& reg, const Serving& cut, const std::filesystem::path& hidden,
                      const std::filesystem::path& from);

// At start, for an unload a stop cut short after it moved the project's folder aside: unloads the
// project the record names, never taking the folder at the project's path for the one it hid (one
// made there since stays as it is); gives the announcement, to be run once the start is done.
Result<std::function<void()>> finish_cut_unload(state::RuntimeState& shared, Host& host, const Serving& cut);

// {"projects": the folders discovery suggests}; folders of projects already in the registry (and
// not hidden) are marked, and the worktree and task roots are never searched.
Json discover_projects(state::RuntimeState& shared);

// A name a new project folder may take: after trimming, not empty, at most 64 bytes, not starting
// with ".", and free of "/", "\" and control characters (U+0000-U+001F, U+007F-U+009F).
bool is_plain_folder_name(std::string_view name);

// Makes the folder `name` (trimmed) under the projects root, by default a git repository on
// "main" with one empty commit "init" by the system's identity, imports it and marks it managed.
// Body: "project_id", "path" (the new folder).
Result<ProjectAnswer> create_managed_project(state::RuntimeState& shared, std::string_view name,
                                             bool git_init);

// A change of a project's own settings, read from a request: each member set by a JSON string,
// trimmed (the alias's line breaks first turned into spaces); an empty text clears the setting,
// an absent one leaves it.
struct ProjectSettings {
  std::optional<std::string> alias;
  std::optional<std::string> base_branch;
  std::optional<std::string> setup_script;
  std::optional<std::string> worktree_dir;  // no "~" expansion

  static ProjectSettings read(const params::Params& params);
  // Whether a setting only a git project has is given (base branch, setup script, worktree folder).
  bool touches_git() const;
};

// Whether `alias` names, ignoring ASCII case, another visible project than `project_id`: its id,
// its folder name or its display name.
bool alias_taken(const registry::Registry& registry, std::string_view project_id, std::string_view alias);

// Checks the change whole, then applies it: a git setting on a plain-folder project is not_git, a
// base branch that exists neither locally nor on "origin" is "no branch named {}", an alias another
// project answers to (unless it is the current alias, byte for byte) is refused; a refusal changes
// nothing. Body: {}.
Result<ProjectAnswer> set_project_settings(state::RuntimeState& shared, std::string_view project_id,
                                           const ProjectSettings& change);

// Names the lineup of `project_ids` (at least two distinct ones once trimmed; order and repeats do
// not matter) `alias`, or removes its name when `alias` is empty; the change is saved and
// announced. Body: {"key"} with the lineup key. Refusals, which change nothing: "Multi-repo alias
// requires at least 2 projects."; for a name, "No project with id {}." for the first id, in sorted
// order, that names no project. A failed save is returned and the change undone.
Result<ProjectAnswer> set_lineup_alias(state::RuntimeState& shared,
                                       const std::vector<std::string>& project_ids, std::string_view alias);

}  // namespace talvo::tasks
