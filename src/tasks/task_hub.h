// The task hub module: a multi-repository task's folder under the tasks hub root, with one link per
// mounted worktree named by the mount's alias, and the clean-up that follows a project or worktree
// leaving the registry.
//
// Operations that take the registry are called with the registry lock held; they touch the hub
// folders (links, the brief) while it is held. The task lookup stays in task_hub_resolve.h and the
// brief's reader in store/task_hub_brief.h.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/registry.h"

namespace talvo::task_hub {

// One mount of a hub, named by its task and its alias.
struct AffectedMount {
  std::string task_id;
  std::string alias;

  friend bool operator==(const AffectedMount&, const AffectedMount&) = default;
};

// The mounts that point at the project (or at the worktree), in registry task order and, within a
// task, in mount order. Taken before the project or worktree leaves the registry, whose removal
// drops these mounts from their hubs; `cleanup_unlinked_mounts` then clears their hub folders.
std::vector<AffectedMount> affected_hubs_for_project(const registry::Registry& registry,
                                                     std::string_view project_id);
std::vector<AffectedMount> affected_hubs_for_worktree(const registry::Registry& registry,
                                                      std::string_view worktree_id);

// For each listed mount whose task still has a hub: removes the link named by the alias from the
// hub folder, and rewrites the brief of each such task once. Mount records are not touched; a task
// that is gone or has no hub is skipped. Never fails.
void cleanup_unlinked_mounts(const registry::Registry& registry, const std::vector<AffectedMount>& affected);

// Removes `path` when it is a symbolic link (whatever it points at); files and folders are left
// alone. Never fails.
void remove_symlink(const std::filesystem::path& path);

// The folder name a title gives: ASCII letters in lower case and digits, every run of other
// characters (white space, punctuation, "_", anything not ASCII) between them as one "-", cut at
// 40 characters with no "-" left at either end. Empty when the title has no ASCII letter or digit.
// Hub folders and title-derived branch names are both made from it.
std::string slugify(std::string_view title);

// The trimmed alias when it is not empty, else the last component of the project's folder.
std::string project_display_name(const registry::ProjectRec& project);

// Rewrites the task's "BRIEF.md" from the registry.
//
// Stand-in: writes nothing and succeeds until the brief writer lands here; callers already call it
// wherever the brief has to follow a change.
Result<void> refresh_brief(const registry::TaskRec& task, const registry::Registry& registry);

}  // namespace talvo::task_hub
