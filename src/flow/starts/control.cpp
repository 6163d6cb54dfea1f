// The user's operations on a live run: cancelling it or one of its chains, pausing and resuming,
// deciding an approval gate.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/common/text.h"
#include "core/flows/flow_context.h"
#include "flow/nodes/finish.h"
#include "flow/routing/run_events.h"
#include "flow/runs.h"
#include "store/registry/registry_records.h"

namespace talvo::flow {
namespace control_impl {

// The live run of that id, or the refusal for a missing or finished one.
Result<Run*> live_run(Engine& engine, std::string_view run_id) {
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end()) return fail(error::Error::msg(fmt::format("No run {}.", run_id)));
  if (!found->second.live()) return fail(error::Error::msg("This run is already over."));
  // The pointer leads into the engine's run table, so it holds only while the caller keeps the
  // engine's lock and the run stays in the table.
  return &found->second;
}

// The run being started, whose place is being made: what is asked of it is done when its start
// commits (flow/start.cpp).
StartingRun* starting(Engine& engine, std::string_view run_id) {
  const auto found = engine.steps.starting.find(run_id);
  return found == engine.steps.starting.end() ? nullptr : &found->second;
}

}  // namespace control_impl

// A run still being made is looked for first, because it is not in the run table yet: its start
// drops the reservation and adds the run under one hold of the lock.
Result<void> cancel_run(state::RuntimeState& shared, std::string_view run_id) {
  auto engine = shared.flows.lock();
  if (StartingRun* begun = control_impl::starting(*engine, run_id)) {
    // Its start takes back what it made and fails; nothing of the run is on disk to change.
    begun->canceled = true;
    // Success here means the request is noted. `commit_start` reads the flag once the place is
    // made, fails the start and returns what is to be taken back.
    return {};
  }
  auto run = control_impl::live_run(*engine, run_id);
  if (!run) return fail(std::move(run.error()));
  return finish_run_for_request(shared, *engine, run_id, RunStatus::canceled);
}

// The checks run under one hold of the lock, which is then let go because `cancel_run` locks for
// itself when the scope is "root". Another chain is canceled under a second hold, where the run is
// looked up again since it may have ended in between.
Result<void> cancel_scope(state::RuntimeState& shared, std::string_view run_id, std::string_view scope) {
  {
    auto engine = shared.flows.lock();
    // "root" is the one chain a run has when its start commits, so a start under way refuses other
    // names and passes "root" on to `cancel_run`, which flags it.
    if (control_impl::starting(*engine, run_id) != nullptr && scope != "root")
      return fail(error::Error::msg(fmt::format("This run has no chain {}.", scope)));
    auto run = control_impl::live_run(*engine, run_id);
    if (!run && control_impl::starting(*engine, run_id) == nullptr) return fail(std::move(run.error()));
    if (run && (*run)->scope_mut(scope) == nullptr)
      return fail(error::Error::msg(fmt::format("This run has no chain {}.", scope)));
  }
  if (scope == "root") return cancel_run(shared, run_id);
  auto engine = shared.flows.lock();
  auto found = control_impl::live_run(*engine, run_id);
  if (!found) return fail(std::move(found.error()));
  Run& run = **found;
  const auto tree = run.scope_tree(scope);
  const auto in_tree = [&](const Execution& e) { return std::ranges::find(tree, e.scope) != tree.end(); };
  // Gathered before the statuses change: a council run is listed only while its execution is live,
  // and the loop below ends that. Agents are listed whatever the status, so one belonging to an
  // execution already over is reaped too.
  std::vector<RunAgent> agents;
  std::vector<std::string> councils;
  for (const auto& e : run.executions) {
    if (!in_tree(e)) continue;
    if (e.agent_id) agents.push_back({e.scope, e.node, *e.agent_id});
    if (e.council_run_id && is_live(e.status)) councils.push_back(*e.council_run_id);
  }
  RunChange change(*engine, std::string(run_id));
  const std::uint64_t now = registry::now_ms();
  for (auto& e : run.executions) {
    if (!in_tree(e) || !is_live(e.status)) continue;
    e.status = ExecStatus::canceled;
    // `enqueue` parks a trigger here while the node is busy; it goes with the cancel, so no
    // further work stays on the execution.
    e.pending_trigger.reset();
    // Zero means no end was noted yet; an end time already there is kept.
    if (e.ended_ts == 0) e.ended_ts = now;
  }
  run.touched = true;
  change.journal(Json{{"kind", "scope_canceled"}, {"scope", std::string(scope)}});
  // The chain's agents and council runs stop only once its end is on disk.
  if (auto saved = change.commit(); !saved) return fail(std::move(saved.error()));
  reap_agents(shared, *engine, run_id, agents);
  stop_councils(shared, std::move(councils));
  // Joins may have been waiting on the chain just canceled, so they are evaluated again before the
  // check whether the run has settled.
  evaluate_joins(shared, *engine, run_id);
  evaluate_wait_all_joins(shared, *engine, run_id);
  check_settled(shared, *engine, run_id);
  engine->keep_run(run_id);
  shared.send_event("flows.changed", Json::object());
  return {};
}

Result<void> pause_run(state::RuntimeState& shared, std::string_view run_id, bool paused) {
  {
    auto engine = shared.flows.lock();
    if (StartingRun* begun = control_impl::starting(*engine, run_id)) {
      // Saved paused, its first nodes queued, when its start commits.
      begun->paused = paused;
      // The last call before the commit wins: `commit_start` copies the flag into the run, and
      // `dispatch_queued` then starts nothing while it is set.
      return {};
    }
    auto found = control_impl::live_run(*engine, run_id);
    if (!found) return fail(std::move(found.error()));
    Run& run = **found;
    // Pausing a run that is already paused changes and saves nothing, yet succeeds and still sends
    // the events below.
    if (!(run.paused && paused)) {
      // A resume is also saved when the run is not paused but holds a `replan`, because resuming
      // clears it.
      if (run.paused != paused || run.replan) {
        RunChange change(*engine, std::string(run_id));
        run.paused = paused;
        if (!paused) run.replan.reset();
        change.journal(Json{{"kind", paused ? "run_paused" : "run_resumed"}});
        if (auto saved = change.commit(); !saved) return fail(std::move(saved.error()));
      }
      // `dispatch_queued` returns at once on a paused run, so what was queued meanwhile is started
      // here. Resuming a run that was not paused comes through here too.
      if (!paused) {
        dispatch_queued(shared, *engine, run_id);
        evaluate_wait_all_joins(shared, *engine, run_id);
        check_settled(shared, *engine, run_id);
        engine->keep_run(run_id);
      }
    }
  }
  shared.send_event("flows.changed", Json::object());
  shared.send_event("registry.changed", Json::object());
  return {};
}

Result<void> approve(state::RuntimeState& shared, std::string_view run_id, std::string_view node,
                     std::optional<std::string> scope, bool approved, std::optional<std::string> note) {
  auto engine = shared.flows.lock();
  // A run still being started has no node started yet.
  if (control_impl::starting(*engine, run_id) != nullptr)
    return fail(error::Error::msg("This node isn't waiting for approval."));
  auto found = control_impl::live_run(*engine, run_id);
  if (!found) return fail(std::move(found.error()));
  Run& run = **found;
  // One node can be waiting in several chains at once, so the candidates are collected before one
  // is chosen.
  std::vector<std::string> pending;
  for (const auto& e : run.executions) {
    if (e.node == node && e.status == ExecStatus::pending) pending.push_back(e.scope);
  }
  std::string chain;
  if (scope) {
    if (std::ranges::find(pending, *scope) == pending.end())
      return fail(error::Error::msg("That chain isn't waiting for approval."));
    chain = *scope;
  } else if (pending.empty()) {
    return fail(error::Error::msg("This node isn't waiting for approval."));
  } else if (pending.size() > 1) {
    // With the node pending in two chains and no scope given, the call is refused with "Which one?
    // This node has 2 pending approvals." rather than deciding either.
    return fail(
        error::Error::msg(fmt::format("Which one? This node has {} pending approvals.", pending.size())));
  } else {
    chain = pending.front();
  }
  std::optional<std::string> trimmed;
  // A note of blanks alone counts as no note: "  ok " is kept as "ok", while "   " leaves
  // `last_text` empty and adds nothing to the event.
  if (note && !text::trim(*note).empty()) trimmed = std::string(text::trim(*note));
  const std::string_view word = approved ? "approved" : "rejected";
  RunChange change(*engine, std::string(run_id));
  // The execution exists: `chain` came out of `pending`, and the lock has been held since.
  Execution* e = run.exec_mut(chain, node);
  // A rejection ends the gate as done too; `last_outcome` is what tells the two apart.
  e->status = ExecStatus::done;
  e->ended_ts = registry::now_ms();
  e->last_outcome = std::string(word);
  e->last_text = trimmed.value_or("");
  // The approval goes on only once it is on disk; one that cannot be saved leaves the gate waiting.
  if (auto saved = change.commit(); !saved) return fail(std::move(saved.error()));

  Json data{{"approved", approved}};
  if (trimmed) {
    data["note"] = *trimmed;
    data["text"] = *trimmed;
  }
  attach_context(run, chain, node, data);
  const std::string summary =
      trimmed ? fmt::format("{} {}: {}", node, word, *trimmed) : fmt::format("{} {}", node, word);
  // Both decisions are published and routed, so a rejection can lead on as well; the topic carries
  // which one it was.
  auto event = publish_for_routing(shared, *engine, run_id, approved ? "gate.approved" : "gate.rejected",
                                   node, chain, summary, std::move(data));
  route_outputs(shared, *engine, run_id, chain, node, {std::move(event)});
  return {};
}

}  // namespace talvo::flow
