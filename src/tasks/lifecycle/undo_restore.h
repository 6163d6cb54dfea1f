// Bringing back a task that completing or canceling archived, from its undo record: its stage,
// times and last update; for a task with hub the hub folder with its brief, contracts folder and
// mounts, feature mounts on fresh worktrees of their recorded branches and reference mounts on
// their project's main worktree; for a task without hub its own worktree; and its agents, under
// new ids, asleep in their recorded backend sessions with their transcripts. No agent is started
// and no task event is published.
//
// A record may come from a client, so it is checked before anything changes: every mount alias
// must be one a mount may have, every branch that will name a folder one git takes, and a hub
// folder name that is not a single component of lower-case letters, digits and "-" is replaced
// by a fresh one from the title. The undo table's copy is read, not taken: it goes only once the
// restored registry is saved, also when the record came with the request.
//
// Locking: the undo table alone to copy the record out and at the end to drop it; the registry
// briefly to check the task and copy the projects, released while git makes the worktrees; then
// the registry to the end, with the live-transcript table inside it while the agents come back.
// Call without holding any.
#pragma once

#include "base/common/error.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "wire/views.h"

namespace talvo::task_hub {

// What "task_undo_archive" answers.
struct Restored {
  protocol::TaskView task;
  protocol::Snapshot snapshot;  // taken under the registry lock, after the save
};

// "task_undo_archive" {undo | task_id}: the record in "undo" when it is there and not null (then
// "task_id" is not read), else the undo table's record of the trimmed "task_id". Refusals, each
// before anything changed: "missing task_id or undo"; "no undo data for task <id>"; "invalid undo
// payload: <where>: <what>"; a mount alias that `validate_alias` refuses (its error);
// unknown_task; "This task isn't archived."; unknown_project for a feature mount's project or the
// project of the task's own worktree; a feature mount's branch (or the task's own) that
// `check_worktree_branch` refuses. Later, with the registry untouched and every worktree the
// restore made taken back with the branch made for it (a retry finds nothing in its way): a
// failure to make a worktree, and, once the worktrees are made, the task gone (unknown_task) or
// restored meanwhile by another request ("This task isn't archived."), a failure to register a
// worktree, to make the hub folder (io) or to rebuild it (`ensure_synthetic_root`). Last, a failed
// save (kind io), after which nothing of the restore stays: the registry and the live transcripts
// are as they were, the hub folder made for it is removed and its worktrees taken back, and
// nothing is announced. The undo table keeps its record after every failure. The restore takes its
// turn among the task's removals (`tasks::TaskTurn`): after a delete of the task it answers `Task
// "<title>" was deleted by another request; nothing changed.`. It lets the turn go while git makes
// the worktrees, whose hooks may send requests of the same task: one that took the turn meanwhile
// goes first, and the restore then answers what it did (`TaskTurn::intervened_answer`), its
// worktrees taken back.
Result<Restored> undo_archive(state::RuntimeState& shared, const params::Params& params);

}  // namespace talvo::task_hub
