#include "tasks/worktrees/branch_worktree.h"

#include <string>
#include <utility>

#include "base/text.h"
#include "git/git.h"
#include "tasks/records/ops.h"

namespace talvo::task_hub {

Result<void> check_worktree_branch(const registry::ProjectRec& project, std::string_view branch) {
  if (project.kind == protocol::ProjectKind::folder) return fail(error::Error::not_git());
  const std::string_view written = text::trim(branch);
  if (written.empty()) return fail(error::Error::msg("branch cannot be empty"));
  const std::string_view fresh = text::strip_prefix(written, "origin/");
  const std::string_view local = text::strip_prefixes(written, "origin/");

  // Every name that reaches git or names the folder must be one git takes as a branch name.
  std::string_view checked;
  for (const std::string_view name : {written, fresh, local}) {
    if (name == checked) continue;
    if (auto ok = git::check_branch_name(project.path, name); !ok) return ok;
    checked = name;
  }
  return {};
}

Result<BranchWorktree> create_branch_worktree_on_disk(agent::Shared& shared,
                                                      const registry::ProjectRec& project,
                                                      std::string_view branch) {
  if (auto ok = check_worktree_branch(project, branch); !ok) return fail(std::move(ok.error()));
  const std::string_view written = text::trim(branch);
  const std::string_view fresh = text::strip_prefix(written, "origin/");
  const std::string_view local = text::strip_prefixes(written, "origin/");

  const std::filesystem::path want =
      shared.worktree_dest(project, tasks::worktree_group_name(project), git::branch_dir_name(written));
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
