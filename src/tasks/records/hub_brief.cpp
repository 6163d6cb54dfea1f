// The writer of a hub's "BRIEF.md": the header and mount table regenerated from the registry, and
// whatever a person or an agent wrote below the table kept as it was.
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/system/fs.h"
#include "git/git.h"
#include "store/registry/task_hub_brief.h"
#include "tasks/records/task_hub.h"
#include "tasks/records/tasks.h"

namespace talvo::task_hub {
namespace hub_brief_impl {

namespace stdfs = std::filesystem;

bool brief_path_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::status(p, ec));
}

// The Branch cell: "-" without a worktree record; the branch a git project's worktree whose folder
// exists has checked out, read from its HEAD file (the brief is written under the registry lock,
// where no child starts); else (and when that cannot be read) the worktree's name.
std::string branch_cell(const registry::Registry& registry, const registry::TaskMount& mount,
                        const registry::ProjectRec* project) {
  const auto tree = registry.worktree(mount.worktree_id);
  if (!tree) return "-";
  if (project != nullptr && project->kind == protocol::ProjectKind::git && brief_path_exists((*tree)->path)) {
    if (auto branch = git::head_on_disk((*tree)->path)) return std::move(*branch);
  }
  return (*tree)->name;
}

std::string mount_rows(const registry::Registry& registry, const registry::TaskHub& hub) {
  if (hub.mounts.empty()) return "_No repositories mounted yet._\n";
  std::string rows = "| Alias | Project | Branch | Mode | Path |\n| --- | --- | --- | --- | --- |\n";
  for (const registry::TaskMount& mount : hub.mounts) {
    const auto project = registry.project(mount.project_id);
    const registry::ProjectRec* found = project ? *project : nullptr;
    const auto tree = registry.worktree(mount.worktree_id);
    rows += fmt::format("| `{}` | {} | `{}` | {} | `{}` |\n", mount.alias,
                        found != nullptr ? project_display_name(*found) : mount.project_id,
                        branch_cell(registry, mount, found), mount.created_by_task ? "feature" : "reference",
                        tree ? (*tree)->path.string() : std::string());
  }
  return rows;
}

// What followed the first end marker of the old file; empty when there is none, when something
// other than a regular file stands there, or when it does not read as UTF-8 or has no end marker.
// A file that cannot be read (larger than kHubFileCap, unreadable) is an error: rewriting it would
// drop what was written below the table.
Result<std::string> kept_tail(const stdfs::path& file) {
  auto old = fs::read_outside(file, kHubFileCap);
  if (!old) {
    using Why = fs::Unread::Why;
    if (old.error().why == Why::missing || old.error().why == Why::not_regular) return std::string();
    return fail(error::Error::msg(
        fmt::format("{}: {}; it is not rewritten", file.string(), old.error().reason())));
  }
  if (!text::is_utf8(*old)) return std::string();
  const auto at = old->find(kMountsEnd);
  if (at == std::string::npos) return std::string();
  return old->substr(at + kMountsEnd.size());
}

}  // namespace hub_brief_impl

Saved refresh_brief(const registry::TaskRec& task, const registry::Registry& registry) {
  using namespace hub_brief_impl;
  if (!task.hub || !brief_path_exists(task.hub->root_dir)) return {};
  const registry::TaskHub& hub = *task.hub;
  const std::string_view brief = task.brief ? text::trim(*task.brief) : std::string_view{};
  const std::string block =
      fmt::format("{}\n## Mounted Repositories\n\n{}{}", kMountsStart, mount_rows(registry, hub), kMountsEnd);
  std::string content =
      fmt::format("# {}\n\n- **Task ID**: `{}`\n- **Stage**: `{}`\n- **Root**: `{}`\n\n## Brief\n\n{}\n\n{}",
                  tasks::title(task), task.id, task.stage.name(), hub.root_dir.string(),
                  brief.empty() ? kBriefPlaceholder : brief, block);
  const stdfs::path file = hub.root_dir / "BRIEF.md";
  const auto kept = kept_tail(file);
  if (!kept) return fail(kept.error());
  const std::string& tail = *kept;
  if (!text::trim(tail).empty()) {
    content += tail;
    if (!content.ends_with('\n')) content += '\n';
  } else {
    content += '\n';
  }
  return fs::write_atomic(file, content);
}

}  // namespace talvo::task_hub
