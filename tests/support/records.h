// Registry records that tests set up again and again.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "store/registry/registry.h"

namespace talvo::testing {

// Project "p1" at `folder`, with its main worktree (by default "w1", named "wt") there.
inline registry::ProjectRec one_tree_project(const std::filesystem::path& folder,
                                             std::string worktree_id = "w1", std::string name = "wt") {
  registry::ProjectRec project;
  project.id = "p1";
  project.path = folder;
  registry::WorktreeRec tree;
  tree.id = std::move(worktree_id);
  tree.path = folder;
  tree.name = std::move(name);
  tree.is_main = true;
  project.worktrees.push_back(tree);
  return project;
}

// ---- git actions on worktrees

// Project `id` of `kind` at `folder`, with its main worktree `worktree_id` there.
inline registry::ProjectRec kind_project(std::string id, const std::filesystem::path& folder,
                                         protocol::ProjectKind kind, std::string worktree_id) {
  auto p = one_tree_project(folder, std::move(worktree_id));
  p.id = std::move(id);
  p.kind = kind;
  return p;
}

// Task "t-hub" (stage in_progress) whose hub folder `hub_dir` mounts worktree `worktree_id` of
// project `project_id` as `alias` (a reference mount); its root worktree is "w-hub-root".
inline registry::TaskRec hub_task(const std::filesystem::path& hub_dir, std::string project_id,
                                  std::string worktree_id, std::string alias) {
  registry::WorktreeRec root;
  root.id = "w-hub-root";
  root.path = hub_dir;
  root.name = "Hub";
  root.is_main = true;
  root.hidden = true;
  root.task = "t-hub";
  registry::TaskRec task;
  task.id = "t-hub";
  task.title = "Hub";
  task.stage = registry::Stage::in_progress;
  task.hub = registry::TaskHub{hub_dir.filename().string(),
                               hub_dir,
                               root.id,
                               root,
                               {{std::move(alias), std::move(project_id), std::move(worktree_id), false}}};
  return task;
}

// ---- task hubs

// A worktree record `id` at `path` named `name`: not main, bound to no task.
inline registry::WorktreeRec named_worktree(std::string id, const std::filesystem::path& path,
                                            std::string name) {
  registry::WorktreeRec w;
  w.id = std::move(id);
  w.path = path;
  w.name = std::move(name);
  return w;
}

// ---- task lifecycle

// Task `task_id` (in progress) working on its own worktree of `project`: the worktree record
// `worktree_id` at `path` named `name`, bound to the task, is added to the project.
inline registry::TaskRec task_on_own_worktree(registry::ProjectRec& project, std::string task_id,
                                              std::string worktree_id, const std::filesystem::path& path,
                                              std::string name) {
  auto tree = named_worktree(worktree_id, path, std::move(name));
  tree.task = task_id;
  project.worktrees.push_back(std::move(tree));
  registry::TaskRec task;
  task.id = std::move(task_id);
  task.project_id = project.id;
  task.stage = registry::Stage::in_progress;
  task.worktree_id = std::move(worktree_id);
  return task;
}

}  // namespace talvo::testing
