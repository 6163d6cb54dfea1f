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

#include "base/common/error.h"
#include "base/json/params.h"
#include "core/state/shared.h"
#include "tasks/records/host.h"
#include "wire/views.h"

namespace talvo::tasks {

struct Reopened {
  protocol::TaskView task;
  protocol::Snapshot snapshot;
  std::optional<std::string> worktree_id;  // the hub's root, or the task's own worktree
};

// "task_reopen" {task_id, branch}. Refusals: "missing task_id"; unknown_task; a single-repository
// task without project (unknown_project) or whose project is gone; git's failures while the
// worktree is made (the registry unchanged); a checkout of the branch that another open task works
// in (`That worktree belongs to the open task "<title>".`, nothing changed).
Result<Reopened> task_reopen(agent::Shared& shared, Host& host, const params::Params& params);

}  // namespace talvo::tasks
