// Registry records that tests set up again and again.
#pragma once

#include <filesystem>

#include "store/registry.h"

namespace talvo::testing {

// Project "p1" at `folder`, with its main worktree "w1" (named "wt") there.
inline registry::ProjectRec one_tree_project(const std::filesystem::path& folder) {
  registry::ProjectRec project;
  project.id = "p1";
  project.path = folder;
  registry::WorktreeRec tree;
  tree.id = "w1";
  tree.path = folder;
  tree.name = "wt";
  tree.is_main = true;
  project.worktrees.push_back(tree);
  return project;
}

}  // namespace talvo::testing
