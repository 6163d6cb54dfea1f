// The requests on stored agentflow definitions: list, get, store (with the revision check),
// delete, enable or disable, and copy into a new global definition; and a run's record by id.
//
// Each takes the agentflow engine's lock for its store work (engine before registry before
// supervisor, never the other way), and every change that succeeds is announced with
// "flows.changed" once the engine's lock is released. A definition id from a request that cannot
// name a definition file is "No agentflow named {}." before the store is asked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "core/flows/flow_records.h"
#include "core/state/runtime_state.h"
#include "store/flows/flow_def.h"

namespace talvo::flow {

// The readable global definitions, sorted by id. From the published view: never waits for the
// engine lock.
std::vector<FlowDef> list_defs(state::RuntimeState& shared);
// The global definition, else the first task plan flow of that id. From the published view (a hook
// of a run start that holds the engine lock may read it): never waits for the engine lock.
Result<FlowDef> get_def(state::RuntimeState& shared, std::string_view id);
// Validates, normalises and stores the definition: rev 1 when nothing readable is stored in its
// place, else the stored rev + 1 when the definition carries the stored rev. The stored form.
Result<FlowDef> put_def(state::RuntimeState& shared, FlowDef def);
// Removes the definition (refused while a run of it is live) with its queued starts and held
// events, then stops and forgets the agents that were editing it.
Result<void> delete_def(state::RuntimeState& shared, std::string_view id);
// Sets "enabled", raising rev when it changes. The definition.
Result<FlowDef> set_enabled(state::RuntimeState& shared, std::string_view id, bool enabled);
// A disabled global copy at rev 1 without node targets, under `new_id` (default "<id>-template").
Result<FlowDef> promote_template(state::RuntimeState& shared, std::string_view id,
                                 std::optional<std::string> new_id, std::optional<std::string> name,
                                 std::optional<Workdir> workdir);
// The run's record, from the engine's published view: never waits for the engine lock. A run whose
// start is still making its place answers as running with "starting": true and nothing run yet.
Result<Json> run_state(state::RuntimeState& shared, std::string_view run_id);

}  // namespace talvo::flow
