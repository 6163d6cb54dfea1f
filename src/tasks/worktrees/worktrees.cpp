#include "tasks/worktrees/worktrees.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/common/text.h"
#include "git/git.h"
#include "tasks/records/ops.h"
#include "wire/snapshot.h"

namespace talvo::tasks {
namespace worktrees_impl {

// git's output reaches us decoded, every byte that is not UTF-8 replaced by U+FFFD: a folder
// whose name was not UTF-8 comes back as a text that names some other place.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Locks the registry, applies `edit`, saves and takes the snapshot, all under the lock; then,
// the lock released, announces the change. A failed edit or save is returned unannounced, and
// nothing of the edit stays in memory.
template <class Edit>
Result<protocol::Snapshot> change_registry(state::RuntimeState& shared, Edit&& edit) {
  protocol::Snapshot snapshot;
  {
    auto reg = shared.registry.lock();
    registry::Change change(*reg);
    if (auto edited = edit(*reg); !edited) {
      change.take_back();
      return fail(std::move(edited.error()));
    }
    if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
    snapshot = registry::snapshot_bare(*reg);
  }
  emit_registry(shared);
  return snapshot;
}

// The project's worktrees as git listed them, and the folder they were listed in.
struct Listing {
  std::filesystem::path folder;
  Result<std::vector<git::WorktreeInfo>> worktrees;
};

// The folder whose worktree listing joining `paths` to the project needs: the project's, when it
// is a git project and some path is none of its registered worktrees.
std::optional<std::filesystem::path> folder_to_list(const registry::Registry& reg,
                                                    std::string_view project_id,
                                                    const std::vector<std::string>& paths) {
  auto found = reg.project(project_id);
  if (!found || (*found)->kind != protocol::ProjectKind::git) return std::nullopt;
  const bool unregistered = std::ranges::any_of(paths, [&](const std::string& path) {
    return std::ranges::none_of((*found)->worktrees,
                                [&](const registry::WorktreeRec& w) { return git::same_path(w.path, path); });
  });
  if (!unregistered) return std::nullopt;
  return (*found)->path;
}

}  // namespace worktrees_impl

Json Joinable::to_json() const {
  return Json{{"path", path}, {"branch", branch ? Json(*branch) : Json(nullptr)}};
}

Result<std::vector<Joinable>> joinable_worktrees(const std::filesystem::path& project_dir,
                                                 const std::vector<std::filesystem::path>& registered) {
  auto listed = git::list_worktrees(project_dir);
  if (!listed) return fail(std::move(listed.error()));
  std::vector<Joinable> out;
  for (std::size_t i = 1; i < listed->size(); ++i) {
    git::WorktreeInfo& entry = (*listed)[i];
    if (entry.path.find(worktrees_impl::kReplacement) != std::string::npos) continue;
    const bool known = std::ranges::any_of(
        registered, [&](const std::filesystem::path& p) { return git::same_path(p, entry.path); });
    if (!known) out.push_back(Joinable{std::move(entry.path), std::move(entry.branch)});
  }
  return out;
}

Result<protocol::Snapshot> rename_worktree(state::RuntimeState& shared, std::string_view worktree_id,
                                           std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return fail(error::Error::msg("Name can't be empty."));
  return worktrees_impl::change_registry(shared, [&](registry::Registry& reg) -> Result<void> {
    if (reg.task_by_hub_root(worktree_id) != nullptr) {
      return fail(error::Error::msg("Rename a multi-repo task with task_update."));
    }
    auto tree = reg.worktree_mut(worktree_id);
    if (!tree) return fail(std::move(tree.error()));
    if ((*tree)->is_main) return fail(error::Error::msg("The main worktree is named after its branch."));
    (*tree)->name = std::string(trimmed);
    return {};
  });
}

Result<Joined> join_worktrees(state::RuntimeState& shared, std::string_view project_id,
                              const std::vector<std::string>& paths) {
  (void)promote_git(shared);
  // git lists the project's worktrees with the registry free (git may take long, and run hooks
  // that call back into the runtime); the change then checks under the
  // lock that it has the listing it needs, and when it has not, the listing is read and the change
  // made again.
  std::optional<worktrees_impl::Listing> listing;
  for (;;) {
    Joined joined;
    bool unlisted = false;
    auto snapshot = worktrees_impl::change_registry(shared, [&](registry::Registry& reg) -> Result<void> {
      if (const auto folder = worktrees_impl::folder_to_list(reg, project_id, paths);
          folder && (!listing || listing->folder != *folder)) {
        listing = worktrees_impl::Listing{*folder, {}};
        unlisted = true;
        return fail(error::Error::msg("the worktrees are not listed yet"));
      }
      const Result<std::vector<git::WorktreeInfo>> none = std::vector<git::WorktreeInfo>();
      for (const auto& path : paths) {
        auto id = reg.join_worktree(project_id, path, listing ? listing->worktrees : none);
        if (!id) return fail(std::move(id.error()));
        joined.worktree_ids.push_back(std::move(*id));
      }
      return {};
    });
    if (unlisted) {
      listing->worktrees = git::list_worktrees(listing->folder);
      continue;
    }
    if (!snapshot) return fail(std::move(snapshot.error()));
    joined.snapshot = std::move(*snapshot);
    return joined;
  }
}

Result<protocol::Snapshot> reorder(state::RuntimeState& shared, const std::vector<std::string>& ids,
                                   const std::optional<std::string>& project_id) {
  return worktrees_impl::change_registry(shared, [&](registry::Registry& reg) -> Result<void> {
    if (!project_id) {
      order_by_ids(reg.projects, ids);
      return {};
    }
    auto project = reg.project_mut(*project_id);
    if (!project) return fail(std::move(project.error()));
    order_by_ids((*project)->worktrees, ids);
    return {};
  });
}

}  // namespace talvo::tasks
