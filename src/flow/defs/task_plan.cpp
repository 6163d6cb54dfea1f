// The task plan request: binding the definition to its task, then starting or revising.
#include "flow/defs/task_plan.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/text.h"
#include "flow/reruns/revise.h"
#include "flow/runs.h"
#include "store/flows/flow_validate.h"
#include "store/registry/registry.h"
#include "tasks/records/task_hub_resolve.h"

namespace talvo::flow {
namespace task_plan_impl {

error::Error plan_msg(std::string text) { return error::Error::msg(std::move(text)); }

// The running plan run of the task to revise: one of the definition, else the newest of any.
std::optional<std::string> run_to_revise(const Engine& engine, const std::string& task_id,
                                         const std::string& flow_id) {
  const Run* newest = nullptr;
  for (const auto& [id, run] : engine.runs) {
    if (!run.live() || run.def.task_id != task_id) continue;
    if (run.flow_id == flow_id) return id;
    if (newest == nullptr || run.created_ts > newest->created_ts) newest = &run;
  }
  return newest != nullptr ? std::optional(newest->id) : std::nullopt;
}

// Puts the task's plan flow back as it was before a request that was refused for want of a save:
// the revision it replaced, or no file when there was none.
void put_back(const Engine& engine, const std::string& task_id, const FlowDef& def,
              const std::optional<FlowDef>& was) {
  const Result<void> back =
      was ? Result<void>(engine.store.save(*was)) : engine.store.remove_in_task(task_id, def.id);
  if (!back)
    log::write_stderr(
        fmt::format("flow {}: revision {} of task {}'s plan stays stored, though its start was "
                    "refused: {}\n",
                    def.id, def.rev, task_id, back.error().fmt()));
}

}  // namespace task_plan_impl

Result<Json> task_plan(state::RuntimeState& shared, FlowDef def, bool revise,
                       const std::optional<std::string>& notify_agent,
                       const std::optional<std::string>& task_flag,
                       const std::optional<std::set<std::string>>& sent) {
  using namespace task_plan_impl;
  const std::string flag = task_flag ? std::string(text::trim(*task_flag)) : std::string();
  // The client names the task by the definition's task_id trimmed; so does the comparison.
  if (def.task_id) def.task_id = std::string(text::trim(*def.task_id));
  if (def.task_id && def.task_id->empty()) def.task_id.reset();
  if (!flag.empty()) {
    if (!def.task_id) {
      def.task_id = flag;
    } else if (*def.task_id != flag) {
      return fail(plan_msg(fmt::format("task_id mismatch: flag specifies {}, definition has {}.",
                                       json::quote(flag), json::quote(*def.task_id))));
    }
  } else if (!def.task_id) {
    return fail(plan_msg("Task agentflow definition must specify task_id (or pass --task)."));
  }
  auto resolved = shared.registry.with([&](const registry::Registry& reg) -> Result<std::string> {
    auto task = task_hub::resolve_task(reg, *def.task_id);
    if (!task) return fail(std::move(task.error()));
    return (*task)->id;
  });
  if (!resolved) return fail(std::move(resolved.error()));
  const std::string task_id = std::move(*resolved);
  def.task_id = task_id;
  // The definition's id names its file under the task: one that cannot is refused before the
  // store sees it.
  if (!(revise && text::trim(def.id).empty()) && !def_id_ok(def.id))
    return fail(plan_msg(fmt::format("No agentflow named {}.", def.id)));

  if (revise) {
    const auto run_id = run_to_revise(*shared.flows.lock(), task_id, def.id);
    if (!run_id) return fail(plan_msg(fmt::format("No active Plan Flow run in task {}.", task_id)));
    return revise_run(shared, *run_id, std::move(def), notify_agent, sent);
  }

  // Checked before the engine lock is taken: nothing else waits while a large definition is.
  auto checked = shared.registry.with([&](const registry::Registry& reg) -> Result<void> {
    if (auto ok = validate(def, reg); !ok) return ok;
    return normalize_def(def, reg);
  });
  if (!checked) return fail(std::move(checked.error()));
  Json started;
  Started begun;
  std::optional<FlowDef> was;  // the stored revision the request replaced, put back when refused
  std::function<Saved()> flush;
  std::string cause_id;
  {
    auto engine = shared.flows.lock();
    if (engine->store.get_global(def.id))
      return fail(plan_msg(fmt::format("A global agentflow named {} already exists; pick another plan id.",
                                       json::quote(def.id))));
    const auto stored = engine->store.get_in_task(task_id, def.id);
    if (stored) was = *stored;
    def.rev = !stored ? 1 : stored->rev == UINT64_MAX ? stored->rev : stored->rev + 1;
    if (auto saved = engine->store.save(def); !saved) return fail(std::move(saved.error()));
    // Readers see the definition before its run's start runs git hooks.
    shared.flows.publish(*engine);
    StartCause cause;
    cause.kind = StartCause::Kind::plan;
    cause.task_id = task_id;
    cause.notify_agent = notify_agent;
    cause.id = cause_id_of(cause);
    cause_id = cause.id;
    auto result = start_or_queue(shared, *engine, def.id, std::move(cause));
    if (!result) {
      if (result.error().kind() == error::Kind::io) put_back(*engine, task_id, def, was);
      return fail(std::move(result.error()));
    }
    begun = std::move(*result);
    if (begun.queued) flush = engine->pending_flusher();
    // A plan's run is made at once (its place runs no git): a failed save leaves the stored
    // revision as it was before anything else sees it.
    if (!begun.queued && begun.made.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      const auto& made = begun.made.get();
      if (!made) {
        if (made.error().kind() == error::Kind::io) put_back(*engine, task_id, def, was);
        return fail(made.error());
      }
    }
  }
  // A run begun is answered once its first save is on disk; one whose save failed leaves the
  // stored revision as it was.
  if (!begun.queued) {
    auto answered = begun.answer();
    if (!answered) {
      if (answered.error().kind() == error::Kind::io) put_back(*shared.flows.lock(), task_id, def, was);
      return fail(std::move(answered.error()));
    }
    started = std::move(*answered);
  }
  // A queued start is answered once the start queue's file holds it.
  if (flush) {
    started = Json{{"queued", true}};
    auto answered = answer_queued(shared, def.id, cause_id, std::move(started), flush);
    if (!answered) {
      put_back(*shared.flows.lock(), task_id, def, was);
      return fail(std::move(answered.error()));
    }
    started = std::move(*answered);
  }
  shared.send_event("flows.changed", Json::object());
  shared.send_event("registry.changed", Json::object());
  const bool queued =
      started.contains("queued") && started["queued"].is_boolean() && started["queued"].get<bool>();
  return Json{
      {"task_id", task_id}, {"flow_id", def.id},
      {"rev", def.rev},     {"run_id", started.contains("run_id") ? started["run_id"] : Json(nullptr)},
      {"queued", queued},   {"revised", false}};
}

}  // namespace talvo::flow
