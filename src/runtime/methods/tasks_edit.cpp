#include <utility>

#include "runtime/fission.h"
#include "runtime/runtime.h"
#include "runtime/task_handlers_edit.h"
#include "runtime/methods/hubs_handlers.h"
#include "tasks/lifecycle/task_create.h"

namespace talvo::runtime {
namespace {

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
  if (tasks::creates_hub(params)) return task_create_hub(rt, params);
  return edited_reply(tasks::task_create(rt.shared(), params));
}

Result<Reply> task_update(Runtime& rt, const Params& params) {
  if (auto guard = guard_council_member_fission(rt, "task_update", params); !guard) {
    return fail(std::move(guard.error()));
  }
  return edited_reply(tasks::task_update(rt.shared(), params));
}

}  // namespace talvo::runtime
