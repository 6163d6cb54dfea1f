// What the supervisor's tables keep of an agent when its holder is put to sleep, when the agent is
// killed and when it is dropped from the registry: the per-agent slots under the supervisor lock
// and the tables with locks of their own beside it (catalog stamps, config states, live
// transcripts). Each function takes the locks it names; none waits on a child or another thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/agents/supervisor.h"
#include "core/state/runtime_state.h"
#include "store/registry/registry.h"

namespace talvo::agent {

// Stops the agent's holder and forgets what only makes sense while one runs (its starting mark,
// queue, message channel, holder handle, catalog stamp, promote-restart mark); keeps its live
// transcript, options, commands and parked choices for a later resume. The caller holds the
// supervisor lock (`sup`).
void sleep_agent(state::RuntimeState& shared, Supervisor& sup, std::string_view agent_id);
// `sleep_agent`, then forgets the agent's commands, config state, parked choices, hub-note mark and
// live transcript (taking the config-state and live-transcript locks one after the other).
void kill_agent(state::RuntimeState& shared, Supervisor& sup, std::string_view agent_id);

// An agent taken out of the tables under the registry and supervisor locks: its live transcript as
// it stood then (none without one) and whether it had a record, so that what is written or removed
// for it happens after the locks are let go.
struct Dropped {
  std::string agent_id;
  std::shared_ptr<const Blocks> blocks;
  bool recorded = false;
};

// Under the caller's registry and supervisor locks, with no file I/O: takes the agent's live
// transcript, kills the agent when it has a record and drops its record.
Dropped drop_agent(state::RuntimeState& shared, registry::Registry& reg, Supervisor& sup,
                   std::string_view agent_id);

// After the locks: removes a recorded agent's handle and transcript files.
void remove_files(const state::RuntimeState& shared, const Dropped& dropped);

}  // namespace talvo::agent
