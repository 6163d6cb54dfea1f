// Files across a task hub: hub-relative paths and the roots they reach, and the listing, reading,
// name search and content search that the workspace file requests use when their worktree is a
// hub's folder.
//
// A hub-relative path is text whose components are separated by "/" or "\". When its first
// component is the alias of one of the hub's mount targets it points into that mount's worktree;
// otherwise it points into the hub folder itself ("BRIEF.md", "contracts/..."); the empty path is
// the hub folder. Resolution is canonical: callers get worktree paths, never paths through the hub
// folder's links, and every resolved path lies inside the root its first component selects.
//
// The target builders read the registry and are called with the registry lock held; their lists
// are copies, so the lock can be released before the file work starts. Everything else keeps no
// state, blocks on the file system, git and threads of its own, and may run on any number of
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "git/git_views.h"
#include "store/registry/registry.h"

namespace talvo::task_hub {

namespace stdfs = std::filesystem;

// One searchable root of a hub: a mounted worktree, or a project's worktree in a search that
// spans projects.
struct MountTarget {
  std::string alias;  // the first component of hub-relative paths into this root
  stdfs::path path;   // the worktree's folder as the registry records it
  bool is_git = false;

  friend bool operator==(const MountTarget&, const MountTarget&) = default;
};

// A folder listing keeps at most this many entries; a content search gives at most this many hits.
inline constexpr std::size_t kHubListCap = 2000;
inline constexpr std::size_t kHubGrepCap = 200;

// ---------------------------------------------------------------------------------------------
// Paths

// The components of a hub-relative path: empty ones and "." dropped, ".." taking back the
// previous one. Refused with outside_worktree (carrying the path as written) when it is absolute
// or starts with "/", "\" or "~", or when a ".." would take back the first component.
Result<std::vector<std::string>> hub_rel_parts(std::string_view rel);

// Whether the path names the hub folder itself (it splits into no component).
bool is_hub_root_rel(std::string_view rel);

// The canonical path that a hub-relative path names. Errors: lost when the hub folder, or the
// folder of the target the first component selects, is gone; the refusals of `hub_rel_parts`;
// io "no such file: {rel}" when nothing exists there; outside_worktree (carrying the canonical
// path) when links lead out of the selected root.
Result<stdfs::path> resolve_hub_path(const stdfs::path& hub_dir, std::span<const MountTarget> targets,
                                     std::string_view rel);

// ---------------------------------------------------------------------------------------------
// Targets (registry lock held)

// The target of one mount: its alias, its worktree's folder, and whether its project is a git
// project. None when the registry no longer knows the worktree.
std::optional<MountTarget> find_mount_targets(const registry::Registry& registry,
                                              const registry::TaskMount& mount);

// One target per mount of the task's hub, in mount order; empty for an unknown task or one
// without a hub.
std::vector<MountTarget> mount_targets_for_task(const registry::Registry& registry, std::string_view task_id);

// One target per selected project, at its main worktree (else its first): the projects the
// references name (each once, unresolved ones skipped), or, with no references and `all_projects`,
// every project that is not hidden. A project whose picked worktree is lost or whose folder is gone
// is left out. Aliases come from the projects' folder names, made unique within the list.
std::vector<MountTarget> mount_targets_for_projects(const registry::Registry& registry,
                                                    std::span<const std::string> project_refs,
                                                    bool all_projects);

// ---------------------------------------------------------------------------------------------
// Listing, reading and search

// The entries of one hub folder: folders (links followed, so each mount's link is a folder) before
// files, by lower-cased name, at most `kHubListCap`; ".git" and entries that are neither are left
// out. Paths are hub-relative with "/". Errors: those of `resolve_hub_path`, io "not a directory:
// {resolved path}", and failures to read the folder.
Result<std::vector<protocol::FileEntry>> list_files(const stdfs::path& hub_dir,
                                                    std::span<const MountTarget> targets,
                                                    std::string_view rel);

// The body of one file for a client. An absolute or "~" path is read where it points, as outside
// a hub; any other is resolved in the hub. Errors: io "not a file" for an empty path, those of
// `resolve_hub_path` and of the file reader.
Result<protocol::FileBody> read_file(const stdfs::path& hub_dir, std::span<const MountTarget> targets,
                                     std::string_view rel, std::uint64_t max_bytes,
                                     std::optional<std::uint32_t> fit);

// Files by name across the hub folder (when given; its links are not entered) and every target,
// at most `limit`. A query ranks fuzzy matches, best first, the preferred mount's files first
// among equals; the empty query gives a browse list: two hub files, then the mounts' files taken
// in turn (the preferred mount first), shortest paths first, then the other hub files. A target
// whose files cannot be listed adds none. Error: lost when the given hub folder is gone.
Result<std::vector<protocol::FileEntry>> search_mount_targets(const std::optional<stdfs::path>& hub_dir,
                                                              std::span<const MountTarget> targets,
                                                              std::string_view query, std::size_t limit,
                                                              const std::optional<std::string>& prefer_alias);

// What a content search found, and whether there was more than it gives.
struct GrepOutcome {
  std::vector<protocol::GrepHit> hits;
  bool truncated = false;

  friend bool operator==(const GrepOutcome&, const GrepOutcome&) = default;
};

// Lines holding the query across the hub folder and every target, at most the smaller of `limit`
// and `kHubGrepCap`, in source order (hub folder first). When there are more, the places are
// shared out evenly among the sources that have hits, so a large repository cannot crowd out the
// others. A source that fails adds nothing. Error: lost when the hub folder is gone.
Result<GrepOutcome> grep_files_with_meta(const stdfs::path& hub_dir, std::span<const MountTarget> targets,
                                         std::string_view query, std::size_t limit);

}  // namespace talvo::task_hub
