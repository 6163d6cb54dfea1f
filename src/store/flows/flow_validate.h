// What a definition must pass before it is stored or run, and what it reads against the registry:
// the checks with one message a person can act on, the normalisation of retired event topics and
// of a task plan flow's folder, the migration of a definition read back from disk, the projects a
// workdir covers, a task plan flow's folder and the aliases of mounted repositories.
//
// The registry is the caller's, already locked; nothing here locks. Only existence checks of
// folders touch the disk; `migrate_loaded_def` writes its notes to standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "store/flows/flow_def.h"
#include "store/registry/registry.h"

namespace talvo::flow {

// The checks in order; the first failure's message as an `error` kind Error (registry lookups'
// own errors pass through). Changes nothing.
Result<void> validate(const FlowDef& def, const registry::Registry& reg);

// Translates retired event topics (provider "github" when none) and gives a task plan flow without
// a folder its task's folder. On failure the topic changes stay.
Result<void> normalize_def(FlowDef& def, const registry::Registry& reg);

// A definition read from disk: retired event topics translated and retired edge conditions kept,
// each with a note on standard error.
FlowDef migrate_loaded_def(FlowDef def);

// The ids of the projects the workdir covers, in order.
std::vector<std::string> flow_projects(const registry::Registry& reg, const Workdir& workdir);

// A task plan flow's folder: the hub's root or the task's worktree.
struct PlanRoot {
  std::filesystem::path dir;
  std::string worktree_id;
};
Result<PlanRoot> resolve_task_plan_root(const registry::Registry& reg, std::string_view task_id);

// The base (trimmed; "repo" when blank) when no alias taken equals it, else "base-2", "base-3", ...
std::string unique_mount_alias(const std::vector<std::string>& taken, std::string_view base);
// One unique alias per project, from its folder name, in order.
std::vector<std::string> multi_mount_aliases(const std::vector<const registry::ProjectRec*>& projects);
// The same for project references, those that resolve to nothing skipped.
std::vector<std::string> multi_mount_aliases(const registry::Registry& reg,
                                             const std::vector<std::string>& refs);

// Whether a folder is at `path` (links followed); false on any error.
bool folder_exists(const std::filesystem::path& path);

// The first visible project whose folder is the same place as `path`.
const registry::ProjectRec* project_at(const registry::Registry& reg, const std::filesystem::path& path);

}  // namespace talvo::flow
