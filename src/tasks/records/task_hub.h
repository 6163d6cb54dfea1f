// The task hub module: a multi-repository task's folder under the tasks hub root, named by the
// hub's slug, holding "BRIEF.md", an empty "contracts" folder for what the repositories share and
// one link per mounted worktree named by the mount's alias (aliases are never the names of the
// fixed entries, so a link never takes their place). Also the names and links every hub request
// shares, and the clean-up that follows a project or worktree leaving the registry.
//
// Operations that take the registry are called with the registry lock held; they touch the hub
// folders (links, the brief) while it is held. The task lookup stays in task_hub_resolve.h, the
// brief's reader in store/registry/task_hub_brief.h; making a hub and reading its state are hub_create.h and
// hub_info.h.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "store/registry/registry.h"
#include "workspace/attach.h"

namespace talvo::task_hub {

// One mount of a hub, named by its task and its alias.
struct AffectedMount {
  std::string task_id;
  std::string alias;

  friend bool operator==(const AffectedMount&, const AffectedMount&) = default;
};

// The mounts that point at the project (or at the worktree), in registry task order and, within a
// task, in mount order. Taken before the project or worktree leaves the registry, whose removal
// drops these mounts from their hubs; `cleanup_unlinked_mounts` then clears their hub folders.
std::vector<AffectedMount> affected_hubs_for_project(const registry::Registry& registry,
                                                     std::string_view project_id);
std::vector<AffectedMount> affected_hubs_for_worktree(const registry::Registry& registry,
                                                      std::string_view worktree_id);

// For each listed mount whose task still has a hub: removes the link named by the alias from the
// hub folder, and rewrites the brief of each such task once. Mount records are not touched; a task
// that is gone or has no hub is skipped. A request calls it once its change is saved (the links
// and briefs follow the registry on disk). Never fails: a brief that cannot be written is logged
// and rebuilt at its hub's next change.
void cleanup_unlinked_mounts(const registry::Registry& registry, const std::vector<AffectedMount>& affected);

// Removes `path` when it is a symbolic link (whatever it points at); files and folders are left
// alone. Never fails.
void remove_symlink(const std::filesystem::path& path);

// The folder name a title gives: ASCII letters in lower case and digits, every run of other
// characters (white space, punctuation, "_", anything not ASCII) between them as one "-", cut at
// 40 characters with no "-" left at either end. Empty when the title has no ASCII letter or digit.
// Hub folders and title-derived branch names are both made from it.
std::string slugify(std::string_view title);

// The trimmed alias when it is not empty, else the last component of the project's folder.
std::string project_display_name(const registry::ProjectRec& project);

// ---- names and folders

// A hub folder name for a new or rebuilt hub: the title's slug (for an empty one "task-" and the
// first 8 characters of the task id, "_" written as "-"), else that name with "-2", "-3", ...
// appended; the first that no hub of the registry uses as its slug and that names nothing under
// `hubs_root` (links followed).
std::string unique_slug(const std::filesystem::path& hubs_root, const registry::Registry& registry,
                        std::string_view title, std::string_view task_id);

// The worktree record that stands for a hub folder: main and hidden, bound to the task, with no
// work item and no setup state. It lives in the hub record, never in a project.
registry::WorktreeRec make_root_worktree(std::string task_id, std::string name, std::filesystem::path hub_dir,
                                         std::string root_worktree_id);

// (Re)builds the task's hub folder from its record: the folder (made through the request's makings
// batch, which takes a new one back unless a task's hub names it when the request ends; a caller
// opens one) and its "contracts" folder with their parents, one link per mount whose worktree the registry
// knows and whose folder exists (named by the alias, pointing at the worktree's recorded path), then the
// brief. Stops at the first failure (io, or occupied_path for a file or folder where a link must go) and
// leaves what it made. Links of mounts no longer in the record stay. Nothing to do for a task without hub.
Result<void> ensure_synthetic_root(const registry::TaskRec& task, const registry::Registry& registry);

// ---- aliases and links

// The alias a caller asked for, trimmed. Refused (`invalid mount alias: "<as sent>"`, the value
// written as a JSON string) when it trims to nothing, is ".", "..", ".git", "BRIEF.md" or
// "contracts", holds "/", "\" or a control character (below 32, or 127 to 159), or is longer
// than a folder entry's name may be (kMaxNameBytes).
Result<std::string> validate_alias(std::string_view alias);

// The longest name, in bytes, of one entry of a folder.
inline constexpr std::size_t kMaxNameBytes = 255;

// An automatic alias for the project: its folder name trimmed, with "/", "\" and control
// characters written as "-" ("repo" for an empty one, "<name>-repo" for a fixed entry's name), then
// "-2", "-3", ... appended until no mount of the list (or no alias of the set) has it.
std::string unique_alias(const std::vector<registry::TaskMount>& mounts, const registry::ProjectRec& project);
std::string unique_alias_checking(const std::set<std::string, std::less<>>& taken,
                                  const registry::ProjectRec& project);

// Makes `link` a symbolic link to `target`: an old link there (whatever it points at) is replaced;
// a file or folder there is refused with occupied_path and left untouched. io for a failure to
// remove the old link or to make the new one.
Result<void> sync_symlink(const std::filesystem::path& link, const std::filesystem::path& target);

// ---- lookups

// The project a user's text names (`registry::Registry::resolve_project`), else unknown_project.
Result<const registry::ProjectRec*> resolve_project(const registry::Registry& registry,
                                                    std::string_view reference);

// `Project "<display name>" folder is gone: <folder>`.
error::Error missing_project_err(const registry::ProjectRec& project, const std::filesystem::path& folder);

// ---- mount bookkeeping

// The hub's mounts as they are now, to rebuild them later: alias, project and kind, and for a
// feature mount whose worktree the registry still knows, its branch (git's current branch in an
// existing folder, else the worktree's name when the folder is gone, git fails or the head is
// detached). Runs git, under the registry lock.
std::vector<registry::TaskMountMemory> snapshot_mount_history(const registry::Registry& registry,
                                                              const registry::TaskHub& hub);

// ---- a prompt's hub

// The hub a prompt's attachments and mentions may point into, for an agent on a worktree.
struct HubAttach {
  std::optional<attach::HubCtx> ctx;  // the hub folder and one target per mount the registry knows
  // The folders a resolved file may lie in: the hub folder, then each target's folder once.
  std::vector<std::filesystem::path> extra_roots;
};

// The hub of the task the worktree's caller works for (`registry::Registry::task_for_caller_worktree`,
// so also an open hub that mounts the worktree by reference); when there is none, the hub of the task named
// by `task_id` when that hub's root or one of its mounts is the worktree. Nothing when there is no such task
// or it has no hub. The targets are the mounts whose worktree the registry knows, with its recorded path
// (lost or not).
HubAttach hub_attach_ctx(const registry::Registry& registry, std::string_view worktree_id,
                         const std::optional<std::string>& task_id);

// Rewrites the task's "BRIEF.md" whole from the registry (hub_brief.cpp): the title, id, stage,
// hub folder and brief (or its placeholder), then the mount table between the mounts markers, one
// row per mount (alias, project, branch, feature or reference, worktree folder), then whatever
// followed the first end marker of the old file when that is not blank. Runs git once per mount of
// a git project whose folder exists. Nothing is written for a task without hub or whose hub folder
// is gone; the one failure is the write (io).
Saved refresh_brief(const registry::TaskRec& task, const registry::Registry& registry);

// Commits a request's change to the registry together with the brief of the task `task_id` when it
// has a hub: the brief is written from the changed registry first, so that a failed write takes the
// whole change back and is the outcome; then the registry is saved (`registry::Change::commit`),
// and when that fails, the change is taken back and the brief written again from the registry as
// it was (a failure of that is logged: the brief is rebuilt at its hub's next change).
Saved commit_with_brief(registry::Change& change, registry::Registry& reg, const std::filesystem::path& file,
                        std::string_view task_id);

}  // namespace talvo::task_hub
