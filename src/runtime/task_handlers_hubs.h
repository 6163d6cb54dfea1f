// The task hub requests that make a hub and read one: thin arms over tasks/hub_create.h and
// tasks/hub_info.h.
#pragma once

#include "base/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `task_create_hub` {title, name, brief, goal, notes, title_locked, project_ids, projects,
// aliases}: {"task", "task_id", "worktree_id"} and the snapshot. Runs behind the council-member
// guard (its flag).
Result<Reply> task_create_hub(Runtime& rt, const Params& params);
// `task_hub_info` {task_id | agent_id | worktree_id}: {"task", "mounts", "plan_runs"}.
Result<Reply> task_hub_info(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
