/*
 * Puts a branch on disk as a worktree, preferring to move an existing checkout over making a new
 * one. Names are validated and held branches refused first, so those refusals leave the disk
 * untouched. Leading "origin/" matters throughout: the bare local name finds existing checkouts,
 * while the name as written picks the folder and what a new worktree checks out.
 */
#include "tasks/worktrees/branch_worktree.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/common/text.h"
#include "core/makings/makings.h"
#include "git/git.h"
#include "tasks/records/ops.h"
#include "tasks/records/tasks.h"
#include "tasks/worktrees/teardown.h"

namespace talvo::task_hub {

Result<void> check_worktree_branch(const registry::ProjectRec& project, std::string_view branch) {
  if (project.kind == protocol::ProjectKind::folder) return fail(error::Error::not_git());
  const std::string_view written = text::trim(branch);
  if (written.empty()) return fail(error::Error::msg("branch cannot be empty"));
  const std::string_view fresh = text::strip_prefix(written, "origin/");
  // "origin/origin/x" gives "origin/x" as fresh and "x" as local; plain "x" gives the same text
  // three times.
  const std::string_view local = text::strip_prefixes(written, "origin/");

  // Every name that reaches git or names the folder must be one git takes as a branch name.
  std::string_view checked;
  for (const std::string_view name : {written, fresh, local}) {
    // Comparing with the previous name is enough to skip repeats, since each form strips at least
    // as much as the one before. `written` is not empty, so the first pass does run the check.
    if (name == checked) continue;
    if (auto ok = git::check_branch_name(project.path, name); !ok) return ok;
    checked = name;
  }
  return {};
}

namespace {

// Refuses when the worktree is held by an open task other than `task_id`: its task link, the
// task's own worktree or a mount of the task's hub.
Result<void> refuse_open_holder(const registry::Registry& reg, std::string_view worktree_id,
                                std::string_view task_id) {
  // The shared owner check runs first; the loop then covers the task's own worktree and its hub
  // mounts. Closed tasks do not hold a worktree.
  if (auto owned = tasks::refuse_open_owner(reg, worktree_id, task_id); !owned) return owned;
  for (const registry::TaskRec& task : reg.tasks) {
    if (task.id == task_id || task.closed()) continue;
    bool holds = task.worktree_id == worktree_id;
    if (task.hub) {
      for (const registry::TaskMount& mount : task.hub->mounts)
        holds = holds || mount.worktree_id == worktree_id;
    }
    if (holds) {
      return fail(error::Error::msg(
          fmt::format("That worktree belongs to the open task \"{}\".", tasks::title(task))));
    }
  }
  return {};
}

}  // namespace

Result<void> refuse_held_branches(state::RuntimeState& shared, const std::vector<WantedBranch>& wanted,
                                  std::string_view task_id) {
  // Ids are gathered before the lock is taken because listing checkouts runs git. With none found,
  // the lock is not needed.
  std::vector<std::string> held;
  for (const WantedBranch& want : wanted) {
    const std::string_view local = text::strip_prefixes(text::trim(want.branch), "origin/");
    auto checkout = tasks::registered_checkout(*want.project, local);
    if (checkout && *checkout) held.push_back((*checkout)->worktree_id);
  }
  if (held.empty()) return {};
  auto reg = shared.registry.lock();
  for (const std::string& worktree_id : held) {
    if (auto ok = refuse_open_holder(*reg, worktree_id, task_id); !ok) return ok;
  }
  return {};
}

Result<BranchWorktree> create_branch_worktree_on_disk(state::RuntimeState& shared,
                                                      const registry::ProjectRec& project,
                                                      std::string_view branch, std::string_view for_task) {
  if (auto ok = check_worktree_branch(project, branch); !ok) return fail(std::move(ok.error()));
  if (auto ok = refuse_held_branches(shared, {{&project, branch}}, for_task); !ok) {
    return fail(std::move(ok.error()));
  }
  const std::string_view written = text::trim(branch);
  const std::string_view local = text::strip_prefixes(written, "origin/");

  const std::filesystem::path want =
      shared.worktree_dest(project, tasks::worktree_group_name(project), git::branch_dir_name(written));
  // Three outcomes: an error, a folder when an existing checkout was moved, or empty when there
  // was none to move and one must be made.
  auto moved = git::reclaim_branch(project.path, local, want);
  if (!moved) return fail(std::move(moved.error()));
  BranchWorktree made;
  if (*moved) {
    made = {true, std::move(**moved), std::nullopt};
  } else {
    auto added = makings::make(
        makings::Want::on_branch(project.path, want, std::string(written), project.base_branch));
    if (!added) return fail(std::move(added.error()));
    made = {false, std::move(added->folder), std::move(added->new_branch)};
  }
  // Done for moved and new worktrees alike, as state cached for this path may describe what was
  // there before.
  git::forget_branch_dirty(made.folder);
  return made;
}

}  // namespace talvo::task_hub
