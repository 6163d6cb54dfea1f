/*
 * Answers git requests for one worktree or one project, and supplies the background fetch with its
 * work. Worktree requests get their folder from `git_cwd` and run a step on it, with commit and
 * rollback sharing one wrapper that announces success. Project requests go through `git_project`,
 * which returns a copy of the record so that git can run after the registry lock is gone. For the
 * fetch, `bases_to_fetch` collects copies under the lock and `fetch_base_moved` later works on one
 * of them without it.
 */
#include "tasks/worktrees/git_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "tasks/records/ops.h"

namespace talvo::tasks {

namespace stdfs = std::filesystem;
using error::Error;

Result<protocol::GitState> git_summary(state::RuntimeState& shared, std::string_view worktree_id,
                                       std::uint64_t n) {
  auto folder = git_cwd(shared, worktree_id);
  if (!folder) {
    // Lost and not_git are ordinary answers here, returned as successful states a view can show.
    // The other requests pass the same two on as errors.
    if (folder.error().kind() == error::Kind::lost) return protocol::GitState{protocol::GitState::Lost{}};
    if (folder.error().kind() == error::Kind::not_git) return protocol::GitState{protocol::GitState::None{}};
    return fail(std::move(folder.error()));
  }
  return summary_step(*folder, n);
}

namespace git_requests_impl {

// Runs `step` in the worktree's folder; a success sends "registry.changed".
template <class Step>
auto changing(state::RuntimeState& shared, std::string_view worktree_id, Step step)
    -> decltype(step(stdfs::path())) {
  // The lock taken inside `git_cwd` is already released when this returns, so `step` may block on
  // git without holding up other registry users.
  auto folder = git_cwd(shared, worktree_id);
  if (!folder) return fail(std::move(folder.error()));
  auto out = step(*folder);
  if (out) emit_registry(shared);
  return out;
}

}  // namespace git_requests_impl

Result<CommitOutcome> git_commit(state::RuntimeState& shared, std::string_view worktree_id,
                                 std::string_view message, std::uint64_t n) {
  return git_requests_impl::changing(
      shared, worktree_id, [&](const stdfs::path& folder) { return commit_step(folder, message, n); });
}

Result<protocol::GitState> git_rollback(state::RuntimeState& shared, std::string_view worktree_id,
                                        const std::optional<std::string>& commit,
                                        const std::optional<std::string>& path, std::uint64_t n) {
  return git_requests_impl::changing(
      shared, worktree_id, [&](const stdfs::path& folder) { return rollback_step(folder, commit, path, n); });
}

Result<registry::ProjectRec> git_project(state::RuntimeState& shared, std::string_view project_id) {
  (void)promote_git(shared);
  auto reg = shared.registry.lock();
  auto project = reg->project(project_id);
  if (!project) return fail(std::move(project.error()));
  if ((*project)->kind == protocol::ProjectKind::folder) return fail(Error::not_git());
  std::error_code ec;
  if (!stdfs::exists((*project)->path, ec)) {
    return fail(Error::msg(fmt::format("This project folder is gone: {}", (*project)->path.string())));
  }
  // Copies the whole record, worktrees included, while `reg` still holds the lock. Callers can
  // read it freely, but it does not follow later registry changes.
  return **project;
}

Result<std::vector<std::string>> list_branches(state::RuntimeState& shared, std::string_view project_id) {
  auto project = git_project(shared, project_id);
  if (!project) return fail(std::move(project.error()));
  return branch_list_step(project->path);
}

Result<std::vector<Joinable>> list_joinable(state::RuntimeState& shared, std::string_view project_id) {
  auto project = git_project(shared, project_id);
  if (!project) return fail(std::move(project.error()));
  // Takes every worktree of the record, including lost and hidden ones, so those folders count as
  // registered too.
  std::vector<stdfs::path> registered;
  registered.reserve(project->worktrees.size());
  for (const auto& tree : project->worktrees) registered.push_back(tree.path);
  return joinable_worktrees(project->path, registered);
}

std::vector<BaseToFetch> bases_to_fetch(state::RuntimeState& shared) {
  std::vector<BaseToFetch> out;
  auto reg = shared.registry.lock();
  for (const auto& project : reg->projects) {
    if (project.hidden || project.kind != protocol::ProjectKind::git) continue;
    // One qualifying worktree is enough. A project with just its main checkout, or whose others
    // are all lost or hidden, is left out and costs no fetch.
    const bool worked_on = std::ranges::any_of(project.worktrees, [](const registry::WorktreeRec& tree) {
      return !tree.is_main && !tree.lost && !tree.hidden;
    });
    if (worked_on) out.push_back({project.path, project.base_branch});
  }
  return out;
}

namespace git_requests_impl {

// The folder's "origin" refs with their commits, one per line; empty when git fails.
std::string origin_refs(const stdfs::path& folder) {
  auto out =
      git::git_cmd(folder, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/remotes/origin"},
                   std::nullopt, {0});
  // A failed run reads as no refs: the fetch then counts as moving the base, and the views look
  // again, which costs a look and loses nothing.
  return out ? std::move(*out) : std::string();
}

}  // namespace git_requests_impl

bool fetch_base_moved(const BaseToFetch& fetch) {
  // Has to be read before the fetch, since the comparison below needs the old refs. Each line
  // pairs an object hash with a ref name, so a moved, added or deleted ref changes the text. The
  // refs cover all of "origin", so a branch other than the base counts as well.
  const std::string before = git_requests_impl::origin_refs(fetch.folder);
  if (!git::fetch_base_quietly(fetch.folder, fetch.base)) return false;
  return git_requests_impl::origin_refs(fetch.folder) != before;
}

}  // namespace talvo::tasks
