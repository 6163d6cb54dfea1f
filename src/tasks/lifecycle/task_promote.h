// Promoting a chat to a task: an agent running in a project's own folder becomes the lead of a new
// task, in progress, on a branch and worktree of its own. The agent's record moves to the new
// worktree and its holder is told the new folder at once; the running turn goes on, and the next
// prompt carries a note about the move (and, for backends whose sessions can move, restarts the
// agent in the new folder once it is idle).
#pragma once

#include <filesystem>
#include <string>

#include "base/common/error.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "tasks/records/host.h"
#include "wire/views.h"

namespace talvo::tasks {

struct Promoted {
  protocol::TaskView task;
  std::string worktree_id;
  std::string agent_id;
  std::filesystem::path path;  // the new worktree's folder
  protocol::Snapshot snapshot;
};

// "task_promote" {agent_id, title, branch}. The task's title is the given one (which locks it),
// else the agent's title, else its summary, else "Promoted task"; the branch is the given one as
// written, else "task/<slug of the title>" (with "-" and 6 characters of a fresh id when that
// exists locally or on "origin"). A branch another worktree holds is taken over by moving that
// worktree (its setup already done); else a branch on "origin" is checked out, else a new one is
// made from the project's base branch.
//
// Refusals, nothing changed: "missing agent_id"; unknown_agent; an agent in a task hub's root
// ("This agent is already running in a multi-repo task hub.") or in a worktree that is not its
// project's own folder ("This agent is already running in a task worktree."); unknown_worktree;
// not_git for a plain-folder project; a branch git does not accept as a name; a checkout of the
// branch that an open task works in (`That worktree belongs to the open task "<title>".`); git's
// failures. A failure once the worktree exists leaves it on disk.
Result<Promoted> task_promote(state::RuntimeState& shared, Host& host, const params::Params& params);

}  // namespace talvo::tasks
