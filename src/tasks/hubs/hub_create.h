// Creating a task that spans several repositories: a new task in progress with a hub folder under
// the tasks hub root (its brief, an empty "contracts" folder and one link per repository), each
// named project's main worktree mounted as a reference mount, and the hub folder registered as the
// task's own root worktree.
//
// Locking: takes the registry lock for the whole making of the hub (lookups, slug and aliases, the
// folder, its links and brief, the save) and sends "registry.changed" and "task.created" after
// releasing it. Call without holding it.
#pragma once

#include <string>

#include "base/common/error.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "wire/views.h"

namespace talvo::task_hub {

// What "task_create_hub" answers.
struct CreatedHub {
  protocol::TaskView task;
  std::string task_id;
  std::string worktree_id;      // the hub's root worktree, where agents work in the hub folder
  protocol::Snapshot snapshot;  // taken under the registry lock, after the save
};

// "task_create_hub" (after the council-member guard) with the request's params: {title | name,
// brief | goal | notes, title_locked, project_ids | projects, aliases}. Texts count when they are
// strings that are not blank, and are kept trimmed; "projects" is read only without "project_ids".
// Each reference names a project (id, alias, folder name or path); one named twice is mounted once.
// An alias in "aliases" (keyed by exact project id) that is refused or already claimed is dropped
// and the project gets an automatic one; wanted aliases win over automatic ones whatever the order.
// Without a title: "Multi-repo task" for no project, the display names joined with " + " for up
// to three, "<first> + <n> more" beyond. "title_locked" defaults to whether a title was given.
//
// Refusals, before anything is made: unknown_project for a reference that names nothing;
// unknown_worktree for a project without worktrees; `Project "<name>" folder is gone: <path>` when
// its main worktree is lost or its folder is gone. Then the hub folder's failures (io,
// occupied_path, a brief that cannot be written) and then a failed save (kind io): the task is not
// registered, the hub folder made for it is removed, and nothing is announced.
Result<CreatedHub> create_hub(state::RuntimeState& shared, const params::Params& params);

}  // namespace talvo::task_hub
