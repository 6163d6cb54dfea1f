// The two agent requests answered in full beside the agent table (agents.cpp): cancelling one item
// of an agent's running turn, and reading the setup-script state of the agent's worktree.
//
// Safe from any thread; neither waits for the holder or holds a lock across a wait.
#pragma once

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `cancel_item` {agent_id, session_id?, terminal_id?, tool_call_id?}: queues a "cancel_item"
// line for the agent's holder (each id only when it is a non-empty text) and answers {}. Fails
// with holder "disconnected" when the agent has no open holder channel (asleep included).
Result<Reply> cancel_item(Runtime& rt, const Params& params);

// `agent_setup` {agent_id}: {"setup": the agent's worktree's setup state, or null}.
Result<Reply> agent_setup(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
