// Moving a node execution on when its agent's turn ends: waiting on the agent's background work,
// reminding it (at most twice) to finish or report its outcome, waking it once that work is over,
// or closing the execution. Beside it, the event reactor's agentflow step (turn ends, failures, an
// agent stuck on the user and freed again) and the pass that settles what events missed.
//
// `settle` runs with the engine lock held by its caller; `ingest`, `resync` and `flow_tag_of` take
// the locks they need themselves and are never called with the engine lock held. An execution whose
// start or checkpoint commit runs on a step (flow/steps.h) is left to that step.
#pragma once

#include <string>

#include <optional>
#include <string_view>

#include "core/flows/flow_engine.h"
#include "core/state/runtime_state.h"
#include "store/flows/flow_def.h"
#include "store/registry/status.h"
#include "wire/protocol.h"

namespace talvo::flow {

// Whether the node must report an outcome before it may end: no "completed" edge leaves it and a
// forward "outcome:" edge does.
bool must_report(const FlowDef& def, std::string_view node);

// One turn end (or, with `finished`, the end of the agent's background work or a resync) of the
// execution's agent: closes it, marks it waiting, reminds or wakes the agent, or gives up.
// Nothing while the agent is busy outside a turn, or when run, node or execution are missing.
void settle(state::RuntimeState& shared, Engine& engine, std::string_view run_id, std::string_view scope,
            std::string_view node, std::string_view agent_id, bool finished);

// The agentflow tag of the agent's record; none for an unknown agent or one without.
std::optional<protocol::FlowTag> flow_tag_of(state::RuntimeState& shared, std::string_view agent_id);

// The event reactor's agentflow step for one frame: a node agent waiting for the user makes its
// execution stuck ("node.stuck", the notify agent told) and its next prompt frees it; its turn end
// settles it (a cancelled turn closes it); a failed turn or boot closes it as failed.
void ingest(state::RuntimeState& shared, const protocol::Frame& frame);

// Settles every running execution whose agent is attached, idle and has nothing queued, as if its
// background work had just finished; a running execution whose close is recorded
// (`Execution::checkpointing`) and that no step takes now goes on closing as recorded.
void resync(state::RuntimeState& shared);
// A council node's council run ended: its execution closes with the council's result as its
// reply, failed ("No council member replied." without a reason) when the council run failed.
// Nothing while the council run runs or when no running execution waits on it. Takes the council
// engine's lock, then the agentflow engine's; the caller holds neither.
void on_council_done(state::RuntimeState& shared, const std::string& council_run_id);

}  // namespace talvo::flow
