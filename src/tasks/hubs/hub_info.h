// What a task hub looks like right now: the task's view, the live git state of every repository
// mounted into its hub and the runs of the task's agentflow plans. Changes nothing and announces
// nothing.
//
// Locking: takes the registry lock twice (to find the task, then to copy its mounts and view) and
// the agentflow engine's lock once in between, never two at once; git runs with no lock held, one
// mount after the other. Call without holding any of them.
#pragma once

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"

namespace talvo::task_hub {

// "task_hub_info" {task_id | agent_id | worktree_id} (texts, trimmed; the first one given wins):
// the task named by the reference (id, id prefix, hub slug or title); the task bound to the agent's
// worktree; the task bound to the worktree, else the first task whose hub folder, mounted worktree
// or own worktree is the same place as the value read as a folder path.
//
// {"task": its view with its plan runs, "mounts": one object per mount in mount order {"alias",
// "project_id", "project", "worktree_id", "path", "branch", "is_main", "created_by_task", "dirty",
// "ahead", "behind", "merged", "lost"}, "plan_runs"}. A mount whose worktree record or folder is
// gone (or is marked lost), or whose project is not a git project, reports no git state; a main
// worktree is never "merged". Git's own failures give its fallbacks, never a refusal.
//
// Refusals: unknown_agent for an agent id that names nothing; unknown_task when nothing is given,
// nothing matches, or the task is deleted while the request runs.
Result<Json> hub_info(state::RuntimeState& shared, const params::Params& params);

}  // namespace talvo::task_hub
