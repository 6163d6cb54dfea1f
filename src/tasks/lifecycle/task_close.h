// Closing or parking a task: "task_cancel" and "task_complete" mark the task canceled or done and,
// unless "keep_worktree" is set, free its sandbox through the teardown (teardown.h), which keeps an
// undo record; "task_shelve" frees the sandbox of an open task and puts it on hold. Each announces
// "registry.changed" and its task events ("task.canceled", "task.done", "task.updated", or a
// "task.log" decision when only the cancel reason changed) after the locks are released.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/common/error.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "core/undo/undo.h"
#include "tasks/records/host.h"
#include "tasks/records/serving.h"
#include "wire/views.h"

namespace talvo::tasks {

// What the three requests answer.
struct CloseAnswer {
  protocol::TaskView task;
  protocol::Snapshot snapshot;
  bool removed_worktree = false;
  bool torn_down = false;  // the sandbox went through the teardown: the answer carries "undo"
  std::optional<task_hub::UndoTaskArchive> undo;
};

// "task_cancel" {task_id, keep_worktree, force, reason, from_agent} (texts trimmed, blank as
// absent; flags only as JSON true). Refusals before anything changed: "missing task_id";
// unknown_task; an agent canceling the task it works in without keep_worktree ("Can't remove the
// worktree of the task you are running in. Re-run with keep_worktree: true (or
// --keep-worktree)."); the teardown's own.
Result<CloseAnswer> task_cancel(state::RuntimeState& shared, Host& host, const params::Params& params);
// "task_complete" {task_id, keep_worktree, force}.
Result<CloseAnswer> task_complete(state::RuntimeState& shared, Host& host, const params::Params& params);
// "task_shelve" {task_id, force}: refused for a closed task ("This task is closed. Archive it to
// free the workspace.").
Result<CloseAnswer> task_shelve(state::RuntimeState& shared, Host& host, const params::Params& params);

// At start: the cancel, complete or shelve `cut` recorded (`Serving`), which a stop cut short after
// it hid some of the task's worktrees and before its save, done again as it was asked
// (`finish_cut_teardown`). Gives what the request announces, for the caller to run once the events
// stored before the stop are routed. Refusals as the request's.
Result<std::function<void()>> finish_cut_close(state::RuntimeState& shared, Host& host, const Serving& cut);

// What a cancel announces: "task.canceled" (with "by" and any "reason") when this call canceled
// the task; else, when a reason changed the task's latest update, a "task.log" decision "Canceled:
// <reason>"; else nothing. Call with no lock held.
void emit_canceled(state::RuntimeState& shared, bool canceled_now, std::uint64_t closed_ts,
                   std::string_view task_id, std::string_view actor,
                   const std::optional<std::string>& project_id, const std::optional<std::string>& reason,
                   bool reason_changed);

}  // namespace talvo::tasks
