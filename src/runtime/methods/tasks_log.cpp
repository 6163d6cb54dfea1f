// A task's log: writing an entry on it, and reading its activity feed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "runtime/fission.h"
#include "runtime/methods/tasks_handlers.h"
#include "runtime/runtime.h"
#include "tasks/lifecycle/task_log.h"
#include "tasks/worktrees/activity.h"

namespace talvo::runtime {

// Writes an entry to a task's log and reads a task's activity feed. The write passes the
// council-member guard before its operation runs and answers with the task, the entry and the
// registry snapshot, while the read calls no guard and answers with rows alone.
Result<Reply> task_log(Runtime& rt, const Params& params) {
  if (auto guard = guard_council_member_fission(rt, "task_log", params); !guard) {
    return fail(std::move(guard.error()));
  }
  auto logged = tasks::task_log(rt.shared(), params);
  if (!logged) return fail(std::move(logged.error()));
  Json body{{"ok", true}, {"task", logged->task.to_json()}, {"update", logged->update.to_json()}};
  return Reply(std::move(body), std::move(logged->snapshot), SnapshotKind::registry);
}

Result<Reply> task_activity(Runtime& rt, const Params& params) {
  auto task_id = params.text("task_id");
  if (!task_id) return fail(std::move(task_id.error()));
  constexpr std::uint64_t kDefaultLimit = 100;
  // An unusable or missing limit becomes 100 and 0 is raised to 1, while 250 passes unchanged
  // because no upper bound is set here.
  const std::uint64_t limit = std::max<std::uint64_t>(params.opt_u64("limit").value_or(kDefaultLimit), 1);
  auto rows = tasks::task_activity(rt.shared(), *task_id, static_cast<std::size_t>(limit));
  if (!rows) return fail(std::move(rows.error()));
  Json items = Json::array();
  // The rows keep the order in which the operation returned them.
  for (const auto& row : *rows) items.push_back(row.to_json());
  return Reply(Json{{"items", std::move(items)}});
}

}  // namespace talvo::runtime
