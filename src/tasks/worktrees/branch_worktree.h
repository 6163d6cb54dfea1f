// A git worktree for one branch of one project, in the folder where the project's new worktrees
// go: the feature worktrees of task hubs, made when a repository is mounted into a task with a
// branch, when an archived task's feature mounts are restored and when a task whose worktrees were
// removed is reopened.
//
// It works on the caller's copy of the project record and changes nothing in the registry:
// registering the folder, linking it to a task and starting the project's setup script are the
// caller's. Every step blocks on git, so it runs on a request worker; hold no registry lock across
// the call. The git layer runs the worktree commands of one repository one at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "core/state/runtime_state.h"
#include "store/registry/registry.h"

namespace talvo::task_hub {

struct BranchWorktree {
  // True when a worktree that already held the branch was moved into `folder`; false when a new
  // worktree was made there.
  bool reused = false;
  std::filesystem::path folder;
  // The local branch made for it (none when the branch existed or the worktree was moved).
  std::optional<std::string> new_branch;

  friend bool operator==(const BranchWorktree&, const BranchWorktree&) = default;
};

// Puts the branch `branch` (trimmed; it may carry leading "origin/") of `project` on disk at
// `shared.worktree_dest(project, tasks::worktree_group_name(project), git::branch_dir_name(branch))`:
//  - the worktree that holds the branch without every leading "origin/" is moved there (a stale
//    entry whose folder is gone is pruned first), reused true;
//  - else a branch that exists locally or on "origin" is checked out there as it was written
//    ("origin/x" checks out origin's x as the local branch x);
//  - else a new branch, the written name with one leading "origin/" removed, starts there from the
//    project's base branch (origin's copy of it when only origin has it) or, without one, from the
//    repository's default start point.
// The folder's cached git state is dropped, so its next query is computed afresh. The worktree is
// wanted for the task `for_task` (an id no task has yet for a task still to be made): a checkout
// of the branch that another open task works in is never moved (`refuse_held_branches`).
//
// Refusals, before any folder is computed, moved or made: a plain-folder project (not_git, even
// for a blank branch); a blank branch ("branch cannot be empty"); a name (as written, or with its
// "origin/" removed) that starts with "-" or that git does not accept as a branch name; a checkout
// of the branch that another open task holds. The git
// layer's failures are passed on unchanged: occupied_branch when the main checkout holds the
// branch or a branch to be made exists already, occupied_path when the folder exists and nothing
// was moved there, the missing base branch, git's own failures. A worktree git made before it
// failed is taken back with the branch made for it; a pruned entry stays pruned. A new worktree
// is made as part of this thread's worktree batch (core/makings/makings.h): the request that opened
// it takes the worktree back, with the branch made for it, unless it registered it.
Result<BranchWorktree> create_branch_worktree_on_disk(state::RuntimeState& shared,
                                                      const registry::ProjectRec& project,
                                                      std::string_view branch, std::string_view for_task);

// The refusals above that come before any folder is computed, on their own (runs git, briefly):
// for a caller that checks several branches before it makes the first worktree.
Result<void> check_worktree_branch(const registry::ProjectRec& project, std::string_view branch);

// A branch a caller wants on disk: its project (the caller's copy) and the branch as written.
struct WantedBranch {
  const registry::ProjectRec* project = nullptr;
  std::string_view branch;
};

// Refuses (`That worktree belongs to the open task "<title>".`) when a checkout of one of the
// branches ("origin/" aside) that its project registers (not hidden, not the main one) is held by
// an open task other than `task_id`: linked to it, its own worktree or mounted in its hub. Such a
// checkout, with the work in it, stays where it is: taking the branch over would move it away from
// that task. Lists each project's worktrees with git, no lock held (a project git cannot list is
// passed over: the step that moves or makes the worktree meets the same failure), then takes the
// registry lock briefly. Checks every branch before a caller makes the first worktree.
Result<void> refuse_held_branches(state::RuntimeState& shared, const std::vector<WantedBranch>& wanted,
                                  std::string_view task_id);

}  // namespace talvo::task_hub
