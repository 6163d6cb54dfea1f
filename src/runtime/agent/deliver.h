// Putting a prompt in front of an agent on behalf of the runtime itself (turn reports to waiting
// agents, agentflow and council notices): the agent is checked, woken when it sleeps, and the text
// entered unchanged into its queue. No prefix, notes or attachments, nothing on the bus, no guard.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "core/state/runtime_state.h"

namespace talvo::runtime {

// Blocks the caller while a sleeping agent is resumed (up to its readiness time-out).
Result<void> deliver(state::RuntimeState& shared, std::string_view agent_id, std::string_view text);

// Tells every waiter how the agent's turn ended ("done", "error" or "needs") on a thread of its
// own and returns at once; an empty list does nothing.
void notify_waiters(std::shared_ptr<state::RuntimeState> shared, std::string agent_id, std::string outcome,
                    std::vector<std::string> waiters);

}  // namespace talvo::runtime
