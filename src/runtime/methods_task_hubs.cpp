/*
 * Turns the hub operations of task_hub into replies: an error is passed on as it is, a creation
 * carries a registry snapshot beside its body, and a lookup answers with its info alone.
 */
#include <utility>

#include "runtime/runtime.h"
#include "runtime/task_handlers_hubs.h"
#include "tasks/hub_create.h"
#include "tasks/hub_info.h"

namespace talvo::runtime {

Result<Reply> task_create_hub(Runtime& rt, const Params& params) {
  auto made = task_hub::create_hub(rt.shared(), params);
  if (!made) return fail(std::move(made.error()));
  // The moves empty only the two id fields; the snapshot is still whole for the Reply below.
  Json body{{"task", made->task.to_json()},
            {"task_id", std::move(made->task_id)},
            {"worktree_id", std::move(made->worktree_id)}};
  return Reply(std::move(body), std::move(made->snapshot), SnapshotKind::registry);
}

Result<Reply> task_hub_info(Runtime& rt, const Params& params) {
  auto info = task_hub::hub_info(rt.shared(), params);
  if (!info) return fail(std::move(info.error()));
  return Reply(std::move(*info));
}

}  // namespace talvo::runtime
