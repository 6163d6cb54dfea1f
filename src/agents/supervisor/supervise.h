// Supervisor operations that need what only the agents layer knows: the agent's off-turn work
// and its agent-created terminals.
#pragma once

#include <string_view>

#include "core/agents/supervisor.h"
#include "store/registry/registry_records.h"

namespace talvo::agent {

// Whether the send request must restart the agent in its new folder before entering its prompt,
// after its chat was promoted into a task worktree. The mark stays while the agent is starting or
// busy (running, needing the user, a busy or waiting queue, off-turn work, a live terminal), so a
// later prompt tries again; it goes, answering false, when the agent has no open holder channel,
// its session cannot be reloaded or it has no session id; otherwise it goes and the answer is true.
bool take_promote_restart(Supervisor& sup, std::string_view agent_id, const registry::AgentRec& rec);

}  // namespace talvo::agent
