// Importing a folder the user picked as a project.

#include <algorithm>

#include "base/common/text.h"
#include "git/git.h"
#include "store/registry/registry.h"

namespace talvo::registry {
namespace {

// The last component of a folder as text, or the whole path when it has none.
std::string folder_name(const stdfs::path& root) {
  ProjectRec probe;
  probe.path = root;
  return probe.dir_name();
}

}  // namespace

Result<ImportOutcome> Registry::import(const stdfs::path& path) {
  promote_git();
  auto resolved = git::resolve_project(path);
  if (!resolved) return fail(resolved.error());

  const auto* plain = std::get_if<git::ResolvedProject::Plain>(&resolved->value);
  const auto* repo = std::get_if<git::ResolvedProject::Git>(&resolved->value);
  const stdfs::path root = plain != nullptr ? plain->path : repo->root;
  const std::optional<stdfs::path> linked = repo != nullptr ? repo->worktree : std::nullopt;

  // A folder that is already a project: show it, change nothing.
  for (const auto& p : projects) {
    if (p.path != root) continue;
    ImportOutcome out{p.id, std::nullopt, true, false};
    if (plain != nullptr) {
      if (!p.worktrees.empty()) out.preselect_worktree = p.worktrees.front().id;
    } else if (linked) {
      const auto w = std::find_if(p.worktrees.begin(), p.worktrees.end(),
                                  [&](const WorktreeRec& w) { return w.path == *linked; });
      if (w != p.worktrees.end()) out.preselect_worktree = w->id;
    }
    return out;
  }

  ProjectRec project;
  project.id = new_id();
  project.path = root;
  const std::string name = folder_name(root);
  const auto add = [&](stdfs::path at, std::string wt_name, bool is_main) {
    WorktreeRec w;
    w.id = new_id();
    w.path = std::move(at);
    w.name = std::move(wt_name);
    w.is_main = is_main;
    project.worktrees.push_back(std::move(w));
  };

  if (plain != nullptr) {
    project.kind = protocol::ProjectKind::folder;
    add(root, name, true);
  } else {
    auto listed = git::list_worktrees(root);
    if (!listed) return fail(listed.error());
    project.kind = protocol::ProjectKind::git;
    const auto main = std::find_if(listed->begin(), listed->end(), [](const auto& e) { return e.is_main; });
    if (main != listed->end()) add(main->path, main->branch.value_or("main"), true);
    if (linked && std::none_of(project.worktrees.begin(), project.worktrees.end(),
                               [&](const WorktreeRec& w) { return w.path == *linked; })) {
      const auto entry = std::find_if(listed->begin(), listed->end(), [&](const git::WorktreeInfo& e) {
        return stdfs::path(e.path) == *linked;
      });
      std::string wt_name = "worktree";
      if (entry != listed->end() && entry->branch) wt_name = *entry->branch;
      add(*linked, std::move(wt_name), false);
    }
  }

  std::optional<std::string> preselect;
  if (!project.worktrees.empty()) preselect = project.worktrees.back().id;
  ImportOutcome out{project.id, std::move(preselect), false, true};
  projects.push_back(std::move(project));
  migrate_tasks_and_worktrees();
  return out;
}

}  // namespace talvo::registry
