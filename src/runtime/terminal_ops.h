// The requests that drive the user terminals of worktrees, and the three that let an agent reach
// the terminals of its own worktree by naming itself.
//
// The terminals live in the runtime's hub (workspace/term.h); these handlers keep no state. Only
// `terminal_open` consults the registry (briefly, released before the hub is called): the others
// act on whatever sessions the hub holds, so an unknown worktree simply has no terminals. The
// agent requests resolve the agent's worktree first and act on it alone, whatever worktree the
// agent names.
//
// Safe from any thread.
#pragma once

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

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
