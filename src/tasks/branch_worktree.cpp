/*
 * Makes a worktree folder for one branch of a git project, by reclaiming what git already has or
 * by adding a worktree. The trimmed name is cut into two further forms, and each step takes its
 * own: the typed form names the folder and is looked up on origin, the one short of a single
 * prefix names a new branch, and the barest is used for reclaiming. All forms are checked before
 * the destination is worked out.
 */
#include "tasks/branch_worktree.h"

#include <string>
#include <utility>

#include "base/text.h"
#include "git/git.h"

namespace talvo::task_hub {
namespace branch_worktree_names {
namespace {

constexpr std::string_view kOriginPrefix = "origin/";

// `name` without one leading "origin/".
std::string_view without_one_origin(std::string_view name) {
  if (name.starts_with(kOriginPrefix)) name.remove_prefix(kOriginPrefix.size());
  return name;
}

// `name` without every leading "origin/".
std::string_view without_any_origin(std::string_view name) {
  while (name.starts_with(kOriginPrefix)) name.remove_prefix(kOriginPrefix.size());
  return name;
}

}  // namespace
}  // namespace branch_worktree_names

Result<BranchWorktree> create_branch_worktree_on_disk(agent::Shared& shared,
                                                      const registry::ProjectRec& project,
                                                      std::string_view branch) {
  if (project.kind == protocol::ProjectKind::folder) return fail(error::Error::not_git());
  const std::string_view written = text::trim(branch);
  if (written.empty()) return fail(error::Error::msg("branch cannot be empty"));
  // "origin/origin/x" gives "origin/x" here and "x" below; a plain "x" stays the same in all three
  // forms.
  const std::string_view fresh = branch_worktree_names::without_one_origin(written);
  const std::string_view local = branch_worktree_names::without_any_origin(written);

  // Every name that reaches git or names the folder must be one git takes as a branch name.
  std::string_view checked;
  // Cutting prefixes only shortens the name, so equal forms are neighbours and comparing with the
  // last one checked is enough.
  for (const std::string_view name : {written, fresh, local}) {
    if (name == checked) continue;
    if (auto ok = git::check_branch_name(project.path, name); !ok) return fail(std::move(ok.error()));
    checked = name;
  }

  const std::filesystem::path want =
      shared.worktree_dest(project, project.dir_name(), git::branch_dir_name(written));
  // An error ends the request, while an empty success means nothing was reclaimed and a worktree
  // must be added.
  auto moved = git::reclaim_branch(project.path, local, want);
  if (!moved) return fail(std::move(moved.error()));
  BranchWorktree made;
  if (*moved) {
    made = {true, std::move(**moved)};
  } else {
    auto added = git::branch_exists_on(project.path, written, "origin")
                     ? git::add_existing_branch_from(project.path, want, written, "origin")
                     : git::add_new_branch(project.path, want, fresh, project.base_branch);
    if (!added) return fail(std::move(added.error()));
    made = {false, std::move(*added)};
  }
  git::forget_branch_dirty(made.folder);
  return made;
}

}  // namespace talvo::task_hub
