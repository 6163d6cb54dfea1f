// The requests that rename, adopt and order worktrees: thin arms over tasks/worktrees/worktrees.h. Each
// reads its params leniently ("missing {}" for an absent or non-string required key, before the
// registry is touched) and answers with the registry snapshot taken under the lock.
#pragma once

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `create_worktree` {project_id, label, branch, auto_branch, task_id, work_item, title, brief,
// notes, title_locked}: {"worktree_id", "task_id"?, "existing_branch"} and the snapshot, always.
// Runs behind the agentflow-node guard (its flag).
Result<Reply> create_worktree(Runtime& rt, const Params& params);
// `rename_worktree` {worktree_id, name}: {"ok": true}.
Result<Reply> rename_worktree(Runtime& rt, const Params& params);
// `join_worktrees` {project_id, paths}: {"worktree_ids"} in the order of "paths"; an element that
// is not a string is the empty path, a "paths" that is not an array is empty.
Result<Reply> join_worktrees(Runtime& rt, const Params& params);
// `reorder` {ids, project_id?}: {"ok": true}; the string elements of "ids" order the worktrees of
// the project named by a non-empty "project_id", else the projects.
Result<Reply> reorder(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
