/*
 * Finds which task hubs mount a given project or worktree and clears the matching links from the
 * hub folders afterwards. Both lookups share one scan of the registry's tasks. Their result holds
 * its own task id and alias strings, so it stays usable after the registry has changed and can
 * then be handed to the clean-up.
 */
#include "tasks/task_hub.h"

#include <algorithm>
#include <system_error>

namespace talvo::task_hub {
namespace {

// Every mount of every hub whose `field` is `id`, as (task, alias) pairs.
std::vector<AffectedMount> mounts_where(const registry::Registry& registry,
                                        std::string registry::TaskMount::*field, std::string_view id) {
  std::vector<AffectedMount> out;
  for (const auto& task : registry.tasks) {
    if (!task.hub) continue;
    for (const auto& mount : task.hub->mounts) {
      if (mount.*field == id) out.push_back({task.id, mount.alias});
    }
  }
  return out;
}

}  // namespace

std::vector<AffectedMount> affected_hubs_for_project(const registry::Registry& registry,
                                                     std::string_view project_id) {
  return mounts_where(registry, &registry::TaskMount::project_id, project_id);
}

std::vector<AffectedMount> affected_hubs_for_worktree(const registry::Registry& registry,
                                                      std::string_view worktree_id) {
  return mounts_where(registry, &registry::TaskMount::worktree_id, worktree_id);
}

void cleanup_unlinked_mounts(const registry::Registry& registry, const std::vector<AffectedMount>& affected) {
  // These views point into `affected`, which outlives the loop. A task listed with the aliases api
  // and web loses both links but is entered here once.
  std::vector<std::string_view> rewritten;
  for (const auto& [task_id, alias] : affected) {
    const auto task = registry.task(task_id);
    if (!task || !(*task)->hub) continue;
    remove_symlink((*task)->hub->root_dir / alias);
    if (std::ranges::find(rewritten, task_id) != rewritten.end()) continue;
    rewritten.push_back(task_id);
    (void)refresh_brief(**task, registry);
  }
}

void remove_symlink(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is already gone is still
  // recognised. The error code overloads keep a missing path from throwing.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    std::filesystem::remove(path, ec);
  }
}

std::string slugify(std::string_view title) {
  constexpr std::size_t kMostChars = 40;
  std::string slug;
  // Byte by byte: each byte of a character beyond ASCII is a separator, and a run of separators
  // writes one "-", so such a character separates exactly as one would.
  for (const char c : title) {
    // The limit counts output characters, separators included. If the 40th is a "-", the trim
    // after the loop leaves 39. "Fix: the API!" becomes "fix-the-api".
    if (slug.size() == kMostChars) break;
    if (c >= 'A' && c <= 'Z') {
      slug += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

std::string project_display_name(const registry::ProjectRec& project) { return project.display_name(); }

Result<void> refresh_brief(const registry::TaskRec& /*task*/, const registry::Registry& /*registry*/) {
  return {};
}

}  // namespace talvo::task_hub
