/*
 * Keeps a hub's folder in step with the registry: it picks slugs and aliases that are free, makes
 * the folder with one link per mount, and takes links away once their mounts go. The registry's
 * records lead, and links and brief are rebuilt from them. Nothing here takes the registry lock,
 * so callers keep the registry from changing during a call. Where a change and its brief belong
 * together, the brief is written before the registry is saved.
 */
#include "tasks/records/task_hub.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/text.h"
#include "base/json/json.h"
#include "base/system/fs.h"
#include "core/makings/makings.h"
#include "git/git.h"
#include "tasks/records/hub_files.h"

namespace talvo::task_hub {
// File-local helpers, named for this file: the folder compiles in unity batches.
namespace task_hub_impl {

namespace stdfs = std::filesystem;

// The entries a hub folder holds besides its links, and the names that are never a link's.
constexpr std::array<std::string_view, 5> kReservedNames = {".", "..", ".git", "BRIEF.md", "contracts"};

// Both ways to an alias ask this: an automatic one gets a suffix, a typed one is refused.
bool reserved_name(std::string_view name) {
  return std::ranges::find(kReservedNames, name) != kReservedNames.end();
}

// The code points an alias may not hold: C0 controls, DEL and the C1 controls.
bool control_point(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Its metadata can be read, links followed.
bool names_something(const stdfs::path& p) {
  // The error code keeps a failed look from throwing. As links are followed, a link whose target
  // is gone counts as nothing.
  std::error_code ec;
  return stdfs::exists(stdfs::status(p, ec));
}

// `base` when it is free, else the first free "{base}-{n}" for n = 2, 3, ...
template <typename Taken>
std::string first_free(const std::string& base, const Taken& taken) {
  if (!taken(base)) return base;
  // Counting starts at 2 because the bare name stands for the first: with "app" and "app-2" taken,
  // the result is "app-3".
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", base, n);
    if (!taken(candidate)) return candidate;
  }
}

// The automatic alias before it is made unique.
std::string alias_base(const registry::ProjectRec& project) {
  const std::string name = project.dir_name();
  const std::string_view trimmed = text::trim(name);
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    const std::size_t start = i;
    const char32_t c = text::decode_one(trimmed, i);
    // Each such character gives its own "-", without merging runs. A project at "/" has "/" as its
    // name and so gets the alias "-".
    if (c == '/' || c == '\\' || control_point(c)) {
      out += '-';
    } else {
      out.append(trimmed.substr(start, i - start));
    }
  }
  if (out.empty()) return "repo";
  // Tested after the replacements, on the name that would really be used: "contracts" becomes
  // "contracts-repo".
  if (reserved_name(out)) return fmt::format("{}-repo", out);
  return out;
}

// Every mount of every hub whose `field` is `id`, as (task, alias) pairs.
std::vector<AffectedMount> mounts_where(const registry::Registry& registry,
                                        std::string registry::TaskMount::*field, std::string_view id) {
  // A task that mounts the same project twice gives two pairs, one per alias.
  std::vector<AffectedMount> out;
  for (const auto& task : registry.tasks) {
    if (!task.hub) continue;
    for (const auto& mount : task.hub->mounts) {
      if (mount.*field == id) out.push_back({task.id, mount.alias});
    }
  }
  return out;
}

// A brief that follows a change already decided: its failure is logged, never the answer.
void log_unwritten_brief(std::string_view task_id, const error::Error& why) {
  log::write_stderr(fmt::format("hub brief of task {}: cannot be written ({}); rebuilt at its next change\n",
                                task_id, why.fmt()));
}

}  // namespace task_hub_impl

using namespace task_hub_impl;

std::vector<AffectedMount> affected_hubs_for_project(const registry::Registry& registry,
                                                     std::string_view project_id) {
  // Has to be asked while the registry still holds the mounts; once they are dropped, nothing
  // matches and their links would stay behind.
  return mounts_where(registry, &registry::TaskMount::project_id, project_id);
}

std::vector<AffectedMount> affected_hubs_for_worktree(const registry::Registry& registry,
                                                      std::string_view worktree_id) {
  return mounts_where(registry, &registry::TaskMount::worktree_id, worktree_id);
}

// The links to remove come from the list, not from the registry, whose mounts may already be gone.
// A task or hub that no longer exists is passed over, and a brief that fails does not stop the
// remaining links.
void cleanup_unlinked_mounts(const registry::Registry& registry, const std::vector<AffectedMount>& affected) {
  std::vector<std::string_view> rewritten;
  for (const auto& [task_id, alias] : affected) {
    const auto task = registry.task(task_id);
    if (!task || !(*task)->hub) continue;
    remove_symlink((*task)->hub->root_dir / alias);
    // The links go one per pair, but a task with several pairs has its brief rewritten only at the
    // first.
    if (std::ranges::find(rewritten, task_id) != rewritten.end()) continue;
    rewritten.push_back(task_id);
    if (auto written = refresh_brief(**task, registry); !written)
      log_unwritten_brief(task_id, written.error());
  }
}

void remove_symlink(const std::filesystem::path& path) {
  std::error_code ec;
  // Looks at the link itself, so one with a vanished target is still removed, while a real file or
  // folder of that name is left alone. Errors are dropped.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    std::filesystem::remove(path, ec);
  }
}

// "Fix Login: v2!" gives "fix-login-v2": the colon and the space share one "-", and the one
// written for "!" is trimmed at the end. A title without ASCII letters or digits gives an empty
// slug, which the caller must replace.
std::string slugify(std::string_view title) {
  constexpr std::size_t kMostChars = 40;
  std::string slug;
  // Byte by byte: each byte of a character beyond ASCII is a separator, and a run of separators
  // writes one "-", so such a character separates exactly as one would.
  for (const char c : title) {
    // The cap counts before the trim, so a slug whose 40th character is "-" ends up with 39.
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

std::string unique_slug(const stdfs::path& hubs_root, const registry::Registry& registry,
                        std::string_view title, std::string_view task_id) {
  std::string base = slugify(title);
  if (base.empty()) {
    // The id "t_12345678" is cut to "t_123456" and gives "task-t-123456".
    std::string head(task_id.substr(0, 8));
    std::ranges::replace(head, '_', '-');
    base = fmt::format("task-{}", head);
  }
  return first_free(base, [&](const std::string& candidate) {
    // Registry and disk are both asked: a recorded hub keeps its slug even when its folder is
    // gone, and a leftover folder blocks a slug no task records.
    const bool used = std::ranges::any_of(
        registry.tasks, [&](const registry::TaskRec& t) { return t.hub && t.hub->slug == candidate; });
    return used || names_something(hubs_root / candidate);
  });
}

// Only fills in the record; adding it to the registry is the caller's part. The id is passed in
// because the hub refers to the same one as its `root_worktree_id`.
registry::WorktreeRec make_root_worktree(std::string task_id, std::string name, stdfs::path hub_dir,
                                         std::string root_worktree_id) {
  registry::WorktreeRec root;
  root.id = std::move(root_worktree_id);
  root.path = std::move(hub_dir);
  root.name = std::move(name);
  root.is_main = true;
  root.hidden = true;
  root.task = std::move(task_id);
  return root;
}

Result<void> ensure_synthetic_root(const registry::TaskRec& task, const registry::Registry& registry) {
  if (!task.hub) return {};
  const registry::TaskHub& hub = *task.hub;
  // The folder comes first, since "contracts", the links and the brief all go inside it. Any
  // failure ends the work there and leaves what was already made; a later call can pick up from
  // that.
  if (auto made = makings::make_hub_folder(hub.root_dir); !made) return made;
  if (auto made = fs::create_dir_all(hub.root_dir / "contracts"); !made) return made;
  for (const registry::TaskMount& mount : hub.mounts) {
    const auto tree = registry.worktree(mount.worktree_id);
    // A mount whose worktree is unknown or whose folder is gone is skipped, so one lost worktree
    // does not keep the others from being linked.
    if (!tree || !names_something((*tree)->path)) continue;
    if (auto linked = sync_symlink(hub.root_dir / mount.alias, (*tree)->path); !linked) return linked;
  }
  return refresh_brief(task, registry);
}

// Gives the trimmed alias, which is the text to store, while a refusal quotes the alias as
// written. Whether another mount already uses it is not checked here.
Result<std::string> validate_alias(std::string_view alias) {
  const std::string_view trimmed = text::trim(alias);
  // The alias names the mount's link in the hub folder: one plain component a file system takes.
  bool bad = !fs::is_plain_component(trimmed) || trimmed.size() > kMaxNameBytes || reserved_name(trimmed);
  for (std::size_t i = 0; !bad && i < trimmed.size();) {
    const char32_t c = text::decode_one(trimmed, i);
    bad = c == '/' || c == '\\' || control_point(c);
  }
  if (bad) return fail(error::Error::msg(fmt::format("invalid mount alias: {}", json::quote(alias))));
  return std::string(trimmed);
}

std::string unique_alias(const std::vector<registry::TaskMount>& mounts,
                         const registry::ProjectRec& project) {
  return first_free(alias_base(project), [&](const std::string& candidate) {
    return std::ranges::find(mounts, candidate, &registry::TaskMount::alias) != mounts.end();
  });
}

// The set is only read: a caller naming several projects must add each alias it gets before asking
// for the next, or two projects with the same folder name receive the same one.
std::string unique_alias_checking(const std::set<std::string, std::less<>>& taken,
                                  const registry::ProjectRec& project) {
  return first_free(alias_base(project),
                    [&](const std::string& candidate) { return taken.contains(candidate); });
}

Result<void> sync_symlink(const stdfs::path& link, const stdfs::path& target) {
  std::error_code ec;
  const auto st = stdfs::symlink_status(link, ec);
  // A path that cannot be looked at, a missing one included, goes straight to the creation below,
  // whose own error is then the answer.
  if (!ec && stdfs::exists(st)) {
    // Only a link is ever replaced. A real file or folder in its place is refused, because
    // removing it could destroy someone's work.
    if (!stdfs::is_symlink(st)) return fail(error::Error::occupied_path(link));
    // When `remove` finds nothing and reports no error, the link vanished in between, which is
    // just as good.
    if (!stdfs::remove(link, ec) && ec) return fail(error::Error::from_io(ec, link));
  }
  stdfs::create_symlink(target, link, ec);
  if (ec) return fail(error::Error::from_io(ec, link));
  return {};
}

Result<const registry::ProjectRec*> resolve_project(const registry::Registry& registry,
                                                    std::string_view reference) {
  if (const auto* project = registry.resolve_project(reference)) return project;
  return fail(error::Error::unknown_project());
}

error::Error missing_project_err(const registry::ProjectRec& project, const stdfs::path& folder) {
  return error::Error::msg(
      fmt::format("Project \"{}\" folder is gone: {}", project_display_name(project), folder.string()));
}

// Must run while the worktrees are still in their places, since the branch is read from the folder
// on disk.
std::vector<registry::TaskMountMemory> snapshot_mount_history(const registry::Registry& registry,
                                                              const registry::TaskHub& hub) {
  std::vector<registry::TaskMountMemory> out;
  for (const registry::TaskMount& mount : hub.mounts) {
    registry::TaskMountMemory memory{mount.alias, mount.project_id, std::nullopt, mount.created_by_task};
    // Only a worktree the task created gets a branch remembered; for any other mount it stays
    // empty.
    if (mount.created_by_task) {
      if (const auto tree = registry.worktree(mount.worktree_id)) {
        // Stays empty when the folder is gone or its head cannot be read; the worktree's name then
        // stands in, as for a detached head.
        std::optional<std::string> branch;
        if (names_something((*tree)->path)) branch = git::head_on_disk((*tree)->path);
        // A detached head names no branch: the worktree's name stands for it.
        memory.branch = branch && *branch != "HEAD" ? std::move(*branch) : (*tree)->name;
      }
    }
    out.push_back(std::move(memory));
  }
  return out;
}

HubAttach hub_attach_ctx(const registry::Registry& registry, std::string_view worktree_id,
                         const std::optional<std::string>& task_id) {
  const registry::TaskRec* task = registry.task_for_caller_worktree(worktree_id);
  // A task named by the caller counts only when the worktree is that hub's root or one of its
  // mounts. Otherwise the result is empty, so naming a task does not open its hub to an unrelated
  // worktree.
  if (task == nullptr && task_id) {
    if (const auto named = registry.task(*task_id); named && (*named)->hub) {
      const registry::TaskHub& hub = *(*named)->hub;
      const bool holds =
          hub.root_worktree_id == worktree_id ||
          std::ranges::find(hub.mounts, worktree_id, &registry::TaskMount::worktree_id) != hub.mounts.end();
      if (holds) task = *named;
    }
  }
  if (task == nullptr || !task->hub) return {};
  HubAttach out;
  attach::HubCtx ctx;
  ctx.hub_dir = task->hub->root_dir;
  out.extra_roots.push_back(ctx.hub_dir);
  for (const registry::TaskMount& mount : task->hub->mounts) {
    const auto tree = registry.worktree(mount.worktree_id);
    if (!tree) continue;
    ctx.mounts.push_back({mount.alias, (*tree)->path});
    // Two mounts of one worktree keep both aliases in the context but add a single root.
    if (std::ranges::find(out.extra_roots, (*tree)->path) == out.extra_roots.end()) {
      out.extra_roots.push_back((*tree)->path);
    }
  }
  // Captures nothing and gets the folder and mounts as arguments, so it holds no reference into
  // the registry and can be called after the lock is released.
  ctx.resolve = [](const std::filesystem::path& hub_dir, std::span<const attach::MountTarget> mounts,
                   std::string_view text) {
    std::vector<MountTarget> targets;
    targets.reserve(mounts.size());
    for (const auto& m : mounts) targets.push_back(MountTarget{m.alias, m.folder, false});
    return resolve_hub_path(hub_dir, targets, text);
  };
  out.ctx = std::move(ctx);
  return out;
}

Saved commit_with_brief(registry::Change& change, registry::Registry& reg, const stdfs::path& file,
                        std::string_view task_id) {
  // An own copy, as the view may point into a record that the change, its undoing or the commit
  // replaces.
  const std::string id(task_id);
  const auto brief = [&]() -> Saved {
    // Looked up anew at each call, because the second one runs after a failed commit. An unknown
    // task has no brief to write and counts as success, so the save still goes ahead.
    auto task = reg.task(id);
    if (!task) return {};
    return refresh_brief(**task, reg);
  };
  if (auto written = brief(); !written) {
    // Nothing is on disk yet, so undoing the change in memory is enough.
    change.take_back();
    return written;
  }
  Saved saved = change.commit(file);
  // The brief already tells of the change that was not saved, so it is written again from what the
  // registry holds now. The caller still gets the save's error; a second brief failure is only
  // logged.
  if (!saved) {
    if (auto back = brief(); !back) log_unwritten_brief(id, back.error());
  }
  return saved;
}

}  // namespace talvo::task_hub
