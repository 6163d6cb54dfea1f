// The `list_sessions` request: the past sessions of a backend in one worktree that a new agent
// could resume, without those agents of that worktree and backend already hold.
//
// Blocks the request's thread while the sessions are read, at most for the listing's time limit
// when the backend is asked over ACP; no lock is held meanwhile.
#pragma once

#include <chrono>

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `list_sessions` {worktree_id, backend}: {"sessions": [{id, title, updated_at, messages}]},
// newest first, at most 50. Fails with "missing worktree_id" / "missing backend", "unknown
// backend: {}", unknown_worktree, lost when the worktree's folder is gone, the backend's require
// error, "{name} took too long to list sessions" or "{name} couldn't list sessions: {why}".
Result<Reply> list_sessions(Runtime& rt, const Params& params);

namespace detail {
// Tests only: the time limit of the ACP listing; zero restores the usual one.
void set_list_sessions_limit(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace talvo::runtime
