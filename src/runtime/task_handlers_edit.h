// The requests that create a task and edit its title, brief and stage: thin arms over
// tasks/lifecycle/task_create.h, each passing the council-member guard itself first and answering with the
// task's view and the registry snapshot.
#pragma once

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `task_create` {project_id, source, title, brief | notes, title_locked}: {"task"}. With a list of
// projects ("project_ids" or "projects") it answers as `task_create_hub`.
Result<Reply> task_create(Runtime& rt, const Params& params);
// `task_update` {task_id, title, brief | notes, stage, from_agent}: {"task"}.
Result<Reply> task_update(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
