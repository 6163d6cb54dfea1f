// The handlers of the workspace family, whose table is workspace.cpp: the file requests
// (workspace_files.cpp) and the terminal requests (workspace_terminals.cpp).
//
// The file requests read one file, resolve a file reference, write an HTML preview, search files
// by name or content, list a folder and state paths, on an ordinary worktree (through the git and
// file layers) or on a task hub's folder (through the hub module, which spans the mounted
// repositories). The registry lock is held only to look the worktree up (one metadata call on its
// folder, to tell a gone folder) and to copy the hub's mount targets; every file is resolved and
// read with no lock held, on the request's own worker.
//
// The terminal requests drive the user terminals of worktrees; three more, in the agent table, let
// an agent reach the terminals of its own worktree by naming itself.
//
// The terminals live in the runtime's hub (workspace/term.h); these handlers keep no state. Only
// `terminal_open` consults the registry (briefly, released before the hub is called): the others
// act on whatever sessions the hub holds, so an unknown worktree simply has no terminals. The
// agent requests resolve the agent's worktree first and act on it alone, whatever worktree the
// agent names.
//
// Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "core/state/runtime_state.h"
#include "runtime/methods.h"
#include "tasks/records/hub_files.h"

namespace talvo::runtime {

// ---- workspace_files.cpp

// Where a worktree's files are: its folder as the registry records it, and for a task hub's folder
// the targets of its mounts (none, not empty, for an ordinary worktree).
struct WtFileCtx {
  std::filesystem::path root;
  std::optional<std::vector<task_hub::MountTarget>> mounts;
};

// The file context of a worktree. Errors: unknown_worktree; lost for a worktree marked lost or
// whose folder cannot be stated.
Result<WtFileCtx> wt_file_ctx(state::RuntimeState& shared, std::string_view worktree_id);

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

// ---- workspace_terminals.cpp

// `terminal_open` {worktree_id, term_id?, cols?, rows?, restart?}: attaches to the terminal,
// starting a shell in the worktree's folder when there is none to attach to. Answers
// {busy, cwd, exited, gen, next_seq, replay, shell}. Fails unknown_worktree, lost for a worktree
// whose folder is gone, or with the error of the failed start.
Result<Reply> terminal_open(Runtime& rt, const Params& params);

// `terminal_write` {worktree_id, term_id?, text | data}: types `text` (when it is a string) or the
// base64-decoded `data`. Answers {ok}; "missing text or data", io for bad base64, io "no terminal"
// or "terminal exited".
Result<Reply> terminal_write(Runtime& rt, const Params& params);

// `terminal_resize` {worktree_id, term_id?, cols?, rows?}: answers {ok}; the hub's refusals as for
// writing.
Result<Reply> terminal_resize(Runtime& rt, const Params& params);

// `terminal_close` {worktree_id, term_id?}: kills the terminal when there is one; always {ok}.
Result<Reply> terminal_close(Runtime& rt, const Params& params);

// `terminal_states` {worktree_id}: {terminals: [{busy, term_id}]} of the worktree's terminals whose
// process still runs.
Result<Reply> terminal_states(Runtime& rt, const Params& params);

// `agent_terminals` {agent_id}: `terminal_states` of the agent's worktree.
Result<Reply> agent_terminals(Runtime& rt, const Params& params);

// `agent_terminal_read` {agent_id, term_id?}: {busy, output} of the terminal of the agent's
// worktree, the output decoded as UTF-8 with replacement; io "no terminal" when there is none.
Result<Reply> agent_terminal_read(Runtime& rt, const Params& params);

// `agent_terminal_write` {agent_id, term_id?, text | data}: `terminal_write` on the agent's
// worktree; a `worktree_id` in the params is replaced by it.
Result<Reply> agent_terminal_write(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
