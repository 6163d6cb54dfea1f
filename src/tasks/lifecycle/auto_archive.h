// The auto-archive sweep: closed tasks that stayed quiet for longer than a given age archive
// themselves once their work is safely in git. Their agents stop, their git worktrees go (never
// forced), their records leave the registry, a hub task's folder is removed and the task is marked
// archived, keeping its branch and mount history for a later reopen.
//
// A task stays as it is while any of its agents runs, needs the user, is starting, has queued
// prompts, works off-turn or holds a live terminal; while an agentflow run of it, or on one of its
// worktrees, is running; and while one of its worktrees holds uncommitted or untracked changes or
// commits no other ref reaches on a branch not merged into the project's base. Folder projects'
// worktrees and main worktrees are never removed.
//
// Locks: the registry then the supervisor while choosing, the agentflow engine alone after them.
// Right before a task's worktrees are removed, its registry gates (agents idle, nothing queued, no
// running agentflow run) are checked again under those locks, each released after its look-up;
// the git gates and the move of the folders aside run with no lock held, so no request waits on a
// large worktree. With the folders aside and before git forgets them, the task's gates are checked
// once more under the registry lock, and its records archived in the same hold: a task reopened,
// or an agent given a turn or started, while git ran keeps its worktree, put back in its place.
// The runtime's tick calls it; two sweeps never overlap. Never fails: whatever does not pass is left for a
// later sweep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/common/error.h"
#include "core/state/runtime_state.h"
#include "tasks/records/host.h"
#include "tasks/records/serving.h"

namespace talvo::tasks {

// Archives every done or canceled task, not yet archived, whose quiet time at `now_ms` (since the
// later of its close and its agents' last activity) reaches `max_age_ms`. Sends
// "registry.changed" once when anything was archived. The ids of the tasks archived.
std::vector<std::string> sweep_auto_archive(state::RuntimeState& shared, Host& host, std::uint64_t max_age_ms,
                                            std::uint64_t now_ms);

// At start: the archive `cut` recorded (`Serving`, request auto_archive), which a stop cut short
// after it hid some of the task's worktrees and before its save, done again on the registry that
// save never changed, whatever the task's quiet time: the folders still in place are removed (the
// sweep's gates hold as before) and the task archived, keeping the branch and the mounts the sweep
// read before it hid anything. Nothing when the task is no longer one the sweep archives; an error
// when a gate refuses it.
Result<void> finish_cut_archive(state::RuntimeState& shared, Host& host, const Serving& cut);

}  // namespace talvo::tasks
