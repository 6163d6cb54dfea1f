// The GitHub methods: a project's work items (issues and pull requests), closing one, merging a
// pull request, its repository's merge methods, and the `gh` status.
#include "runtime/methods.h"
#include "runtime/task_handlers_github.h"

namespace talvo::runtime {

std::span<const Method> github_methods() {
  static constexpr Method kMethods[] = {
      {"github_status", {}, github_status}, {"work_items", {}, work_items},
      {"work_item", {}, work_item},         {"work_item_close", {}, work_item_close},
      {"pr_merge", {}, pr_merge},           {"repo_merge_methods", {}, repo_merge_methods},
  };
  return kMethods;
}

}  // namespace talvo::runtime
