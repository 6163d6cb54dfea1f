/*
 * Wraps the worktree and task log operations of the tasks layer as request handlers. Each one
 * passes an error on unchanged, and on success pairs a small JSON body with the registry snapshot
 * the operation returned.
 */
#include <utility>

#include "runtime/fission.h"
#include "runtime/runtime.h"
#include "runtime/task_handlers_log.h"
#include "tasks/close_worktree.h"
#include "tasks/task_log.h"

namespace talvo::runtime {

Result<Reply> close_worktree(Runtime& rt, const Params& params) {
  auto closed = tasks::close_worktree(rt.shared(), rt, params);
  if (!closed) return fail(std::move(closed.error()));
  Json body{{"removed", true}};
  // The key is added only when set, so an ordinary close answers just {"removed": true}.
  if (closed->lost) body["lost"] = true;
  return Reply(std::move(body), std::move(closed->snapshot), SnapshotKind::registry);
}

Result<Reply> task_log(Runtime& rt, const Params& params) {
  // Checked ahead of tasks::task_log, so a refused request ends with the guard's error and logs
  // nothing.
  if (auto guard = guard_council_member_fission(rt, "task_log", params); !guard) {
    return fail(std::move(guard.error()));
  }
  auto logged = tasks::task_log(rt.shared(), params);
  if (!logged) return fail(std::move(logged.error()));
  Json body{{"ok", true}, {"task", logged->task.to_json()}, {"update", logged->update.to_json()}};
  return Reply(std::move(body), std::move(logged->snapshot), SnapshotKind::registry);
}

Result<Reply> task_done(Runtime& rt, const Params& params) {
  auto done = tasks::task_done(rt.shared(), params);
  if (!done) return fail(std::move(done.error()));
  Json body{{"ok", true}, {"task", done->task.to_json()}};
  return Reply(std::move(body), std::move(done->snapshot), SnapshotKind::registry);
}

}  // namespace talvo::runtime
