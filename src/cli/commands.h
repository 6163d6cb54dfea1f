// The commands the dispatcher calls, each with the open connection and the words after its
// command (or subcommand) word; each gives its output text or its error text.
#pragma once

#include "cli/run.h"

namespace talvo::cli {

// Listing and worktree commands.
Out ls(Conn& conn, const Args& words);
Out projects(Conn& conn, const Args& words);
Out backends(Conn& conn, const Args& words);
Out worktree_new(Conn& conn, const Args& words);

// Another agent's conversation, sending, waiting and spawning (converse.cpp).
Out read(Conn& conn, const Args& words);
Out send(Conn& conn, const Args& words);
Out wait(Conn& conn, const Args& words);
Out spawn(Conn& conn, const Args& words);

// Events on the bus (events.cpp).
Out emit(Conn& conn, const Args& words);
Out event_show(Conn& conn, const Args& words);
Out event_list(Conn& conn, const Args& words);

// Tasks (task_cmds.cpp).
Out task_list(Conn& conn, const Args& words);
Out task_show(Conn& conn, const Args& words);
Out task_new(Conn& conn, const Args& words);
Out task_edit(Conn& conn, const Args& words);
Out task_log(Conn& conn, const Args& words);
Out task_done(Conn& conn, const Args& words);
Out task_cancel(Conn& conn, const Args& words);
Out task_delete(Conn& conn, const Args& words);
Out task_promote(Conn& conn, const Args& words);
Out task_start(Conn& conn, const Args& words);
Out task_mount(Conn& conn, const Args& words);
Out task_unmount(Conn& conn, const Args& words);
Out task_plan(Conn& conn, const Args& words);

// Agentflow runs and definitions (flow_ops.cpp): the ledger of `run`, `run output`, `flow ...`.
Out run_ledger(Conn& conn, const Args& words);
Out run_output(Conn& conn, const Args& words);
Out flow_list(Conn& conn, const Args& words);
Out flow_get(Conn& conn, const Args& words);
Out flow_put(Conn& conn, const Args& words);
Out flow_revise(Conn& conn, const Args& words);
Out flow_state(Conn& conn, const Args& words);
Out flow_pause(Conn& conn, const Args& words);
Out flow_resume(Conn& conn, const Args& words);
Out flow_approve(Conn& conn, const Args& words);
Out flow_rerun(Conn& conn, const Args& words);
Out flow_cancel(Conn& conn, const Args& words);

// Councils (council_ops.cpp).
Out council(Conn& conn, const Args& words);

// Terminal tabs, setup and the browser (term.cpp, browser.cpp).
Out term_ls(Conn& conn, const Args& words);
Out term_send(Conn& conn, const Args& words);
Out term_wait(Conn& conn, const Args& words);
Out term_read(Conn& conn, const Args& words);
Out setup_wait(Conn& conn, const Args& words);
Out browser(Conn& conn, const Args& words);
// The hidden older words for tasks and hubs (space.cpp).
Out space(Conn& conn, const Args& words);

}  // namespace talvo::cli
