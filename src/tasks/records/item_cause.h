// The start cause of an agentflow run a client starts by hand for one task ("flow_run" with an
// "item"): a "task.picked" event made up on the spot, as if the user had just handed the task to
// the agentflow. The event is never published; it only travels inside the cause, so the run's
// entry nodes see the kind of event they would see from the bus.
//
// Takes the registry lock for the lookups only; the GitHub repository of the task's project is
// read after it is released. Safe from any thread.
#pragma once

#include "base/common/error.h"
#include "base/json/json.h"
#include "core/flows/flow_records.h"
#include "core/state/runtime_state.h"

namespace talvo::tasks {

// The item cause of `item` {event: "task.picked", task_id, worktree_id?, text?}. Refuses any other
// event ("Unknown task event: {}"), a missing task id, an unknown task or worktree, a worktree not
// bound to the task ("That worktree isn't on this task.") and one of another project than the
// task's ("That worktree belongs to another Project.").
Result<flow::StartCause> item_cause(state::RuntimeState& shared, const Json& item);

}  // namespace talvo::tasks
