// The requests that read and change one worktree's git state (summary, commit, rollback), list a
// project's branches and the git worktrees it could adopt, and read a task's activity feed. Each
// reads its params and hands the work to the task operations (tasks/worktrees/git_requests.h,
// tasks/worktrees/activity.h), which take the registry lock only to copy what they need and run git after
// releasing it.
//
// Safe from any thread.
#pragma once

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `git_summary` {worktree_id, n?}: the worktree's git state, {"kind": "lost"} or {"kind": "none"}
// for a folder that is gone or not a repository of its own.
Result<Reply> git_summary(Runtime& rt, const Params& params);

// `git_commit` {worktree_id, message, n?}: commits every change; answers {hash, state} and sends
// "registry.changed".
Result<Reply> git_commit(Runtime& rt, const Params& params);

// `git_rollback` {worktree_id, commit?, path?, n?}: reverts the commit, else discards the path's
// changes, else every change; answers {state} and sends "registry.changed".
Result<Reply> git_rollback(Runtime& rt, const Params& params);

// `list_branches` {project_id}: {branches}.
Result<Reply> list_branches(Runtime& rt, const Params& params);

// `list_joinable` and `list_worktrees` {project_id}: {worktrees: [{path, branch}]}.
Result<Reply> list_joinable(Runtime& rt, const Params& params);

// `task_activity` {task_id, limit?}: {items}, the task's feed newest first; a non-negative integer
// limit keeps that many rows (at least one), anything else 100.
Result<Reply> task_activity(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
