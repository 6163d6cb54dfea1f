// Starting a piece of work: a new git worktree of a project on a named or generated branch,
// registered and bound to a task (the one named, the one that carries the work item, or one made
// for it and announced as "task.created"), with the project's setup script started in it. What
// exists is reused: a task whose worktree is alive gets it back, and a branch a visible registered
// worktree is on is answered with that worktree.
//
// Also the two steps of the task requests that block on outside programs: the GitHub repository
// of a project for "task_create" and the worktree of "task_promote".
//
// Locking: `create_worktree` holds the registry lock for its lookups and for the registration and
// never across git, which runs on the calling request worker in between; the step functions take
// no lock at all. Call each without holding the registry lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/common/error.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "store/registry/registry.h"
#include "tasks/records/host.h"
#include "wire/views.h"

namespace talvo::tasks {

// What "create_worktree" answers.
struct CreatedWorktree {
  std::string worktree_id;
  // The bound task; for a worktree handed back because it is on the branch, only when that
  // worktree is linked to a task.
  std::optional<std::string> task_id;
  // True when an existing worktree was handed back; for a new one, whether its branch existed
  // before (locally or on the remote).
  bool existing_branch = false;
  protocol::Snapshot snapshot;  // taken under the registry lock
};

// "create_worktree" after the agentflow guard, with the request's params: {project_id, label,
// branch, auto_branch, task_id, work_item, title, brief | notes, title_locked}.
//
// Refusals that leave the registry and the disk as they were, in order: "missing project_id";
// "label and branch are required" (no automatic branch, or a branch given, and label or branch
// empty); unknown_project; not_git for a folder project; "This project folder is gone: {}";
// "bad work_item: {}"; unknown_task. Then the creation step's: the pull request lookup's, a
// branch git would not take (checked before any folder is computed), the git layer's
// (occupied_branch, the missing base branch, ...). After git made the folder: unknown_project
// when the project went away meanwhile, or the registry save's failure (kind io: nothing of the
// change stays in memory, the worktree git made is taken back with the branch made for it through
// the request's makings batch, no setup starts and nothing is announced, so a retry starts afresh).
// A named task deleted while git ran leaves the new worktree registered and bound to no task (no
// "task_id" in the answer).
Result<CreatedWorktree> create_worktree(state::RuntimeState& shared, Host& host,
                                        const params::Params& params);

// The repository step of "task_create": the project's GitHub repository ("owner/name") from the
// cache, else as looked up (blocks); none when it has none.
std::optional<std::string> task_create_repo(const std::filesystem::path& project_dir);

// What the worktree step of "task_promote" is given.
struct PromoteWorktree {
  const registry::ProjectRec* project = nullptr;  // its folder is the repository
  std::string branch;                             // as requested, or generated from the title
  bool generated = false;                         // the request named no branch
  std::string suffix;                             // set onto a generated name taken on "origin"
};

// The worktree the step made or moved.
struct PromotedWorktree {
  std::filesystem::path folder;
  bool reclaimed = false;  // an existing git worktree entry of the branch was moved there
  std::string branch;      // the local branch name (no leading "origin/")

  friend bool operator==(const PromotedWorktree&, const PromotedWorktree&) = default;
};

// The worktree step of "task_promote": a generated branch that exists on "origin" becomes
// "{branch}-{suffix}"; then the branch is put on disk where the project's worktrees go (the
// worktree holding it is moved there, else origin's branch is checked out, else a new branch
// starts from the project's base branch). Blocks on git; the git layer's errors are returned.
Result<PromotedWorktree> promote_worktree(state::RuntimeState& shared, const PromoteWorktree& in);

}  // namespace talvo::tasks
