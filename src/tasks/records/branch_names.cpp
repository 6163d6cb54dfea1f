#include "tasks/records/branch_names.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/common/random.h"
#include "base/common/text.h"
#include "git/git.h"
#include "store/root/procs.h"
#include "tasks/records/task_hub.h"
#include "wire/snapshot.h"

namespace talvo::tasks {
namespace branch_names_impl {

namespace stdfs = std::filesystem;

constexpr std::string_view kAutoPrefix = "task-";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What the rename needs of the registry, copied under the lock.
struct RenameSite {
  std::string worktree_id;
  stdfs::path worktree_dir;
  stdfs::path project_dir;
};

// The task's own worktree when its branch may be renamed at all: a linked worktree, present on
// disk, of a git project.
std::optional<RenameSite> rename_site(const registry::Registry& reg, std::string_view task_id) {
  const auto task = reg.task(task_id);
  if (!task || !(*task)->worktree_id || !(*task)->project_id) return std::nullopt;
  const auto project = reg.project(*(*task)->project_id);
  if (!project || (*project)->kind != protocol::ProjectKind::git) return std::nullopt;
  const auto tree = reg.worktree(*(*task)->worktree_id);
  if (!tree || (*tree)->is_main || (*tree)->lost) return std::nullopt;
  std::error_code ec;
  if (!stdfs::exists((*tree)->path, ec)) return std::nullopt;
  return RenameSite{(*tree)->id, (*tree)->path, (*project)->path};
}

struct Renamed {
  std::string from;
  std::string to;
};

// The git half: renames the worktree's automatic, unpushed branch to `wanted`, or to `wanted`
// with the old digits when `wanted` is taken. A question git does not answer (a failed run)
// renames nothing.
std::optional<Renamed> rename_in_git(const RenameSite& site, const std::string& wanted) {
  auto current = git::current_branch(site.worktree_dir);
  if (!current || !is_auto_task_branch(*current)) return std::nullopt;
  // A failed run, as a pushed branch, renames nothing.
  if (const auto pushed = git::branch_is_pushed(site.worktree_dir, *current); !pushed || *pushed)
    return std::nullopt;
  std::string target = wanted;
  const auto taken = git::branch_exists_on(site.project_dir, target, "origin");
  if (!taken) return std::nullopt;
  if (*taken) {
    target = wanted + "-" + current->substr(kAutoPrefix.size());
    // A failed run, as a name taken, renames nothing.
    if (const auto also = git::branch_exists_on(site.project_dir, target, "origin"); !also || *also)
      return std::nullopt;
  }
  if (target == *current) return std::nullopt;
  const procs::Booked booked;  // the rename's hooks end with the runtime
  if (!git::rename_branch(site.worktree_dir, *current, target)) return std::nullopt;
  return Renamed{std::move(*current), std::move(target)};
}

}  // namespace branch_names_impl

std::string new_auto_task_branch() {
  // The first group of a UUID's text has 8 hexadecimal digits and no "-".
  return std::string(branch_names_impl::kAutoPrefix) + random::uuid_v4().substr(0, 6);
}

bool is_auto_task_branch(std::string_view name) {
  if (!name.starts_with(branch_names_impl::kAutoPrefix)) return false;
  const std::string_view digits = name.substr(branch_names_impl::kAutoPrefix.size());
  return digits.size() >= 6 && digits.size() <= 8 &&
         std::ranges::all_of(digits, branch_names_impl::is_hex_digit);
}

std::string slugify_branch(std::string_view title, std::string_view fallback_id) {
  const std::string slug = task_hub::slugify(title);
  if (!slug.empty()) return "task/" + slug;
  return std::string(branch_names_impl::kAutoPrefix) + std::string(text::take_chars(fallback_id, 8));
}

std::optional<RenamedBranch> maybe_rename_auto_branch(state::RuntimeState& shared, std::string_view task_id,
                                                      std::string_view title) {
  const std::string wanted = slugify_branch(title, task_id);
  if (!wanted.starts_with("task/")) return std::nullopt;
  std::optional<branch_names_impl::RenameSite> site;
  {
    auto reg = shared.registry.lock();
    site = branch_names_impl::rename_site(*reg, task_id);
  }
  if (!site) return std::nullopt;
  const auto renamed = branch_names_impl::rename_in_git(*site, wanted);
  if (!renamed) return std::nullopt;

  // The registry may have changed while git ran: each record is looked up again by id.
  auto reg = shared.registry.lock();
  auto task = reg->task_mut(task_id);
  if (task) (*task)->branch = renamed->to;
  if (auto tree = reg->worktree_mut(site->worktree_id); tree && (*tree)->name == renamed->from) {
    (*tree)->name = renamed->to;
  }
  // git renamed the branch already: the record of it is kept whatever the save does.
  registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  if (!task) return std::nullopt;
  return RenamedBranch{registry::build_task_view(*reg, **task), registry::snapshot_bare(*reg)};
}

}  // namespace talvo::tasks
