/*
 * Looks a folder up among the recorded worktrees and adds a hidden folder project for it when none
 * matches, all in one hold of the registry lock, so two callers cannot both add it.
 */
#include "tasks/records/fixed_worktree.h"

#include <utility>

#include "git/git.h"
#include "store/registry/registry.h"

namespace talvo::flow {

Result<std::string> ensure_fixed_worktree(state::RuntimeState& shared, const std::filesystem::path& folder) {
  auto reg = shared.registry.lock();
  for (const auto& p : reg->projects) {
    for (const auto& w : p.worktrees) {
      if (git::same_path(w.path, folder)) return w.id;
    }
  }
  registry::Change change(*reg);
  registry::WorktreeRec wt;
  wt.id = registry::new_id();
  wt.path = folder;
  // "/a/b/" has an empty filename, so its parent gives "b"; "/" yields nothing either way and gets
  // "workdir".
  const auto last = folder.filename().empty() ? folder.parent_path().filename() : folder.filename();
  wt.name = last.empty() ? std::string("workdir") : last.string();
  wt.is_main = true;
  wt.hidden = true;
  registry::ProjectRec project;
  project.id = registry::new_id();
  project.path = folder;
  project.kind = protocol::ProjectKind::folder;
  project.hidden = true;
  project.worktrees.push_back(wt);
  reg->projects.push_back(std::move(project));
  if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
  return wt.id;
}

}  // namespace talvo::flow
