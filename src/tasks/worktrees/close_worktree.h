// Closing one worktree of a project by hand: its git worktree leaves the disk, its record and its
// agents leave the registry, and the agentflow run that is running in it fails. A project's main
// worktree, a folder project's worktree and a task hub's root are never closed here; a worktree
// that still holds work is closed only with "force". A worktree whose folder vanished takes two
// calls: the first marks it lost, the second drops its records without touching the disk.
//
// A task that used the worktree keeps the branch it was on (a detached head keeps the branch the
// task had before), so that it can be reopened there; a closed task that owned it is archived.
//
// Locking: reads the agentflow engine's run alone, then takes the registry lock for the checks,
// releases it around git, and takes it again for the records (the agents are stopped under it),
// the save and the snapshot. Call without holding any lock.
#pragma once

#include "base/common/error.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "tasks/records/host.h"
#include "tasks/records/serving.h"
#include "wire/views.h"

namespace talvo::tasks {

// What "close_worktree" answers.
struct ClosedWorktree {
  bool lost = false;            // the worktree was marked lost before: nothing on disk was touched
  protocol::Snapshot snapshot;  // taken under the registry lock, after the change
};

// "close_worktree" {worktree_id, force ("force" only as JSON true)}. Refusals that change nothing,
// in order: "missing worktree_id"; a hub's root (even forced) "Archive a multi-repo task with
// task_complete."; unknown_worktree (no record, or no project holds it); then, unless the worktree
// is marked lost, "close a folder Worktree by unloading the Project", cannot_remove_main, and lost
// ("worktree path is gone") for a folder that is gone, which marks the worktree and its agents
// lost in memory (unsaved, unannounced). Then a worktree git would refuse to remove (locked, or
// missing from the repository's list), and without force the dirty refusal with its counts (commits
// of a branch merged into the project's base do not count). Then the removal's own failures (the
// agents' processes are stopped already; they stay in the registry, asleep), or a failed save (kind
// io: the folder is put back and nothing of the change stays, the agents asleep as after a failed
// removal). A worktree of a task is closed in its turn among the task's removals
// (`TaskTurn`): after a complete or a delete of the task, or a close of the same worktree, also one
// that dropped the worktree's record before this close looked, it answers what that one did
// (`Worktree "<name>" was closed by another request; nothing changed.` after a close) and changes
// nothing.
Result<ClosedWorktree> close_worktree(state::RuntimeState& shared, Host& host, const params::Params& params);

// At start: the close `cut` recorded (`Serving`, request close_worktree), which a stop cut short
// after it hid the worktree's folder and before its save, finished as it was asked while the
// registry still keeps the worktree: its records and its agents' go, the task that used it keeps the
// branch the close read and is archived when closed, and the run running in it fails. Nothing when
// the registry no longer keeps the worktree. A failed save is the result.
Result<void> finish_cut_close_worktree(state::RuntimeState& shared, Host& host, const Serving& cut);

}  // namespace talvo::tasks
