// Naming a task's lead agent, and forgetting a worktree record whose folder went away.
#pragma once

#include <string_view>

#include "base/common/error.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "tasks/records/host.h"
#include "wire/views.h"

namespace talvo::tasks {

struct LeadSet {
  protocol::TaskView task;
  protocol::Snapshot snapshot;
};

// "task_set_lead" {task_id, agent_id}: only an agent on one of the task's worktrees (owned by it
// or linked to it) may lead it ("That agent does not belong to this task."). Saves and announces
// "registry.changed"; publishes no task event.
Result<LeadSet> task_set_lead(state::RuntimeState& shared, const params::Params& params);

// "remove_lost" {worktree_id}: stops the worktree's agents and drops its record with the hub mounts
// that named it, touching neither the disk nor git; a hub's own folder is refused ("Archive a
// multi-repo task with task_complete."). The snapshot after the change.
Result<protocol::Snapshot> remove_lost(state::RuntimeState& shared, Host& host, const params::Params& params);

}  // namespace talvo::tasks
