// Importing a folder the user picked as a project: git is read first, then the registry changes.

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

// The project an import adds for the folder `read` resolved: a plain folder's one worktree, or a
// repository's main worktree with the linked one the folder is.
Result<ProjectRec> fresh_project(const ImportRead& read) {
  ProjectRec project;
  project.id = new_id();
  project.path = read.root;
  const auto add = [&](stdfs::path at, std::string wt_name, bool is_main) {
    WorktreeRec w;
    w.id = new_id();
    w.path = std::move(at);
    w.name = std::move(wt_name);
    w.is_main = is_main;
    project.worktrees.push_back(std::move(w));
  };

  if (read.plain) {
    project.kind = protocol::ProjectKind::folder;
    add(read.root, folder_name(read.root), true);
    return project;
  }
  auto listed = git::list_worktrees(read.root);
  if (!listed) return fail(listed.error());
  project.kind = protocol::ProjectKind::git;
  const auto main = std::find_if(listed->begin(), listed->end(), [](const auto& e) { return e.is_main; });
  if (main != listed->end()) add(main->path, main->branch.value_or("main"), true);
  const auto& linked = read.linked;
  if (linked && std::none_of(project.worktrees.begin(), project.worktrees.end(),
                             [&](const WorktreeRec& w) { return w.path == *linked; })) {
    const auto entry = std::find_if(listed->begin(), listed->end(), [&](const git::WorktreeInfo& e) {
      return stdfs::path(e.path) == *linked;
    });
    std::string wt_name = "worktree";
    if (entry != listed->end() && entry->branch) wt_name = *entry->branch;
    add(*linked, std::move(wt_name), false);
  }
  return project;
}

}  // namespace

Result<ImportRead> Registry::read_import(const stdfs::path& path) {
  auto resolved = git::resolve_project(path);
  if (!resolved) return fail(resolved.error());

  ImportRead read;
  if (const auto* plain = std::get_if<git::ResolvedProject::Plain>(&resolved->value)) {
    read.root = plain->path;
    read.plain = true;
  } else {
    const auto& repo = std::get<git::ResolvedProject::Git>(resolved->value);
    read.root = repo.root;
    read.linked = repo.worktree;
  }
  read.fresh = fresh_project(read);
  if (read.fresh) {
    // The worktrees the migration gives tasks of their own once the project is added.
    for (const auto& w : read.fresh->worktrees) {
      if (!w.is_main) read.gits.emplace(w.path, read_worktree_git(*read.fresh, w));
    }
  }
  return read;
}

Result<ImportOutcome> Registry::import(const ImportRead& read) {
  // A folder that is already a project: show it, change nothing.
  for (const auto& p : projects) {
    if (p.path != read.root) continue;
    ImportOutcome out{p.id, std::nullopt, true, false};
    if (read.plain) {
      if (!p.worktrees.empty()) out.preselect_worktree = p.worktrees.front().id;
    } else if (read.linked) {
      const auto w = std::find_if(p.worktrees.begin(), p.worktrees.end(),
                                  [&](const WorktreeRec& w) { return w.path == *read.linked; });
      if (w != p.worktrees.end()) out.preselect_worktree = w->id;
    }
    return out;
  }

  if (!read.fresh) return fail(read.fresh.error());
  ProjectRec project = *read.fresh;
  std::optional<std::string> preselect;
  if (!project.worktrees.empty()) preselect = project.worktrees.back().id;
  ImportOutcome out{project.id, std::move(preselect), false, true};
  projects.push_back(std::move(project));
  migrate_tasks_and_worktrees(read.gits);
  return out;
}

Result<ImportOutcome> Registry::import(const stdfs::path& path) {
  promote_git();
  auto read = read_import(path);
  if (!read) return fail(std::move(read.error()));
  return import(*read);
}

}  // namespace talvo::registry
