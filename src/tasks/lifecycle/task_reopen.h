// Reopening a task: its close and archive marks go, it is put back in progress, and it gets a
// place to work again. A multi-repository task keeps a hub folder that is still there, or gets a
// new hub built from its remembered mounts (the worktrees it had made come back on their
// branches); a single-repository task keeps a worktree that is still there, or gets one again on
// its branch (or its pull request's), taking over a checkout of that branch where one exists.
// Announces "registry.changed", starts the setup scripts of new worktrees, then publishes
// "task.updated".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/common/error.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "tasks/records/host.h"
#include "wire/views.h"

namespace talvo::tasks {

// A remembered mount a rebuilt hub goes without, and why.
struct LeftOut {
  std::string alias;
  std::string reason;
  friend bool operator==(const LeftOut&, const LeftOut&) = default;
};

struct Reopened {
  protocol::TaskView task;
  protocol::Snapshot snapshot;
  std::optional<std::string> worktree_id;  // the hub's root, or the task's own worktree
  std::vector<LeftOut> left_out;           // a rebuilt hub's mounts left out
};

// "task_reopen" {task_id, branch}. Refusals: "missing task_id"; unknown_task; a single-repository
// task without project (unknown_project) or whose project is gone; git's failures while a
// worktree is made (the registry unchanged, and every worktree the reopen made taken back with the
// branch made for it); a checkout of the branch that another open task works in (`That worktree
// belongs to the open task "<title>".`, nothing changed). The reopen takes its turn among the
// task's removals (`TaskTurn`): after a delete of the task it answers `Task "<title>" was deleted
// by another request; nothing changed.`. It lets the turn go while git makes the worktrees, whose
// hooks may send requests of the same task: one that took the turn meanwhile goes first, and the
// reopen then answers what it did (`TaskTurn::intervened_answer`), its worktrees taken back. A rebuilt hub names the mounts it goes without (a project
// no longer registered, a reference mount whose folder is missing) in `left_out`.
Result<Reopened> task_reopen(state::RuntimeState& shared, Host& host, const params::Params& params);

}  // namespace talvo::tasks
