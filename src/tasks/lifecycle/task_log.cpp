/*
 * Records a log entry on a task, or marks a task done. Both make one registry change, build their
 * answer from the saved records under the same lock, and publish after letting it go. The log path
 * settles text, kind and author before locking, then finds its task through a chain of fallbacks;
 * the done path publishes its task event only for a close that is new.
 */
#include "tasks/lifecycle/task_log.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/common/text.h"
#include "store/registry/registry.h"
#include "tasks/records/ops.h"
#include "tasks/records/task_hub.h"
#include "tasks/records/task_hub_resolve.h"
#include "tasks/records/tasks.h"
#include "wire/snapshot.h"

namespace talvo::tasks {
namespace task_log_impl {

// Kept in lower case because the kind is lowered before the comparison. The refusal message in
// `task_log` spells the same list out by hand, so the two have to change together.
constexpr std::string_view kKinds[] = {"progress", "decision", "blocker", "milestone"};

// The task the entry goes to: the named task, else the one the named worktree works for, else the
// one the writing agent's worktree works for (an open hub that mounts the worktree by reference
// counts for both). The caller holds the registry lock.
Result<std::string> entry_task(const registry::Registry& reg, const params::Params& params) {
  // The first parameter present decides alone: a task_id that does not resolve is refused here,
  // without trying the worktree or the agent.
  if (auto reference = params.trimmed("task_id")) {
    auto task = task_hub::resolve_task(reg, *reference);
    if (!task) return fail(std::move(task.error()));
    return (*task)->id;
  }
  if (auto worktree_id = params.trimmed("worktree_id")) {
    const registry::TaskRec* task = reg.task_for_caller_worktree(*worktree_id);
    if (task == nullptr) return fail(error::Error::msg("this worktree is not bound to a task"));
    // An id goes back rather than the record, so the caller looks the task up again for writing.
    return task->id;
  }
  auto agent_id = params.trimmed("from_agent");
  if (!agent_id) return fail(error::Error::msg("missing task_id"));
  auto agent = reg.agent(*agent_id);
  if (!agent) return fail(std::move(agent.error()));
  const registry::TaskRec* task = reg.task_for_caller_worktree((*agent)->worktree_id);
  if (task == nullptr) return fail(error::Error::msg("this agent's worktree is not bound to a task"));
  return task->id;
}

}  // namespace task_log_impl

Result<Logged> task_log(state::RuntimeState& shared, const params::Params& params) {
  using namespace task_log_impl;
  auto raw_text = params.text("text");
  if (!raw_text) return fail(std::move(raw_text.error()));
  std::string entry(text::trim(*raw_text));
  if (entry.empty()) return fail(error::Error::msg("log text is required"));
  // " Decision " becomes "decision" and passes; an absent kind becomes "progress".
  const std::string kind = text::ascii_lower(params.trimmed("kind").value_or("progress"));
  if (std::ranges::find(kKinds, kind) == std::end(kKinds)) {
    return fail(error::Error::msg(
        fmt::format("Unknown log kind: {}. Pick from progress, decision, blocker, milestone.", kind)));
  }
  // The author is taken as written. It is looked up as an agent only when `entry_task` gets to its
  // last case.
  const std::string by = params.trimmed("from_agent").value_or("user");
  registry::TaskUpdateSummary update{registry::now_ms(), kind, std::move(entry), by};

  std::string task_id;
  std::optional<std::string> project_id;
  Logged out;
  {
    auto reg = shared.registry.lock();
    auto found = entry_task(*reg, params);
    if (!found) return fail(std::move(found.error()));
    registry::Change change(*reg);
    auto task = reg->task_mut(*found);
    if (!task) return fail(std::move(task.error()));
    task_id = (*task)->id;
    project_id = (*task)->project_id;
    (*task)->last_update = update;
    if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
    out.task = registry::build_task_view(*reg, **task);
    out.snapshot = registry::snapshot_bare(*reg);
  }
  // The record received its own copy under the lock, so the local can be moved; the event below
  // therefore reads from `out.update`.
  out.update = std::move(update);

  Json data{{"task_id", task_id},
            {"project_id", project_id ? Json(*project_id) : Json(nullptr)},
            {"kind", out.update.kind},
            {"text", out.update.text},
            {"by", by}};
  publish(shared, draft(by, "task.log", task_id, std::nullopt, std::move(data)));
  emit_registry(shared);
  return out;
}

Result<Done> task_done(state::RuntimeState& shared, const params::Params& params) {
  auto task_id = params.text("task_id");
  if (!task_id) return fail(std::move(task_id.error()));

  // Filled only when this call closes the task, and so also decides whether "task.done" goes out.
  std::optional<std::uint64_t> newly_at;
  Done out;
  {
    auto reg = shared.registry.lock();
    registry::Change change(*reg);
    const std::uint64_t now = registry::now_ms();
    const bool on_disk = reg->task_has_worktree(*task_id);
    auto found = reg->task_mut(*task_id);
    if (!found) return fail(std::move(found.error()));
    registry::TaskRec& task = **found;
    // On a task already done `newly` is false: `newly_at` stays empty, and the request still saves
    // and answers with the task as it stands.
    if (const auto closed = task.mark_closed(registry::Stage::done, now); closed.newly) newly_at = closed.at;
    // A task that still has a worktree stays unarchived, and one archived earlier keeps its first
    // time.
    if (!on_disk && !task.archived_ts) task.archived_ts = now;
    // A refused save takes the close back: `task` is not to be used then.
    if (auto saved = task_hub::commit_with_brief(change, *reg, shared.paths.registry(), *task_id); !saved)
      return fail(std::move(saved.error()));
    out.task = registry::build_task_view(*reg, task);
    out.snapshot = registry::snapshot_bare(*reg);
  }
  emit_registry(shared);
  // The key takes the close's own time as well as the id, so closing again after a reopen is keyed
  // by a later time.
  if (newly_at) emit_task(shared, "task.done", *task_id, done_key(*task_id, *newly_at), {{"by", "user"}});
  return out;
}

}  // namespace talvo::tasks
