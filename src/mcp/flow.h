// The `flow` tool: an agent's window on the event bus and the agentflow engine. It fetches one bus
// event or a filtered list, inspects a run and a node's full output, publishes an event or a node
// outcome, and reads, saves and controls agentflow definitions and runs. The check shapes the
// arguments into the request's params (the tool's "node" travels as "node_id"; the calling agent as
// "agent_id" on every action that publishes or changes something); the performer completes a few
// params from the environment and the runtime and renders the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "cli/call.h"
#include "cli/run.h"
#include "mcp/server.h"

namespace talvo::mcp {

// The tool's definition for `tools/list`.
Json flow_tool();

// The action and the request's params; `run` (VESK_RUN) fills the run of events, run and
// node_output when none is named, `agent` (VESK_AGENT_ID) is the calling agent. Both are trimmed
// here and count as absent when blank.
Check flow_call_with_env(Json arguments, const std::optional<std::string>& run,
                         const std::optional<std::string>& agent);

// The emit answer as compact JSON: {"deduped","event_id","key","ok"}.
std::string format_emit_mcp_result(const Json& answer);

// Performs a checked flow call with the given requests.
cli::Out mcp_flow(const cli::Call& call, std::string_view action, Json params);

}  // namespace talvo::mcp
