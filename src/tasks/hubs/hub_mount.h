// Mounting a repository into a task: by reference (the project's main worktree, shared with the
// project) or as a feature mount (a worktree of its own on a branch, made for the task). A task
// without hub becomes one on its first mount, its own repository as the first (primary) mount; a
// caller whose worktree belongs to no task gets a new task. Agents of an upgraded task keep their
// worktree, the calling agent of a new task moves to the hub's root; both are marked to restart on
// their next prompt and to get the hub note with it.
//
// Locking: takes the registry lock to decide and again to carry the decision out, with the feature
// worktree made in between with no lock held; the supervisor lock is taken inside the registry
// lock. Events go out with no lock held. Call without holding any.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/common/error.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "store/registry/registry.h"
#include "tasks/records/host.h"
#include "wire/views.h"

namespace talvo::task_hub {

// The project's main worktree (its first main one, else its first) when it can be mounted:
// unknown_worktree for a project without worktrees, `missing_project_err` when it is marked lost
// or its folder is gone.
Result<const registry::WorktreeRec*> usable_main_worktree(const registry::ProjectRec& project);

// What the first, deciding phase of a mount found; carried out by `finish_mount`.
struct MountPlan {
  enum class Kind { already_mounted, reference, feature, upgrade_worktree, upgrade_bare, new_task };
  Kind kind = Kind::already_mounted;
  registry::ProjectRec target;        // the project to mount, as it was read
  std::optional<std::string> branch;  // a feature mount's branch, as sent (trimmed)
  std::string task_id;                // made up front for a new task
  std::string alias;                  // the mount answered or added
  bool takes_over = false;            // feature: the reference mount `alias` gets the new worktree
  std::string main_worktree_id;       // the target's main worktree, for a reference mount
  std::optional<registry::TaskMount> primary;
  std::vector<std::string> agents;      // upgrade of a task with worktree: the agents on it
  std::string caller_worktree_id;       // new task
  std::string title;                    // new task
  bool title_given = false;             // new task
  std::optional<std::string> agent_id;  // new task: the calling agent, moved into the hub
};

// What "task_mount" answers.
struct MountedRepo {
  protocol::TaskView task;
  std::string task_id;
  std::optional<protocol::TaskMountView> mount;  // the mount added or found
  bool upgraded = false;                         // the task got its hub (or was made) here
  protocol::Snapshot snapshot;                   // taken under the registry lock, after the save
};

// The deciding phase of "task_mount" {project, branch, alias, task_id, worktree_id, agent_id |
// from_agent, title | name} (texts count when not blank, trimmed), under the registry lock;
// changes nothing. The task is the one `task_id` names, else the one bound to the caller's worktree
// ("worktree_id": an id, a registered worktree's folder or a hub folder; else the agent's).
//
// Refusals, in order: "missing project"; `invalid mount alias: "<alias>"` (also for an automatic
// alias too long to name a link, checked last); unknown_project; not_git
// for a branch of a folder project; unknown_task; "missing task_id" without task and caller's
// worktree; the lookups of the caller's or the task's worktree and project; `Project "<name>"
// folder is gone: <path>` for a lost or vanished worktree that is needed; "That project is already
// the current workspace."; "That project is already part of this task."; `alias "<a>" is already
// used by this task's primary repo`; "<name> is already mounted in this task; pass --alias to mount
// another branch"; `alias "<a>" is already used in this task`.
Result<MountPlan> plan_mount(state::RuntimeState& shared, const params::Params& params);

// Carries the plan out: makes the feature worktree (no lock held), then registers it (setup marked
// running when it is new and the project has a script), changes the task and rebuilds its hub
// folder and brief, marks the agents, saves; then "registry.changed", the setup launch and the
// task event ("task.created" for a new task, "task.updated" with changes ["mounts"] for an upgrade).
// Looks the task up again: unknown_task when it is gone; for a mount into a hub "task has no hub"
// when the hub is gone and `alias "<a>" is already used in this task` when another mount took the
// alias meanwhile. A checkout of the branch that another open task works in is never moved
// (`That worktree belongs to the open task "<title>".`). A mount that fails, its save included,
// records nothing: the registry is left as it was, the hub folder as the registry has it (one made
// for the mount removed, links and brief of an existing one rebuilt), a feature worktree it made is
// removed with the local branch made for it (one it moved from elsewhere stays where it now is), so
// the same mount can be tried again, and nothing is announced. Agents' handle files are rewritten
// once the registry lock is released.
Result<MountedRepo> finish_mount(state::RuntimeState& shared, tasks::Host& host, MountPlan plan);

// "task_mount": `plan_mount`, then `finish_mount`.
Result<MountedRepo> mount(state::RuntimeState& shared, tasks::Host& host, const params::Params& params);

}  // namespace talvo::task_hub
