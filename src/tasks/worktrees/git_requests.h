// The git requests on one worktree (its summary, a commit of everything, a rollback) and on one
// project (its branches and the git worktrees it could adopt), over the git steps of
// tasks/worktrees/git_actions.h and tasks/worktrees/worktrees.h.
//
// The registry lock is taken only to settle the worktree's folder or to copy the project's record
// and its worktrees' folders; git runs after it is released, on the calling request worker. A
// commit or a rollback that succeeds sends "registry.changed"; a refusal sends nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "core/state/runtime_state.h"
#include "git/git_views.h"
#include "store/registry/registry.h"
#include "tasks/worktrees/git_actions.h"
#include "tasks/worktrees/worktrees.h"

namespace talvo::tasks {

// The worktree's git state listing `n` commits: {"kind": "lost"} for a worktree whose folder is
// gone, {"kind": "none"} for a hub's root or a folder project's worktree; an unknown worktree is
// an error.
Result<protocol::GitState> git_summary(state::RuntimeState& shared, std::string_view worktree_id,
                                       std::uint64_t n);

// Commits every change of the worktree with `message` (passed on unchanged).
Result<CommitOutcome> git_commit(state::RuntimeState& shared, std::string_view worktree_id,
                                 std::string_view message, std::uint64_t n);

// Reverts `commit`, else discards the changes of `path`, else of the whole worktree.
Result<protocol::GitState> git_rollback(state::RuntimeState& shared, std::string_view worktree_id,
                                        const std::optional<std::string>& commit,
                                        const std::optional<std::string>& path, std::uint64_t n);

// A copy of the git project `project_id`, after switching folder projects that became repositories
// to git. Refuses an unknown project, a folder project ("not a git repository") and a project
// whose folder is gone ("This project folder is gone: {}").
Result<registry::ProjectRec> git_project(state::RuntimeState& shared, std::string_view project_id);

// The project's local branches and those of "origin", short names.
Result<std::vector<std::string>> list_branches(state::RuntimeState& shared, std::string_view project_id);

// The git worktrees of the project's repository that the registry does not hold, in git's order:
// never the main checkout, never a folder at the same place as a registered worktree.
Result<std::vector<Joinable>> list_joinable(state::RuntimeState& shared, std::string_view project_id);

// A base branch the background refresh keeps fetched: the project's folder and its base branch
// (none: the repository's default start point).
struct BaseToFetch {
  std::filesystem::path folder;
  std::optional<std::string> base;
};
// Every visible git project with a worktree of its own (not its main one, not lost, not hidden),
// in registry order. Takes the registry lock; runs no git.
std::vector<BaseToFetch> bases_to_fetch(state::RuntimeState& shared);
// Fetches the base quietly from "origin" (`git::fetch_base_quietly`); true only when the fetch
// succeeded and moved one of the folder's "origin" refs. Blocks; takes no lock.
bool fetch_base_moved(const BaseToFetch& fetch);

}  // namespace talvo::tasks
