// Reporting on a task without touching its worktrees: one entry of its running log, kept as the
// task's latest update and announced as "task.log", and marking it done without archiving it,
// announced once as "task.done". An agent reaches both from inside its worktree, so a log entry
// finds its task through the worktree or the writing agent when no task is named.
//
// Locking: each takes the registry lock once, for the lookup, the change, the save and the
// snapshot, and publishes after releasing it. Call without holding any lock.
#pragma once

#include "base/common/error.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "store/registry/registry_records.h"
#include "wire/views.h"

namespace talvo::tasks {

// What "task_log" answers.
struct Logged {
  protocol::TaskView task;  // after the change
  registry::TaskUpdateSummary update;
  protocol::Snapshot snapshot;  // taken under the registry lock, after the save
};

// "task_log" {text, kind, task_id, worktree_id, from_agent}, after the council-member guard. The
// text is trimmed; the kind trimmed and lower-cased ("progress" when absent or blank); the author
// is the trimmed "from_agent", else "user". The task: "task_id" as a task reference, else the task
// bound to "worktree_id", else the task bound to the worktree of the agent "from_agent". Refusals,
// each before anything changed: "missing text", "log text is required", "Unknown log kind: <kind>.
// Pick from progress, decision, blocker, milestone.", unknown_task, "this worktree is not bound to
// a task", "missing task_id" (nothing names a task), unknown_agent, "this agent's worktree is not
// bound to a task"; then a failed save (the entry is taken back, nothing is published).
Result<Logged> task_log(state::RuntimeState& shared, const params::Params& params);

// What "task_done" answers.
struct Done {
  protocol::TaskView task;      // after the change
  protocol::Snapshot snapshot;  // taken under the registry lock, after the save
};

// "task_done" {task_id}: the task with exactly that id (not trimmed, not resolved) becomes done at
// max(now, stage_ts + 1), saturating; a task already done keeps its time and publishes nothing. A
// task with nothing on disk is archived at once. The hub's brief is rewritten. Refusals: "missing
// task_id", unknown_task; then a failed save.
Result<Done> task_done(state::RuntimeState& shared, const params::Params& params);

}  // namespace talvo::tasks
