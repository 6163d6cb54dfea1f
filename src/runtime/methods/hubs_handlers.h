// The hub handler another family hands requests to: `task_create` with a list of projects answers
// as `task_create_hub`. The hub family's table and its other handlers are in hubs.cpp.
#pragma once

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `task_create_hub` {title, name, brief, goal, notes, title_locked, project_ids, projects,
// aliases}: {"task", "task_id", "worktree_id"} and the snapshot. Runs behind the council-member
// guard (its flag).
Result<Reply> task_create_hub(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
