// The task hub requests that make a hub, read one and mount or unmount repositories: thin arms
// over tasks/hubs/hub_create.h, tasks/hubs/hub_info.h, tasks/hubs/hub_mount.h and tasks/hubs/hub_unmount.h.
#pragma once

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `task_create_hub` {title, name, brief, goal, notes, title_locked, project_ids, projects,
// aliases}: {"task", "task_id", "worktree_id"} and the snapshot. Runs behind the council-member
// guard (its flag).
Result<Reply> task_create_hub(Runtime& rt, const Params& params);
// `task_hub_info` {task_id | agent_id | worktree_id}: {"task", "mounts", "plan_runs"}.
Result<Reply> task_hub_info(Runtime& rt, const Params& params);

// ---- mounts

// `task_mount` {project, branch, alias, task_id, worktree_id, agent_id | from_agent, title | name}:
// {"task", "task_id", "mount" (null when there is none), "upgraded"} and the snapshot. Runs behind
// the agentflow-node guard (its flag).
Result<Reply> task_mount(Runtime& rt, const Params& params);
// `task_unmount` {task_id, alias, force}: {"ok", "task"} and the snapshot. Runs behind the
// agentflow-node guard (its flag).
Result<Reply> task_unmount(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
