// The requests that close a worktree by hand, log on a task and mark it done: thin arms over
// tasks/close_worktree.h and tasks/task_log.h, each answering with the registry snapshot.
#pragma once

#include "base/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `close_worktree` {worktree_id, force}: {"removed": true} and, when the worktree was marked lost
// before, "lost": true.
Result<Reply> close_worktree(Runtime& rt, const Params& params);
// `task_log` {text, kind, task_id, worktree_id, from_agent}: {"ok", "task", "update"}. Passes the
// council-member guard itself first.
Result<Reply> task_log(Runtime& rt, const Params& params);
// `task_done` {task_id}: {"ok", "task"}. Runs behind the council-member guard (its flag).
Result<Reply> task_done(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
