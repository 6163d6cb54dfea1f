/*
 * Turns a cancel, complete or shelve request into a change of the task and the events that tell of
 * it. With keep_worktree, a cancel or complete goes through close_in_place, which edits the task
 * in one lock hold; otherwise tear_down hands the sandbox to the teardown and builds the
 * announcement from its result. Events go out after the change has succeeded, "registry.changed"
 * before the task's own, and a failure is returned with nothing announced here. finish_cut_close
 * takes the tear_down path from a stored record and gives the announcement back instead of running
 * it.
 */
#include "tasks/lifecycle/task_close.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/text.h"
#include "tasks/records/ops.h"
#include "tasks/records/task_hub.h"
#include "tasks/records/tasks.h"
#include "tasks/worktrees/teardown.h"
#include "wire/snapshot.h"

namespace talvo::tasks {
namespace task_close_impl {

// The id is trimmed once here, so lookups, event keys and messages all use the same form.
Result<std::string> task_id_of(const params::Params& params) {
  auto id = params.text("task_id");
  if (!id) return fail(std::move(id.error()));
  return std::string(text::trim(*id));
}

// The keep_worktree path: the task is marked closed where it is, its sandbox untouched; a task
// with nothing on disk is archived at once.
struct KeptClose {
  CloseAnswer answer;
  registry::TaskRec::Closed closed;
  // Copied out under the lock, because the cancel event is built after the lock is gone.
  std::optional<std::string> project_id;
  // Set for a cancel only; a complete leaves it false.
  bool reason_changed = false;
};

Result<KeptClose> close_in_place(state::RuntimeState& shared, std::string_view task_id, registry::Stage stage,
                                 std::string_view actor, const std::optional<std::string>& reason) {
  KeptClose out;
  {
    auto reg = shared.registry.lock();
    // Opened before the first edit, so that a refused save can take back all that follows.
    registry::Change change(*reg);
    const std::uint64_t now = registry::now_ms();
    const bool has_worktree = reg->task_has_worktree(task_id);
    auto found = reg->task_mut(task_id);
    if (!found) return fail(std::move(found.error()));
    registry::TaskRec& task = **found;
    out.closed = task.mark_closed(stage, now);
    // An archive time already there is kept, so closing an archived task again does not move it.
    if (!has_worktree && !task.archived_ts) task.archived_ts = now;
    if (stage == registry::Stage::canceled) {
      // Runs after mark_closed because it needs to know whether this call made the close and uses
      // the same `now`.
      out.reason_changed = apply_cancel_reason(task, out.closed.newly, now, actor, reason);
    }
    // A refused save takes the close back: `task` is not to be used then.
    if (auto saved = task_hub::commit_with_brief(change, *reg, shared.paths.registry(), task_id); !saved)
      return fail(std::move(saved.error()));
    // View and snapshot are built after the save and in the same lock hold, so both show the state
    // that was saved.
    out.answer.task = registry::build_task_view(*reg, task);
    out.answer.snapshot = registry::snapshot_bare(*reg);
    out.project_id = task.project_id;
  }
  emit_registry(shared);
  return out;
}

// Moves the view, snapshot and undo record out of `result`; whatever else is needed from it must
// be read before this call.
CloseAnswer torn_down(TeardownResult result) {
  CloseAnswer out;
  out.task = std::move(result.task_view);
  out.snapshot = std::move(result.snapshot);
  out.removed_worktree = result.removed_worktree;
  out.torn_down = true;
  out.undo = std::move(result.undo);
  return out;
}

void emit_done(state::RuntimeState& shared, std::string_view task_id,
               const registry::TaskRec::Closed& closed) {
  // A repeated close made nothing new and sends no second "task.done"; the key of the first is
  // built from the task id and its close time.
  if (!closed.newly) return;
  emit_task(shared, "task.done", task_id, done_key(task_id, closed.at), {{"by", "user"}});
}

// What a cancel, a complete or a shelve announces once its teardown is done: "registry.changed" and
// its task event. `before` is the stage the task had (a shelve's "task.updated" names it).
std::function<void()> announcement(state::RuntimeState& shared, std::string task_id,
                                   const TeardownIntent& intent, const TeardownResult& result,
                                   registry::Stage before) {
  // Holds copies of all but `shared`, since finish_cut_close's caller runs it after the result and
  // the intent's source are gone; `shared` must outlive it.
  return [&shared, task_id = std::move(task_id), intent, closed_now = result.closed_now,
          closed_ts = result.closed_ts, project_id = result.project_id,
          reason_changed = result.reason_changed, after = result.task_view.stage, before] {
    emit_registry(shared);
    switch (intent.kind) {
      case TeardownIntent::Kind::cancel:
        emit_canceled(shared, closed_now, closed_ts, task_id, intent.by, project_id, intent.reason,
                      reason_changed);
        return;
      case TeardownIntent::Kind::complete: emit_done(shared, task_id, {closed_now, closed_ts}); return;
      case TeardownIntent::Kind::shelve:
        // A shelve tells only of a move to another open stage: in_progress to on_hold sends
        // prev_stage "in_progress", on_hold to on_hold sends nothing. The closed stages are ruled
        // out because the lock is free between tear_down's check and the teardown, so the task may
        // have been closed meanwhile.
        if (after != registry::Stage::done && after != registry::Stage::canceled && after != before) {
          emit_task(shared, "task.updated", task_id, std::nullopt,
                    {{"changes", Json::array({"stage"})}, {"prev_stage", std::string(before.name())}});
        }
        return;
    }
  };
}

// A teardown's answer, and what it announces.
struct TornDown {
  CloseAnswer answer;
  std::function<void()> announce;
};

// The teardown of a cancel, a complete or a shelve; `cut`, when given, is the record of the same
// request a stop cut short, which this one finishes.
Result<TornDown> tear_down(state::RuntimeState& shared, Host& host, std::string_view task_id,
                           const TeardownIntent& intent, bool force, const Serving* cut) {
  // Given the task's stage for a shelve only, the one kind whose announcement reads it.
  registry::Stage before;
  if (intent.kind == TeardownIntent::Kind::shelve) {
    // This hold ends with the block, so the teardown starts without the registry lock.
    auto reg = shared.registry.lock();
    auto task = reg->task(task_id);
    if (!task) return fail(std::move(task.error()));
    if ((*task)->closed())
      return fail(error::Error::msg("This task is closed. Archive it to free the workspace."));
    before = (*task)->stage;
  }
  // With `cut`, the teardown works from the record alone; `task_id` and `intent` then still shape
  // the announcement, so they must come from that same record.
  auto result = cut ? finish_cut_teardown(shared, host, *cut)
                    : teardown_task_sandbox(shared, host, task_id, intent, force);
  if (!result) return fail(std::move(result.error()));
  TornDown out;
  // Must come before the next line, which moves the task view out of `*result`; the announcement
  // reads the stage from that view.
  out.announce = announcement(shared, std::string(task_id), intent, *result, before);
  out.answer = torn_down(std::move(*result));
  // Overrides the true set by torn_down(): a shelve answers false, as its task stays open.
  out.answer.torn_down = intent.kind != TeardownIntent::Kind::shelve;
  return out;
}

// A request's teardown, announced at once.
Result<CloseAnswer> answered(Result<TornDown> done) {
  if (!done) return fail(std::move(done.error()));
  done->announce();
  return std::move(done->answer);
}

}  // namespace task_close_impl

void emit_canceled(state::RuntimeState& shared, bool canceled_now, std::uint64_t closed_ts,
                   std::string_view task_id, std::string_view actor,
                   const std::optional<std::string>& project_id, const std::optional<std::string>& reason,
                   bool reason_changed) {
  // A new cancel carries its reason inside "task.canceled", so the return keeps the same reason
  // from being logged a second time.
  if (canceled_now) {
    std::vector<std::pair<std::string, Json>> extra{{"by", std::string(actor)}};
    if (reason) extra.emplace_back("reason", *reason);
    emit_task_from(shared, actor, "task.canceled", task_id, canceled_key(task_id, closed_ts),
                   std::move(extra));
    return;
  }
  // For a task canceled earlier, a changed reason "duplicate" gives the log text "Canceled:
  // duplicate"; no reason, or an unchanged one, gives no event.
  if (!reason || !reason_changed) return;
  Json data{{"task_id", std::string(task_id)},
            {"project_id", project_id ? Json(*project_id) : Json(nullptr)},
            {"kind", "decision"},
            {"text", fmt::format("Canceled: {}", *reason)},
            {"by", std::string(actor)}};
  publish(shared, draft(actor, "task.log", task_id, std::nullopt, std::move(data)));
}

Result<CloseAnswer> task_cancel(state::RuntimeState& shared, Host& host, const params::Params& params) {
  using namespace task_close_impl;
  auto task_id = task_id_of(params);
  if (!task_id) return fail(std::move(task_id.error()));
  const bool keep = params.flag("keep_worktree");
  const bool force = params.flag("force");
  const std::optional<std::string> reason = params.trimmed("reason");
  const std::optional<std::string> from_agent = params.trimmed("from_agent");
  // Names who canceled in the events: the agent's id, or "user" when from_agent is absent.
  const std::string actor = from_agent.value_or("user");

  if (keep) {
    // Returns before the agent check below: the sandbox stays, so an agent may cancel the task it
    // is working in this way.
    auto kept = close_in_place(shared, *task_id, registry::Stage::canceled, actor, reason);
    if (!kept) return fail(std::move(kept.error()));
    emit_canceled(shared, kept->closed.newly, kept->closed.at, *task_id, actor, kept->project_id, reason,
                  kept->reason_changed);
    return std::move(kept->answer);
  }
  // An agent must not have its own worktree removed under it. The check compares the agent's
  // worktree with those the task owns, and `force` does not lift it.
  if (from_agent) {
    auto reg = shared.registry.lock();
    auto task = reg->task(*task_id);
    if (!task) return fail(std::move(task.error()));
    const auto owned = (*task)->owned_worktree_ids();
    auto agent = reg->agent(*from_agent);
    if (agent && std::ranges::find(owned, (*agent)->worktree_id) != owned.end()) {
      return fail(error::Error::msg(
          "Can't remove the worktree of the task you are running in. Re-run with keep_worktree: true (or "
          "--keep-worktree)."));
    }
  }
  return answered(tear_down(shared, host, *task_id, TeardownIntent::cancel(actor, reason), force, nullptr));
}

Result<CloseAnswer> task_complete(state::RuntimeState& shared, Host& host, const params::Params& params) {
  using namespace task_close_impl;
  auto task_id = task_id_of(params);
  if (!task_id) return fail(std::move(task_id.error()));
  if (params.flag("keep_worktree")) {
    // A complete reads no from_agent: its actor is fixed to "user", as is the "by" that emit_done
    // sends.
    auto kept = close_in_place(shared, *task_id, registry::Stage::done, "user", std::nullopt);
    if (!kept) return fail(std::move(kept.error()));
    emit_done(shared, *task_id, kept->closed);
    return std::move(kept->answer);
  }
  return answered(
      tear_down(shared, host, *task_id, TeardownIntent::complete(), params.flag("force"), nullptr));
}

Result<CloseAnswer> task_shelve(state::RuntimeState& shared, Host& host, const params::Params& params) {
  using namespace task_close_impl;
  auto task_id = task_id_of(params);
  if (!task_id) return fail(std::move(task_id.error()));
  return answered(tear_down(shared, host, *task_id, TeardownIntent::shelve(), params.flag("force"), nullptr));
}

Result<std::function<void()>> finish_cut_close(state::RuntimeState& shared, Host& host, const Serving& cut) {
  // Intent and force are taken from the record, so the request is done again as it was first
  // asked, including the shelve's refusal of a closed task.
  auto done = task_close_impl::tear_down(shared, host, cut.task_id, intent_of(cut), cut.force, &cut);
  if (!done) return fail(std::move(done.error()));
  // The answer is dropped, as no request is waiting for it; the announcement is handed over
  // without being run.
  return std::move(done->announce);
}

}  // namespace talvo::tasks
