// The workspace file requests: reading one file, resolving a file reference, writing an HTML
// preview, searching files by name or content, listing a folder and stating paths, on an ordinary
// worktree (through the git and file layers) or on a task hub's folder (through the hub module,
// which spans the mounted repositories).
//
// The registry lock is held only to look the worktree up (one metadata call on its folder, to
// tell a gone folder) and to copy the hub's mount targets; every file is resolved and read with
// no lock held, on the request's own worker.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "core/state/shared.h"
#include "runtime/methods.h"
#include "tasks/records/hub_files.h"

namespace talvo::runtime {

// Where a worktree's files are: its folder as the registry records it, and for a task hub's folder
// the targets of its mounts (none, not empty, for an ordinary worktree).
struct WtFileCtx {
  std::filesystem::path root;
  std::optional<std::vector<task_hub::MountTarget>> mounts;
};

// The file context of a worktree. Errors: unknown_worktree; lost for a worktree marked lost or
// whose folder cannot be stated.
Result<WtFileCtx> wt_file_ctx(agent::Shared& shared, std::string_view worktree_id);

// `read_file` {path, max_bytes?, fit?, worktree_id?}: the file body.
Result<Reply> read_file(Runtime& rt, const Params& params);
// `resolve_file_path` {worktree_id, path}: {"path"} of the existing regular file.
Result<Reply> resolve_file_path(Runtime& rt, const Params& params);
// `write_preview_html` {html}: {"path"} of a new file in the data root's previews folder.
Result<Reply> write_preview_html(Runtime& rt, const Params& params);
// `search_files` {worktree_id? | project_ids? all_projects?, query?, prefer_alias?}: {"hits"}.
Result<Reply> search_files(Runtime& rt, const Params& params);
// `grep_files` {worktree_id, query?}: {"hits", "truncated"}.
Result<Reply> grep_files(Runtime& rt, const Params& params);
// `list_files` {worktree_id, path?}: {"entries"}.
Result<Reply> list_files(Runtime& rt, const Params& params);
// `stat_paths` {paths?, worktree_id?, task_id?}: {"entries"}, one record per path; never fails on
// a path.
Result<Reply> stat_paths(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
