// Rerunning a node in place: the checks, the choice between a run's own folders and shared
// worktrees, and the changes to the live run once its folders are back.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/makings/makings.h"
#include "flow/nodes/finish.h"
#include "flow/reruns/rerun.h"
#include "flow/routing/run_events.h"
#include "flow/runs.h"
#include "flow/starts/workspace.h"
#include "git/git.h"
#include "store/flows/flow_graph.h"
#include "store/registry/registry.h"

namespace talvo::flow {
namespace rerun_impl {

error::Error refuse(std::string text) { return error::Error::msg(std::move(text)); }

bool going(ExecStatus s) {
  return s == ExecStatus::queued || s == ExecStatus::running || s == ExecStatus::stuck ||
         s == ExecStatus::pending;
}

// The execution set aside by the rerun: no trigger waiting, ended now unless it had ended.
void set_aside(Execution& e, ExecStatus status, std::uint64_t now) {
  e.status = status;
  e.pending_trigger.reset();
  if (e.ended_ts == 0) e.ended_ts = now;
}

// The node's execution queued again with its last trigger; its agent, rounds and start stay.
Execution& requeue(Run& run, std::string_view scope, std::string_view node) {
  Execution& e = run.exec_or_new(scope, node);
  e.status = ExecStatus::queued;
  e.blocked_reason.reset();
  e.outputs.clear();
  e.pending_trigger.reset();
  e.checkpoint.reset();
  e.ended_ts = 0;
  e.last_text.clear();
  run.touched = true;
  return e;
}

// Whether the execution started after the rerun's target did; nothing did after a target that
// never started.
bool started_after(const Execution& e, const RerunPoint& at) {
  return at.started_ts != 0 && e.started_ts > at.started_ts;
}

void reopen(Run& run) {
  run.status = RunStatus::running;
  run.ended_ts.reset();
  run.replan.reset();
}

void announce_reopened(state::RuntimeState& shared, const Engine& engine, std::string_view run_id,
                       std::string_view node) {
  (void)publish_run_event(shared, engine, run_id, "run.started", std::nullopt, std::nullopt,
                          fmt::format("Agentflow run {} reopened for rerun from {}", run_id, node),
                          Json{{"rerun", true}});
}

// The wait-all joins of the chain drop what the rerun nodes delivered; a join fed only by them
// starts over, one also fed from elsewhere keeps (or regains from its last firing) the rest.
void reopen_wait_all_joins(Run& run, std::string_view scope, std::string_view node,
                           const std::set<std::string>& reset_set) {
  const FlowDef def = run.def;
  std::map<std::string, EdgeEvents> fired;
  for (const auto& n : def.nodes) {
    if (!n.wait_all || n.id == node) continue;
    if (const Execution* e = run.exec_mut(scope, n.id); e && !e->join_inputs.empty())
      fired.emplace(n.id, e->join_inputs);
  }
  Scope* chain = run.scope_mut(scope);
  const auto from_reset = [&](std::uint64_t i) {
    return i < def.edges.size() && reset_set.contains(def.edges[i].from);
  };
  for (const auto& n : def.nodes) {
    if (!n.wait_all || n.id == node) continue;
    const auto inputs = forward_incoming_edges(def, n.id);
    if (!reset_set.empty() && !inputs.empty() && std::ranges::all_of(inputs, from_reset)) {
      chain->join_arrivals.erase(n.id);
      continue;
    }
    auto& arrivals = chain->join_arrivals[n.id].by_edge;
    if (const auto last = fired.find(n.id); last != fired.end()) {
      for (const auto& [i, event] : last->second.by_edge) arrivals.try_emplace(i, event);
    }
    std::erase_if(arrivals,
                  [&](const auto& kv) { return kv.first >= def.edges.size() || from_reset(kv.first); });
    if (arrivals.empty()) chain->join_arrivals.erase(n.id);
  }
}

// The council runs of the executions being set aside.
void collect_councils(std::vector<std::string>& out, const Execution& e) {
  if (e.council_run_id && std::ranges::find(out, *e.council_run_id) == out.end())
    out.push_back(*e.council_run_id);
}

Result<std::string> own_folder_rerun(state::RuntimeState& shared, Engine& engine, const RerunPoint& at,
                                     bool was_running, RunChange& change,
                                     const std::vector<std::pair<std::string, std::string>>& restored) {
  const std::string& run_id = at.run.id;
  Run& live = engine.runs.at(run_id);
  std::set<std::string> later;
  for (const auto& e : live.executions) {
    if (e.scope == at.scope && e.node != at.node && started_after(e, at)) later.insert(e.node);
  }
  const auto produced_here = [&](const Batch& b) {
    return b.producer.scope == at.scope && (b.producer.node == at.node || later.contains(b.producer.node));
  };
  std::set<std::string> dropped;
  for (const auto& b : live.batches) {
    if (!produced_here(b)) continue;
    for (const auto& m : b.members) {
      for (auto& id : live.scope_tree(m)) dropped.insert(std::move(id));
    }
  }
  std::vector<RunAgent> reap;
  std::vector<std::string> councils;
  for (const auto& e : live.executions) {
    if (dropped.contains(e.scope)) {
      if (e.agent_id && (going(e.status) || e.status == ExecStatus::blocked))
        reap.push_back({e.scope, e.node, *e.agent_id});
      collect_councils(councils, e);
    } else if (e.scope == at.scope && later.contains(e.node)) {
      collect_councils(councils, e);
    }
  }
  const std::uint64_t now = registry::now_ms();
  reopen(live);
  for (const auto& [scope, worktree_id] : restored) {
    const std::string folder = live.scope_workdir(scope);
    if (git::same_path(live.workdir, folder)) live.worktree_id = worktree_id;
    for (auto& s : live.scopes) {
      if (git::same_path(s.workdir, folder)) s.worktree_id = worktree_id;
    }
    for (auto& b : live.batches) {
      if (std::ranges::find(b.members, scope) != b.members.end()) b.joined = false;
    }
  }
  for (auto& e : live.executions) {
    if (dropped.contains(e.scope)) {
      set_aside(e, ExecStatus::canceled, now);
    } else if (e.scope == at.scope && later.contains(e.node)) {
      set_aside(e, ExecStatus::superseded, now);
    }
  }
  for (auto& b : live.batches) {
    if (produced_here(b)) b.joined = false;
  }
  requeue(live, at.scope, at.node);
  change.journal(Json{{"kind", "rerun_in_place"}, {"node", at.node}, {"scope", at.scope}});
  // What was set aside stops only once the rerun is on disk.
  if (auto saved = change.commit(); !saved) return fail(std::move(saved.error()));
  reap_agents(shared, engine, run_id, reap);
  stop_councils(shared, std::move(councils));
  if (!was_running) announce_reopened(shared, engine, run_id, at.node);
  dispatch_queued(shared, engine, run_id);
  engine.keep_run(run_id);
  shared.send_event("flows.changed", Json::object());
  return run_id;
}

Result<std::string> shared_worktree_rerun(state::RuntimeState& shared, Engine& engine, const RerunPoint& at,
                                          bool was_running, RunChange& change) {
  const Run& run = at.run;
  const std::string& run_id = run.id;
  std::set<std::string> reset_nodes;
  for (const auto& e : run.executions) {
    if (e.scope == at.scope && at.downstream.contains(e.node) && at.started_ts != 0)
      reset_nodes.insert(e.node);
  }
  std::set<std::string> reset_set = at.downstream;
  reset_set.insert(at.node);
  std::vector<RunAgent> reap;
  std::vector<std::string> councils;
  for (const auto& e : engine.runs.at(run_id).executions) {
    if (e.scope != at.scope || !reset_nodes.contains(e.node)) continue;
    if (e.agent_id) reap.push_back({e.scope, e.node, *e.agent_id});
    collect_councils(councils, e);
  }
  std::optional<std::string> new_worktree;
  if (!run.def.task_id && at.scope == "root") {
    std::error_code ec;
    if (run.def.workdir.mode == Workdir::Mode::multi && !std::filesystem::exists(run.workdir, ec))
      std::filesystem::create_directories(run.workdir, ec);
    auto id = ensure_fixed_or_worktree(shared, run);
    if (!id) return fail(std::move(id.error()));
    new_worktree = std::move(*id);
  }
  const std::uint64_t now = registry::now_ms();
  Run& live = engine.runs.at(run_id);
  reopen(live);
  live.paused = false;
  if (new_worktree) {
    live.worktree_id = new_worktree;
    if (Scope* chain = live.scope_mut(at.scope)) chain->worktree_id = new_worktree;
  }
  if (live.scope_mut(at.scope) != nullptr) reopen_wait_all_joins(live, at.scope, at.node, reset_set);
  for (auto& e : live.executions) {
    if (e.scope != at.scope || !reset_nodes.contains(e.node)) continue;
    set_aside(e, ExecStatus::superseded, now);
    e.blocked_reason.reset();
    e.agent_id.reset();
    e.council_run_id.reset();
    e.base_sha.reset();
    e.checkpoint.reset();
    e.last_outcome.reset();
    e.base_heads.clear();
    e.join_inputs = {};
  }
  Execution& target = requeue(live, at.scope, at.node);
  target.last_outcome.reset();
  if (new_worktree) {
    const auto n = std::ranges::find(live.def.nodes, at.node, &NodeDef::id);
    if (n == live.def.nodes.end() || !n->target || *n->target == "root") target.worktree_id = new_worktree;
  }
  change.journal(Json{{"kind", "rerun_in_place"},
                      {"node", at.node},
                      {"scope", at.scope},
                      {"task_id", live.task_id ? Json(*live.task_id) : Json(nullptr)}});
  // What was set aside stops only once the rerun is on disk.
  if (auto saved = change.commit(); !saved) return fail(std::move(saved.error()));
  reap_agents(shared, engine, run_id, reap);
  stop_councils(shared, std::move(councils));
  if (!was_running) announce_reopened(shared, engine, run_id, at.node);
  dispatch_queued(shared, engine, run_id);
  evaluate_wait_all_joins(shared, engine, run_id);
  engine.keep_run(run_id);
  shared.send_event("flows.changed", Json::object());
  shared.send_event("registry.changed", Json::object());
  return run_id;
}

// A rerun's checks passed, on a copy of the run taken then, with the point it restores from.
struct Checked {
  Run run;
  std::string scope;
  std::string node;
  bool was_running = false;
  bool own = false;
  std::optional<std::string> base_sha;
  std::map<std::string, std::string> base_heads;
  std::optional<std::string> worktree_id;
  std::uint64_t started_ts = 0;
  std::set<std::string> downstream;

  RerunPoint point() const {
    return RerunPoint{.run = run,
                      .scope = scope,
                      .node = node,
                      .base_sha = base_sha,
                      .base_heads = base_heads,
                      .worktree_id = worktree_id,
                      .started_ts = started_ts,
                      .downstream = downstream};
  }
};

// Whether the node of the chain may be rerun now: the refusal, else what it restores from. The
// caller holds the engine lock.
Result<Checked> check_rerun(const Engine& engine, std::string_view run_id, std::string_view scope,
                            std::string_view node) {
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end()) return fail(refuse(fmt::format("No run {}.", run_id)));
  Checked out{.run = found->second, .scope = std::string(scope), .node = std::string(node)};
  const Run& run = out.run;
  if (run.task_id) {
    const Run* busy = engine.current_run(
        run.flow_id, [&](const Run& r) { return r.id != run.id && r.task_id == run.task_id; });
    if (busy != nullptr)
      return fail(
          refuse(fmt::format("This task is already running in {}. Open that run to continue.", busy->id)));
  }
  if (!run.def.task_id) {
    if (const Run* other = engine.live_run_at(run.scope_workdir(scope), run.id))
      return fail(
          refuse(fmt::format("This folder is still in use by run {}. Open that run to continue, or "
                             "cancel it before reusing this folder.",
                             other->id)));
  }
  out.was_running = run.live();
  if (!out.was_running && engine.active_count(run.def) >= run.def.max_concurrent_runs)
    return fail(refuse("This agentflow is at its run limit. Wait for a run to finish, then try again."));
  if (out.run.scope_mut(scope) == nullptr)
    return fail(refuse(fmt::format("This run has no chain {}.", scope)));
  const Execution* target = out.run.exec_mut(scope, node);
  if (target == nullptr)
    return fail(refuse("That node never ran on this chain, so there's nothing to redo."));
  if (going(target->status)) return fail(refuse("That node is still going. Cancel the chain first."));
  const bool others_going = std::ranges::any_of(run.executions, [&](const Execution& e) {
    return e.scope == scope && e.node != node && going(e.status);
  });
  if (others_going)
    return fail(refuse("Something else on this chain is still going. Cancel the chain first."));
  if (!target->last_trigger) return fail(refuse("That node has no input event to replay."));
  out.base_sha = target->base_sha;
  out.base_heads = target->base_heads;
  out.worktree_id = target->worktree_id;
  out.started_ts = target->started_ts;
  out.downstream = forward_reachable_from(run.def, node);
  out.downstream.erase(std::string(node));
  out.own = !run.def.task_id && run.mounts.empty();
  if (scope == "root" && run.borrowed && out.own)
    return fail(
        refuse("This run is on a Worktree you opened. Run the flow again from its Task panel instead."));
  return out;
}

}  // namespace rerun_impl

Result<std::string> rerun(state::RuntimeState& shared, std::string_view run_id, std::string_view node,
                          const std::optional<std::string>& scope_in) {
  using namespace rerun_impl;
  const std::string scope = scope_in.value_or("root");
  const std::string id(run_id);
  Checked before;
  OtherRuns others;
  bool held_before = false;
  {
    auto engine = shared.flows.lock();
    auto checked = check_rerun(*engine, run_id, scope, node);
    if (!checked) return fail(std::move(checked.error()));
    // One rerun or recycle of a run at a time: each puts its folders back or takes them out.
    if (engine->steps.run_busy(run_id))
      return fail(refuse("This run's folders are being changed. Try again once that is done."));
    before = std::move(*checked);
    others = other_runs(*engine, run_id);
    held_before = held_for(*engine, before.run);
    engine->steps.runs.insert(id);
  }
  // The folders go back with no lock held: git and its hooks may call the runtime.
  const RerunPoint at = before.point();
  std::vector<std::pair<std::string, std::string>> restored;
  Result<void> put_back;
  if (before.own) {
    // A worktree put back is made in a batch of its own, settled before the engine lock is taken
    // again: the run's state names it already, and an add cut short is taken back.
    makings::Batch batch(shared.makings, fmt::format("the rerun of run {}", id));
    auto own = restore_own_folders(shared, others, at);
    if (own) {
      restored = std::move(*own);
    } else {
      put_back = fail(std::move(own.error()));
    }
  } else {
    put_back = reset_shared_worktrees(shared, others, at);
  }
  auto engine = shared.flows.lock();
  engine->steps.runs.erase(id);
  // What happened meanwhile: a cancel, a run that took the folder or the last slot.
  Result<Checked> now = put_back ? check_rerun(*engine, run_id, scope, node) : fail(put_back.error());
  if (now && now->was_running != before.was_running)
    now = fail(refuse("This run ended while its folders were put back. Rerun the node again."));
  if (!now) {
    release_held_after_step(shared, *engine, id, held_before);
    return fail(std::move(now.error()));
  }
  // Taken back whole when the rerun's save fails (the folders git reset stay as they are now).
  RunChange change(*engine, id);
  const RerunPoint again = now->point();
  auto done = now->own ? own_folder_rerun(shared, *engine, again, now->was_running, change, restored)
                       : shared_worktree_rerun(shared, *engine, again, now->was_running, change);
  if (!done) release_held_after_step(shared, *engine, id, held_before);
  return done;
}

}  // namespace talvo::flow
