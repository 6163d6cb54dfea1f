// The send request: a prompt from the user, another agent or a named outside sender, handed to an
// agent with its sender prefix and workbench notes, its attachments stored and resolved, and
// entered into the agent's prompt queue. The request does not wait for the turn.
#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"
#include "core/shared.h"
#include "runtime/methods.h"
#include "store/registry.h"

namespace talvo::runtime {

class Runtime;

// Replies {status, queued, queue_len} with a complete snapshot.
Result<Reply> send_agent(Runtime& rt, const Params& params);

// The agent's record and its worktree's, copied under the registry lock: unknown_agent; lost for
// a lost agent; the worktree lookup's error; lost for a worktree marked lost or whose folder is
// gone (which marks the worktree and its agents lost, in memory only).
Result<std::pair<registry::AgentRec, registry::WorktreeRec>> checked_agent(agent::Shared& shared,
                                                                           std::string_view agent_id);

}  // namespace talvo::runtime
