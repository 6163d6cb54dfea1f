// Guards that keep the agents of agentflow nodes and council members inside the plan the runtime
// runs for them: a request that names such an agent (as its caller or in another agent-id param)
// is refused with a text telling the agent what to do instead. Neither guard changes any state.
//
// Both take the registry lock for their lookups only; call them without holding it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/params.h"

namespace talvo::runtime {

class Runtime;

// The agent ids a request names, in the order of the keys caller_agent_id, spawned_by,
// from_agent, agent_id, notify_agent: each string value that is not blank, trimmed. The same id
// may appear twice.
std::vector<std::string> fission_callers(const params::Params& params);

// Refuses when a caller id belongs to a council member (the first such id decides).
Result<void> guard_council_member_fission(Runtime& rt, std::string_view operation,
                                          const params::Params& params);
// The council-member guard, then refuses when a caller id belongs to an agentflow node's agent.
Result<void> guard_flow_node_fission(Runtime& rt, std::string_view operation, const params::Params& params);

}  // namespace talvo::runtime
