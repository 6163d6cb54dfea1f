// The requests that stage, diff and push a worktree. Each reads its params, then hands the work
// to the worktree git actions (tasks/worktrees/git_actions.h), which settle the folder under the registry
// lock and run git with the lock released.
//
// Safe from any thread.
#pragma once

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `git_diff` {worktree_id, path, commit?}: the path's diff body {binary, patch, path, truncated},
// uncommitted without a commit, else in the commit or between the two ids of "A..B".
Result<Reply> git_diff(Runtime& rt, const Params& params);

// `git_stage` {worktree_id, on?, path?, n?}: stages (unstages only for "on" false) the path, or
// every change without one; answers {state}.
Result<Reply> git_stage(Runtime& rt, const Params& params);

// `git_push` {worktree_id, n?}: pushes the current branch, setting its upstream on "origin" when
// it has none, and sends "registry.changed"; answers {ahead, behind, branch, state, upstream}.
Result<Reply> git_push(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
