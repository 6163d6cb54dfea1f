// The requests that close a worktree by hand, log on a task, mark it done, close or park it and
// delete it, reopen it, restore it once archived, promote a chat to a task, name its lead and forget
// a lost worktree: thin arms over tasks/worktrees/close_worktree.h, tasks/lifecycle/task_log.h,
// tasks/lifecycle/task_close.h, tasks/lifecycle/task_delete.h, tasks/lifecycle/task_reopen.h,
// tasks/lifecycle/undo_restore.h, tasks/lifecycle/task_promote.h and tasks/lifecycle/task_lead.h, each
// answering with the registry snapshot.
#pragma once

#include "base/common/error.h"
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

// `task_cancel` {task_id, keep_worktree, force, reason, from_agent} and `task_complete` {task_id,
// keep_worktree, force}: {"ok", "task", "removed_worktree"} and, when the sandbox went through the
// teardown, "undo" (the record, or null). Run behind the council-member guard (their flag).
Result<Reply> task_cancel(Runtime& rt, const Params& params);
Result<Reply> task_complete(Runtime& rt, const Params& params);
// `task_shelve` {task_id, force}: {"ok", "task"}.
Result<Reply> task_shelve(Runtime& rt, const Params& params);
// `task_delete` {task_id, force}: {"ok"}. Runs behind the council-member guard (its flag).
Result<Reply> task_delete(Runtime& rt, const Params& params);
// `task_reopen` {task_id, branch}: {"ok", "task", "worktree_id" (null when none)}. Runs behind the
// council-member guard (its flag).
Result<Reply> task_reopen(Runtime& rt, const Params& params);
// `task_undo_archive` {undo | task_id}: {"ok", "task"} and the snapshot.
Result<Reply> task_undo_archive(Runtime& rt, const Params& params);
// `task_promote` {agent_id, title, branch}: {"ok", "task", "worktree_id", "agent_id", "path"}. The
// agentflow-node guard runs first.
Result<Reply> task_promote(Runtime& rt, const Params& params);
// `task_set_lead` {task_id, agent_id}: {"ok", "task"}.
Result<Reply> task_set_lead(Runtime& rt, const Params& params);
// `remove_lost` {worktree_id}: {"ok"}.
Result<Reply> remove_lost(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
