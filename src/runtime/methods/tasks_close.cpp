// Closing a task or a worktree, and taking a closing back: done, cancel, complete, shelve, delete,
// reopen, restore from undo, close a worktree by hand, forget a lost one.
#include <utility>

#include "runtime/methods/tasks_handlers.h"
#include "runtime/runtime.h"
#include "tasks/lifecycle/task_close.h"
#include "tasks/lifecycle/task_delete.h"
#include "tasks/lifecycle/task_lead.h"
#include "tasks/lifecycle/task_log.h"
#include "tasks/lifecycle/task_reopen.h"
#include "tasks/lifecycle/undo_restore.h"
#include "tasks/worktrees/close_worktree.h"

namespace talvo::runtime {

// Turns each request that closes, removes or brings back a task or worktree into one call on the
// matching operation and wraps the outcome as a `Reply`. An operation's error is passed on before
// a body is built. On success the snapshot the operation returned is moved into the reply and
// tagged as a registry one, so no handler here takes a snapshot of its own. Cancel, complete and
// shelve share `closed_reply`, since their operations answer with the same type. No guard is
// called in these bodies: where the header names one, it hangs on the method's flag, so a new
// entry for such a method must keep that flag.
Result<Reply> close_worktree(Runtime& rt, const Params& params) {
  auto closed = tasks::close_worktree(rt.shared(), rt, params);
  if (!closed) return fail(std::move(closed.error()));
  Json body{{"removed", true}};
  // The key is sent only when true, so a reader must take its absence as "was not lost".
  if (closed->lost) body["lost"] = true;
  return Reply(std::move(body), std::move(closed->snapshot), SnapshotKind::registry);
}

Result<Reply> task_done(Runtime& rt, const Params& params) {
  auto done = tasks::task_done(rt.shared(), params);
  if (!done) return fail(std::move(done.error()));
  Json body{{"ok", true}, {"task", done->task.to_json()}};
  return Reply(std::move(body), std::move(done->snapshot), SnapshotKind::registry);
}

namespace {

// Takes the result by value so that its error or snapshot can be moved out. `with_removal` is true
// for cancel and complete and false for shelve, whose answer does not report a removed worktree.
Result<Reply> closed_reply(Result<tasks::CloseAnswer> closed, bool with_removal) {
  if (!closed) return fail(std::move(closed.error()));
  Json body{{"ok", true}, {"task", closed->task.to_json()}};
  if (with_removal) body["removed_worktree"] = closed->removed_worktree;
  // There are three outcomes: without a teardown the key is absent, a teardown with no undo record
  // gives null, and one with a record gives that record. Merging the first two would hide from the
  // caller that something was torn down and has no record to restore from.
  if (closed->torn_down) body["undo"] = closed->undo ? closed->undo->to_json() : Json(nullptr);
  return Reply(std::move(body), std::move(closed->snapshot), SnapshotKind::registry);
}

}  // namespace

Result<Reply> task_cancel(Runtime& rt, const Params& params) {
  return closed_reply(tasks::task_cancel(rt.shared(), rt, params), true);
}

Result<Reply> task_complete(Runtime& rt, const Params& params) {
  return closed_reply(tasks::task_complete(rt.shared(), rt, params), true);
}

// Only "removed_worktree" is held back here; "undo" still appears if the operation reports a
// teardown.
Result<Reply> task_shelve(Runtime& rt, const Params& params) {
  return closed_reply(tasks::task_shelve(rt.shared(), rt, params), false);
}

// The operation's success value is the snapshot itself, so the body has no task to show and the
// reply moves `*deleted` whole.
Result<Reply> task_delete(Runtime& rt, const Params& params) {
  auto deleted = tasks::task_delete(rt.shared(), rt, params);
  if (!deleted) return fail(std::move(deleted.error()));
  return Reply(Json{{"ok", true}}, std::move(*deleted), SnapshotKind::registry);
}

Result<Reply> task_reopen(Runtime& rt, const Params& params) {
  auto reopened = tasks::task_reopen(rt.shared(), rt, params);
  if (!reopened) return fail(std::move(reopened.error()));
  // "worktree_id" is sent even when there is none, as null, while "left_out" below is added only
  // when it has entries.
  Json body{{"ok", true},
            {"task", reopened->task.to_json()},
            {"worktree_id", reopened->worktree_id ? Json(*reopened->worktree_id) : Json(nullptr)}};
  if (!reopened->left_out.empty()) {
    Json left = Json::array();
    for (const auto& l : reopened->left_out) left.push_back({{"alias", l.alias}, {"reason", l.reason}});
    body["left_out"] = std::move(left);
  }
  return Reply(std::move(body), std::move(reopened->snapshot), SnapshotKind::registry);
}

Result<Reply> task_undo_archive(Runtime& rt, const Params& params) {
  auto restored = task_hub::undo_archive(rt.shared(), params);
  if (!restored) return fail(std::move(restored.error()));
  Json body{{"ok", true}, {"task", restored->task.to_json()}};
  return Reply(std::move(body), std::move(restored->snapshot), SnapshotKind::registry);
}

Result<Reply> remove_lost(Runtime& rt, const Params& params) {
  auto removed = tasks::remove_lost(rt.shared(), rt, params);
  if (!removed) return fail(std::move(removed.error()));
  return Reply(Json{{"ok", true}}, std::move(*removed), SnapshotKind::registry);
}

}  // namespace talvo::runtime
