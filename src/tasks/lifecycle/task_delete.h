// Deleting a task for good: the agents on its worktrees, the worktrees it owns (from disk and from
// the registry), its hub folder, the task record, and the agentflow runs still running for it.
// Without "force" nothing is deleted while one of its worktrees holds unsaved work. Announces
// "registry.changed" and "task.deleted" after the locks are released.
#pragma once

#include <functional>

#include "base/common/error.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "tasks/records/host.h"
#include "tasks/records/serving.h"
#include "wire/views.h"

namespace talvo::tasks {

// "task_delete" {task_id, force}: the registry snapshot taken after the save. Refusals before
// anything changed: "missing task_id"; unknown_task; a worktree git would refuse to remove (locked,
// or missing from its repository's list); a failed inspection; without force, kind dirty `Won't
// delete worktree <folder> until you deal with it. <n> uncommitted, <n> untracked, <n> commits not
// on any other ref.` for the first worktree holding work. A removal failing later (after the
// agents' processes stopped) ends it with that error and removes none of the worktrees: the
// registry keeps the task and its agents, asleep and resumable.
Result<protocol::Snapshot> task_delete(state::RuntimeState& shared, Host& host, const params::Params& params);

// At start: the delete `cut` recorded (`Serving`, request task_delete), which a stop cut short after
// it hid some of the task's worktrees and before its save, done again as it was asked on the
// registry that save never changed: the folders still in place are removed (unsaved work refused
// unless the delete was forced), and the task goes with its worktrees, agents, hub folder and runs.
// Gives what the delete announces, for the caller to run once the events stored before the stop are
// routed. Refusals as `task_delete`'s.
Result<std::function<void()>> finish_cut_delete(state::RuntimeState& shared, Host& host, const Serving& cut);

}  // namespace talvo::tasks
