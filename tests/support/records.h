// Registry records that tests set up again and again.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "store/registry.h"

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

}  // namespace talvo::testing
