// A node agent: the backend a new one runs and the session options it starts with, and the two
// ways a round reaches it (a new agent with its contract prompt, the existing one woken and given
// the follow-up prompt).
//
// `pick_backend` takes the settings and probe-cache locks briefly and may run the default backend's
// check (a child) with neither held: it is called with no engine lock held when it may. The starts take the
// registry and supervisor locks inside the engine lock their caller holds, and run no child.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/backends/backend.h"
#include "base/common/error.h"
#include "base/json/json.h"
#include "core/config/config_cache.h"
#include "core/flows/flow_engine.h"
#include "core/flows/flow_targets.h"
#include "core/state/runtime_state.h"
#include "flow/nodes/prompts.h"

namespace talvo::flow {

// The node's own backend when it names one (no fallback), else the workbench default when it can
// run, else the first backend whose last probe was ok; "This node has no backend and the workbench
// has no default. Set one on the node." (backend_missing) otherwise.
Result<backend::SpecRef> pick_backend(state::RuntimeState& shared, const std::optional<std::string>& name);

// The node's model, effort, mode and fast settings as session option assignments, placed on the
// backend's cached option state (none: the plain option ids "model", "mode", "fast"). Options or
// choices nothing can take are left out.
config::Assignments node_config_sets(const std::optional<Json>& cached, const NodeDef& node);

// What one round of an agent node starts from.
struct NodeRound {
  const Run& run;
  std::string_view scope;
  const NodeDef& node;
  const bus::BusEvent& trigger;
  const ExecTarget& target;
  const std::optional<TaskContext>& task;
  std::uint32_t round = 0;
};

// Registers, boots (on a thread of its own) and prompts a new agent of the backend for the node;
// the execution's agent id is set once the agent is registered and set up. A failure in between
// unregisters the agent again.
Result<void> spawn_node_agent(state::RuntimeState& shared, Engine& engine, const NodeRound& r,
                              const backend::BackendSpec& spec);
// Sends the node's existing agent the follow-up prompt; one that slept was woken before, with no
// engine lock held (`agent::mark_waking`, `agent::resume_started_seq`).
Result<void> followup_node_agent(state::RuntimeState& shared, const NodeRound& r, std::string_view agent_id);

}  // namespace talvo::flow
