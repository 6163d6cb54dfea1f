// The queue of node executions inside a run and its execution budget.
#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "flow/runs.h"

namespace talvo::flow {
namespace queue_impl {

// An execution that counts against the run's budget: started, or over.
bool spent(ExecStatus s) {
  // A gate that is pending and an execution that was canceled both count, while a queued or
  // blocked one costs nothing yet.
  return s != ExecStatus::queued && s != ExecStatus::blocked && s != ExecStatus::superseded;
}

// A pending gate is not busy, so it neither holds its chain nor parks a trigger.
bool busy(ExecStatus s) { return s == ExecStatus::running || s == ExecStatus::stuck; }

}  // namespace queue_impl

// Only marks the execution in memory; saving the run and calling `dispatch_queued` are left to the
// caller, as `commit_start` does.
void enqueue(Engine& engine, std::string_view run_id, std::string_view scope, std::string_view node,
             const bus::BusEvent& trigger) {
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end() || found->second.def.node(node) == nullptr) return;
  Execution& e = found->second.exec_or_new(scope, node);
  // There is one slot for a parked trigger: if two arrive while the node is busy, the second
  // replaces the first.
  if (queue_impl::busy(e.status)) {
    e.pending_trigger = trigger;
    return;
  }
  e.status = ExecStatus::queued;
  e.blocked_reason.reset();
  e.last_trigger = trigger;
}

void dispatch_queued(state::RuntimeState& shared, Engine& engine, std::string_view run_id) {
  using namespace queue_impl;
  // Executions already tried in this pass: each start attempt is made once.
  std::set<std::pair<std::string, std::string>> tried;
  while (true) {
    // Looked up afresh each turn, because the start made by the previous turn may have changed the
    // run or its executions.
    const auto found = engine.runs.find(std::string(run_id));
    if (found == engine.runs.end()) return;
    Run& run = found->second;
    if (!run.live() || run.paused) return;
    // Chains of a fixed folder share that folder, so only one chain works in it at a time unless
    // the definition belongs to a task.
    const bool serial = run.def.workdir.mode == Workdir::Mode::fixed && !run.def.task_id;
    // An execution whose start runs on a step (flow/steps.h) counts as started.
    const auto starting = [&](const Execution& e) { return engine.steps.exec_busy(run_id, e.scope, e.node); };
    const auto count = static_cast<std::uint64_t>(std::ranges::count_if(
        run.executions, [&](const Execution& e) { return spent(e.status) || starting(e); }));
    std::set<std::string, std::less<>> busy_chains;
    for (const auto& e : run.executions) {
      if (busy(e.status) || starting(e)) busy_chains.insert(e.scope);
    }
    const auto picked = std::ranges::find_if(run.executions, [&](const Execution& e) {
      if (e.status != ExecStatus::queued || tried.contains({e.scope, e.node}) || starting(e)) return false;
      // With chain A busy in a serial run, a queued node of A may start while one of chain B
      // waits; with none busy, the first queued in list order goes.
      return !serial || busy_chains.empty() || busy_chains.contains(e.scope);
    });
    if (picked == run.executions.end()) return;
    // With a budget of 5 and 4 spent, one more starts; if it then counts as spent, the next turn
    // finds 5 and blocks what is still queued. A run with nothing to pick returns above and is not
    // blocked.
    if (count >= run.def.max_executions) {
      const std::string reason =
          fmt::format("This run hit its execution budget ({}). Raise max_executions to let it continue.",
                      run.def.max_executions);
      for (auto& e : run.executions) {
        if (e.status != ExecStatus::queued || starting(e)) continue;
        e.status = ExecStatus::blocked;
        e.blocked_reason = reason;
      }
      engine.keep_run(run_id);
      return;
    }
    // Copied out because `picked` points into the run's executions, which the start may change.
    std::pair<std::string, std::string> key{picked->scope, picked->node};
    tried.insert(key);
    trigger_exec(shared, engine, run_id, key.first, key.second);
  }
}

void close_unresumed(state::RuntimeState& shared, Engine& engine, const ResumeAgent& agent,
                     std::string_view error) {
  const auto found = engine.runs.find(agent.run_id);
  if (found == engine.runs.end() || !found->second.live()) return;
  const Execution* e = found->second.exec_mut(agent.scope, agent.node);
  // The execution may have moved on since the resume was asked for: one no longer busy, or now
  // held by another agent, is left alone.
  if (e == nullptr || !queue_impl::busy(e->status) || e->agent_id != agent.agent_id) return;
  // An agent whose record went is gone, whatever its resume said.
  const bool gone = !shared.registry.lock()->agent(agent.agent_id);
  close_execution(shared, engine, agent.run_id, agent.scope, agent.node,
                  gone ? std::string("The node's agent is gone.")
                       : fmt::format("Couldn't resume the node's agent: {}", error));
}

void close_interrupted(state::RuntimeState& shared, Engine& engine, const ResumeAgent& agent) {
  const auto found = engine.runs.find(agent.run_id);
  if (found == engine.runs.end() || !found->second.live()) return;
  const Execution* e = found->second.exec_mut(agent.scope, agent.node);
  // Stricter than `close_unresumed`: a stuck execution is left as it is, and so is one that is
  // checkpointing.
  if (e == nullptr || e->status != ExecStatus::running || e->agent_id != agent.agent_id || e->checkpointing)
    return;
  const bool gone = !shared.registry.lock()->agent(agent.agent_id);
  close_execution(shared, engine, agent.run_id, agent.scope, agent.node,
                  gone ? std::string("The node's agent is gone.") : std::string(kInterrupted));
}

}  // namespace talvo::flow
