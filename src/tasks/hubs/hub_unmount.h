// Taking one repository out of a task hub. A reference mount only leaves the hub; a feature
// mount's agents are stopped and its worktree removed from disk and from the registry, unless the
// worktree still holds work or a running agentflow run uses it (then only with "force"). Either way
// the mount record and its link go, the task's lead is re-derived and the brief rewritten. The
// branch stays, and no undo record is kept.
//
// Locking: reads the agentflow engine's runs alone, then takes the registry lock three times,
// releasing it around the dirty count and the removal (git), and looks the task, hub and mount up
// anew each time; the agents are stopped with the registry lock held. Call without holding any.
#pragma once

#include "base/common/error.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "tasks/records/host.h"
#include "wire/views.h"

namespace talvo::task_hub {

// What "task_unmount" answers.
struct Unmounted {
  protocol::TaskView task;      // without the mount
  protocol::Snapshot snapshot;  // taken under the registry lock, after the save
};

// "task_unmount" {task_id, alias, force} (texts trimmed; "force" only as JSON true). Refusals, in
// order, each before anything changed: "missing task_id", "missing alias"; unknown_task; "This task
// has no multi-repo hub."; "unknown mount alias: <alias>" (compared exactly); for a feature mount
// without "force", `Mount "<alias>" is used by an active Agentflow run.` when a running run works in
// its worktree (as the run's, a chain's or an execution's), the dirty count's failure, and dirty
// `Won't unmount "<alias>" until you deal with it. <n> uncommitted, <n> untracked, <n> commits not
// on any other ref.` (commits of a branch merged into the project's base do not count); a worktree
// git would refuse to remove (locked, or missing from its repository's list), even forced. A
// feature mount whose worktree is lost or gone is dropped without git. Later: the removal's own
// failures (the agents' processes are stopped already; they and the records stay), then a failed
// save.
Result<Unmounted> unmount(state::RuntimeState& shared, tasks::Host& host, const params::Params& params);

}  // namespace talvo::task_hub
