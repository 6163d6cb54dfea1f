// A task's plan flow handed over by the agent that planned the task: saved with the task (as the
// next revision of what is stored there) and started, or, asked to revise, given to the task's
// running plan run.
//
// Takes the registry lock alone to find the task, then the engine lock (with the registry inside
// it only for the definition's checks); a revision releases the engine lock between choosing the
// run and revising it.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "base/common/error.h"
#include "base/json/json.h"
#include "core/state/runtime_state.h"
#include "store/flows/flow_def.h"

namespace talvo::flow {

// A start answers {"task_id", "flow_id", "rev", "run_id" (null when queued), "queued",
// "revised": false}; a revision answers as `revise_run`. `task_flag` names the task when the
// definition does not, and must agree with it when it does. `sent` as for `revise_run`.
Result<Json> task_plan(state::RuntimeState& shared, FlowDef def, bool revise,
                       const std::optional<std::string>& notify_agent,
                       const std::optional<std::string>& task_flag,
                       const std::optional<std::set<std::string>>& sent = std::nullopt);

}  // namespace talvo::flow
