// Making a task and editing it: create (or hand a multi-repository one to the hub family), update,
// promote a chat to a task, name its lead.
#include <utility>

#include "runtime/fission.h"
#include "runtime/methods/hubs_handlers.h"
#include "runtime/methods/tasks_handlers.h"
#include "runtime/runtime.h"
#include "tasks/lifecycle/task_create.h"
#include "tasks/lifecycle/task_lead.h"
#include "tasks/lifecycle/task_promote.h"

namespace talvo::runtime {
namespace {

// Creates, updates and promotes tasks and names a task's lead, each by handing the params to an
// operation in tasks/ and replying with its result and registry snapshot. Create, update and
// promote first run a fission guard and return its error before the operation is called; naming a
// lead calls no guard here. Create and update share `edited_reply`, whose body is the task alone,
// while the other two add "ok" in bodies of their own.
Result<Reply> edited_reply(Result<tasks::EditedTask> edited) {
  if (!edited) return fail(std::move(edited.error()));
  Json body{{"task", edited->task.to_json()}};
  return Reply(std::move(body), std::move(edited->snapshot), SnapshotKind::registry);
}

}  // namespace

Result<Reply> task_create(Runtime& rt, const Params& params) {
  if (auto guard = guard_council_member_fission(rt, "task_create", params); !guard) {
    return fail(std::move(guard.error()));
  }
  // The choice comes after the guard, so a hub creation has to pass it as well. The hub handler
  // builds the complete reply, which is why its result is returned untouched.
  if (tasks::creates_hub(params)) return task_create_hub(rt, params);
  return edited_reply(tasks::task_create(rt.shared(), params));
}

Result<Reply> task_update(Runtime& rt, const Params& params) {
  if (auto guard = guard_council_member_fission(rt, "task_update", params); !guard) {
    return fail(std::move(guard.error()));
  }
  return edited_reply(tasks::task_update(rt.shared(), params));
}

Result<Reply> task_promote(Runtime& rt, const Params& params) {
  // Promotion is held to the flow-node guard, not the council-member one used by create and
  // update, so the two must not be swapped when copying this pattern.
  if (auto guard = guard_flow_node_fission(rt, "task_promote", params); !guard) {
    return fail(std::move(guard.error()));
  }
  auto promoted = tasks::task_promote(rt.shared(), rt, params);
  if (!promoted) return fail(std::move(promoted.error()));
  Json body{{"ok", true},
            {"task", promoted->task.to_json()},
            {"worktree_id", promoted->worktree_id},
            {"agent_id", promoted->agent_id},
            {"path", promoted->path.string()}};
  return Reply(std::move(body), std::move(promoted->snapshot), SnapshotKind::registry);
}

Result<Reply> task_set_lead(Runtime& rt, const Params& params) {
  auto led = tasks::task_set_lead(rt.shared(), params);
  if (!led) return fail(std::move(led.error()));
  return Reply(Json{{"ok", true}, {"task", led->task.to_json()}}, std::move(led->snapshot),
               SnapshotKind::registry);
}

}  // namespace talvo::runtime
