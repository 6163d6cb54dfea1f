// Git actions on worktrees: where a worktree's git work runs, the diff, stage and push requests,
// the git steps of the commit, summary, rollback and branch-list requests, and the commits a
// worktree has on top of its base.
//
// `git_cwd` settles the folder under the registry lock (turning plain-folder projects that became
// repositories into git projects first) and releases the lock before it returns; everything else
// here runs git and blocks, so it runs on a request worker with no lock held. Two requests on one
// worktree may run their git at the same time: nothing here adds a lock around git.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "core/state/runtime_state.h"
#include "git/git.h"

namespace talvo::tasks {

// The folder in which the worktree's git actions run. Checked in this order under the registry
// lock: unknown worktree (unknown_worktree), marked lost or whose folder is gone (lost), the root
// worktree of a task hub (not_git), a worktree of a plain-folder project (not_git). A task hub
// root whose folder is gone is therefore lost.
Result<std::filesystem::path> git_cwd(state::RuntimeState& shared, std::string_view worktree_id);

// The git state of `folder` listing the last `n` commits (at most 2^31 - 1); never fails.
protocol::GitState summary_step(const std::filesystem::path& folder, std::uint64_t n);

// Stages (`on`) or unstages `path`, or every change when there is none; then the git state.
Result<protocol::GitState> stage_step(const std::filesystem::path& folder,
                                      const std::optional<std::string>& path, bool on, std::uint64_t n);

// Pushes the current branch, setting its upstream on "origin" when it has none.
struct PushOutcome {
  git::PushResult push;
  protocol::GitState state;

  // {"branch", "ahead", "behind", "upstream" (null when none), "state"}.
  Json to_json() const;
};
Result<PushOutcome> push_step(const std::filesystem::path& folder, std::uint64_t n);

// Commits every change with `message`; the new commit's short hash and the git state after it.
struct CommitOutcome {
  std::string hash;
  protocol::GitState state;
};
Result<CommitOutcome> commit_step(const std::filesystem::path& folder, std::string_view message,
                                  std::uint64_t n);

// Reverts `commit` when one is given (it wins over `path`), else discards the uncommitted changes
// of `path`, or of the whole worktree when there is none; then the git state.
Result<protocol::GitState> rollback_step(const std::filesystem::path& folder,
                                         const std::optional<std::string>& commit,
                                         const std::optional<std::string>& path, std::uint64_t n);

// The local branches and those of "origin" of a project's repository.
Result<std::vector<std::string>> branch_list_step(const std::filesystem::path& project_folder);

// The requests "git_diff", "git_stage" and "git_push" on the worktree `worktree_id`, from the
// folder `git_cwd` gives. A diff changes nothing; a push sends "registry.changed" on success.
Result<protocol::DiffBody> git_diff(state::RuntimeState& shared, std::string_view worktree_id,
                                    std::string_view path, const std::optional<std::string>& commit);
Result<protocol::GitState> git_stage(state::RuntimeState& shared, std::string_view worktree_id,
                                     const std::optional<std::string>& path, bool on, std::uint64_t n);
Result<PushOutcome> git_push(state::RuntimeState& shared, std::string_view worktree_id, std::uint64_t n);

// One commit of a worktree's own history.
struct TreeCommit {
  std::string hash;      // full
  std::int64_t time_ms;  // commit time, milliseconds since the Unix epoch
  std::string subject;

  friend bool operator==(const TreeCommit&, const TreeCommit&) = default;
};

// The commits of the worktree at `worktree` on top of `base` (the repository's default start
// point when none), newest first. Any failure (the folder gone, no base, the base deleted) gives
// an empty list.
std::vector<TreeCommit> tree_commits(const std::filesystem::path& worktree, const std::filesystem::path& repo,
                                     const std::optional<std::string>& base);

// The parser behind tree_commits, over `log --format=%H%x00%ct%x00%s` output: lines without a
// NUL or without a readable time are skipped.
std::vector<TreeCommit> parse_tree_commits(std::string_view output);

}  // namespace talvo::tasks
