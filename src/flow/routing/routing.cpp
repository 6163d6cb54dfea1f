// Routing a finished execution along its node's edges.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/random.h"
#include "base/sync/locks.h"
#include "base/sync/threads.h"
#include "core/flows/flow_context.h"
#include "core/state/agent_tables.h"
#include "flow/nodes/finish.h"
#include "flow/routing/run_events.h"
#include "flow/runs.h"
#include "store/flows/flow_graph.h"
#include "store/registry/registry_records.h"

namespace talvo::flow {

// Declared in joins.cpp: the joins below a back edge's target wait again for the branches the
// rework runs, keeping (or getting back from their last firing) the arrivals of the others.
void prepare_wait_all_selective_rework(Run& run, std::string_view scope, std::string_view finished,
                                       std::string_view target, std::set<std::string>& prepared);

namespace routing_impl {

// The engine's own topics that route along no edge.
constexpr std::array<std::string_view, 14> kSilent = {
    "run.started",  "run.resumed",   "run.paused",   "run.done",     "run.failed",
    "run.canceled", "node.started",  "node.waiting", "node.stuck",   "node.nudged",
    "node.joined",  "node.wait_all", "gate.pending", "replan_needed"};

// One traversal of back edge `index` for the event: the target queued again while under the
// limit, else the one "node.exhausted" (appended to `events`).
void traverse(state::RuntimeState& shared, Engine& engine, Run& run, std::string_view scope,
              std::size_t index, const bus::BusEvent& event, std::set<std::string>& prepared,
              std::vector<bus::BusEvent>& events) {
  const EdgeDef edge = run.def.edges[index];
  Scope* chain = run.scope_mut(scope);
  if (chain == nullptr) return;
  if (chain->traversals.size() <= index) chain->traversals.resize(index + 1, 0);
  if (chain->exhausted.size() <= index) chain->exhausted.resize(index + 1, false);
  const std::uint32_t limit = edge.max_traversals.value_or(kDefaultMaxTraversals);
  if (chain->traversals[index] < limit) {
    chain->traversals[index] += 1;
    prepare_wait_all_selective_rework(run, scope, edge.from, edge.to, prepared);
    enqueue(engine, run.id, scope, edge.to, event);
    return;
  }
  if (chain->exhausted[index]) return;
  chain->exhausted[index] = true;
  const std::uint32_t count = chain->traversals[index];
  const std::string text =
      fmt::format("Back edge {} → {} reached max {} traversals", edge.from, edge.to, limit);
  Json data{{"count", count},    {"edge", fmt::format("{} → {}", edge.from, edge.to)},
            {"from", edge.from}, {"max", limit},
            {"text", text},      {"to", edge.to}};
  attach_context(run, scope, edge.from, data);
  if (auto published = publish_run_event(shared, engine, run.id, "node.exhausted", edge.from, scope, text,
                                         std::move(data)))
    events.push_back(std::move(*published));
}

// Hands the node's own events to the other definitions: queued in the gate behind everything
// offered so far, routed in that order by whoever routes next.
void route_elsewhere(state::RuntimeState& shared, std::string flow_id, std::vector<bus::BusEvent> events) {
  // The gate lives in `shared` and runs its queued work only while `shared` does.
  const bool drainer = shared.flows.offer(
      [&shared, flow_id = std::move(flow_id), events = std::move(events)](Engine& engine, Gate::After&) {
        for (const auto& event : events) route_external(shared, engine, flow_id, event);
      });
  if (drainer) start_drainer(shared, "the routing of a run's events to other agentflows");
}

// The event that started a run whose start never completed.
bus::BusEvent restart_event(const Run& run) {
  if (!run.scopes.empty() && run.scopes.front().root_event) return *run.scopes.front().root_event;
  return start_event(run);
}

bool closed(ExecStatus s) { return s == ExecStatus::done || s == ExecStatus::failed; }

// The events a closed execution routes: those its agent published during its turn and the one
// announcing its end, from the run's journal (with the reply whole again, from the run's state);
// the end is announced again when the stop came before it was.
std::vector<bus::BusEvent> closing_events(state::RuntimeState& shared, const Engine& engine, const Run& run,
                                          const Execution& e) {
  const NodeDef* def = run.def.node(e.node);
  const bool gate = def != nullptr && def->kind == NodeKind::approval;
  std::string end_topic;
  if (gate && (e.last_outcome == "approved" || e.last_outcome == "rejected")) {
    end_topic = "gate." + *e.last_outcome;
  } else if (gate) {
    return {};
  } else {
    end_topic = e.status == ExecStatus::failed ? "node.failed" : "node.completed";
  }
  std::vector<bus::BusEvent> out;
  std::optional<bus::BusEvent> end;
  if (const auto dir = engine.run_dir(run.id)) {
    for (const auto& entry : read_journal(*dir)) {
      if (!entry.is_object() || entry.value("kind", "") != "event" || !entry.contains("event")) continue;
      auto event = bus::BusEvent::from_value(entry["event"]);
      if (!event || event->subject.node_id != e.node || event->ts < e.started_ts) continue;
      const bool ends = gate ? event->topic == end_topic
                             : event->topic == "node.completed" || event->topic == "node.failed";
      if (ends && event->ts >= e.ended_ts) {
        restore_whole_reply(*event, e);
        end = std::move(*event);
      } else if (!gate && !lifecycle(event->topic) && event->ts <= e.ended_ts) {
        out.push_back(std::move(*event));
      }
    }
  }
  if (!end) {
    Json data{{"text", e.last_text}};
    if (gate) data["approved"] = e.last_outcome == "approved";
    attach_context(run, e.scope, e.node, data);
    end = publish_for_routing(shared, engine, run.id, end_topic, e.node, e.scope,
                              fmt::format("{} {}", def != nullptr ? def->label() : e.node,
                                          end_topic.substr(end_topic.find('.') + 1)),
                              std::move(data));
  }
  out.push_back(std::move(*end));
  return out;
}

// Forgets the agents registered for the run's nodes that no execution records: a stop between
// the registry's save and the run's leaves a node queued with an agent nobody will prompt, which
// the node's next start replaces.
// Forgets the agents `pick` names among those of agentflow runs: their records, their files.
template <class Pick>
void forget_run_agents(state::RuntimeState& shared, Pick&& pick) {
  std::vector<std::string> picked;
  shared.registry.with([&](const registry::Registry& reg) {
    for (const auto& a : reg.agents) {
      if (a.flow && pick(a)) picked.push_back(a.id);
    }
  });
  if (picked.empty()) return;
  std::vector<agent::Dropped> dropped;
  {
    auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
    for (const auto& id : picked) dropped.push_back(forget_agent(shared, *reg, *sup, id));
    // The agents are stopped: that holds whatever the save does.
    registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  }
  for (const auto& d : dropped) agent::remove_files(shared, d);
  shared.send_event("registry.changed", Json::object());
}

void forget_unrecorded_agents(state::RuntimeState& shared, Run& run) {
  forget_run_agents(shared, [&](const registry::AgentRec& a) {
    if (a.flow->run_id != run.id) return false;
    const Execution* e = run.exec_mut(a.flow->scope, a.flow->node_id);
    return e == nullptr || e->agent_id != a.id;
  });
}

}  // namespace routing_impl

bool on_matches(std::string_view on, std::string_view topic) {
  if (topic == "node.completed") return on == "completed";
  if (topic == "node.failed") return on == "failed";
  if (topic == "node.exhausted") return on == "exhausted";
  if (topic == "gate.approved") return on == "approved";
  if (topic == "gate.rejected") return on == "rejected";
  if (std::ranges::find(routing_impl::kSilent, topic) != routing_impl::kSilent.end()) return false;
  for (std::string_view prefix : {"outcome:", "event:"}) {
    if (on.size() == prefix.size() + topic.size() && on.starts_with(prefix) && on.ends_with(topic))
      return true;
  }
  return false;
}

void route_outputs(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                   std::string_view scope, std::string_view node, std::vector<bus::BusEvent> events,
                   const std::set<std::size_t>& fired) {
  using namespace routing_impl;
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end() || !found->second.live()) return;
  Run& run = found->second;
  const FlowDef def = run.def;
  const auto back = back_edges(def);

  const auto failed = std::ranges::find(events, std::string_view("node.failed"), &bus::BusEvent::topic);
  if (failed != events.end()) {
    const bool handled = std::ranges::any_of(
        def.edges, [&](const EdgeDef& e) { return e.from == node && on_matches(e.on, "node.failed"); });
    if (Execution* e = run.exec_mut(scope, node); handled && e != nullptr && e->status == ExecStatus::failed)
      e->status = ExecStatus::done;
  }

  std::set<std::string> prepared;
  for (std::size_t i = 0; i < def.edges.size(); ++i) {
    if (!back.contains(i) || def.edges[i].from != node || fired.contains(i)) continue;
    std::vector<bus::BusEvent> matching;
    for (const auto& ev : events) {
      if (on_matches(def.edges[i].on, ev.topic)) matching.push_back(ev);
    }
    for (const auto& ev : matching) traverse(shared, engine, run, scope, i, ev, prepared, events);
  }

  for (std::size_t i = 0; i < def.edges.size(); ++i) {
    const EdgeDef& edge = def.edges[i];
    if (back.contains(i) || edge.from != node || fired.contains(i)) continue;
    const auto last = std::ranges::find_if(events.rbegin(), events.rend(), [&](const bus::BusEvent& ev) {
      return on_matches(edge.on, ev.topic);
    });
    if (last == events.rend()) continue;
    const NodeDef* target = def.node(edge.to);
    if (target != nullptr && target->wait_all) {
      if (Scope* chain = run.scope_mut(scope))
        chain->join_arrivals[edge.to].by_edge.insert_or_assign(i, *last);
      (void)try_fire_wait_all(shared, engine, run_id, scope, edge.to);
    } else {
      enqueue(engine, run_id, scope, edge.to, *last);
    }
  }

  const std::string flow_id = run.flow_id;
  std::vector<bus::BusEvent> external;
  for (const auto& ev : events) {
    if (lifecycle(ev.topic)) continue;
    bus::BusEvent copy = ev;
    copy.subject.run_id.reset();
    if (copy.data.is_object()) copy.data["origin_run"] = std::string(run_id);
    external.push_back(std::move(copy));
  }

  dispatch_queued(shared, engine, run_id);
  evaluate_joins(shared, engine, run_id);
  evaluate_wait_all_joins(shared, engine, run_id);
  check_settled(shared, engine, run_id);
  engine.keep_run(run_id);
  if (!external.empty()) route_elsewhere(shared, flow_id, std::move(external));
}

void start_drainer(state::RuntimeState& shared, std::string_view offered) {
  // It holds the runtime state only while it works.
  auto started =
      sync::try_spawn("flow-inbox", [weak = std::weak_ptr<state::RuntimeState>(shared.shared_from_this())] {
        for (;;) {
          const auto held = weak.lock();
          if (!held) return;
          held->flows.route_offered();
          if (held->flows.drainer_may_stop()) return;
        }
      });
  if (!started) {
    shared.flows.drainer_gone();
    log::write_stderr(fmt::format("agentflow: {} waits for the next agentflow operation: {}\n", offered,
                                  started.error().fmt()));
  }
}

void forget_agents_of_ended_runs(state::RuntimeState& shared, const Engine& engine) {
  routing_impl::forget_run_agents(shared, [&](const registry::AgentRec& a) {
    const auto run = engine.runs.find(a.flow->run_id);
    return run == engine.runs.end() || !run->second.live();
  });
}

void bring_forward(state::RuntimeState& shared, Engine& engine, std::string_view run_id) {
  using namespace routing_impl;
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end() || !found->second.live() || found->second.paused) return;
  Run& run = found->second;
  forget_unrecorded_agents(shared, run);
  if (std::ranges::any_of(run.executions, [](const Execution& e) { return is_live(e.status); })) return;
  if (run.executions.empty()) {
    const bus::BusEvent trigger = restart_event(run);
    if (!run.scopes.empty() && !run.scopes.front().root_event) run.scopes.front().root_event = trigger;
    for (const auto& node : entry_nodes(run.def)) enqueue(engine, run_id, "root", node, trigger);
    dispatch_queued(shared, engine, run_id);
    check_settled(shared, engine, run_id);
    engine.keep_run(run_id);
    return;
  }
  // Each chain's executions that closed last, in run order.
  std::map<std::string, std::uint64_t> last_end;
  for (const auto& e : run.executions) {
    if (!closed(e.status)) continue;
    auto& at = last_end[e.scope];
    at = std::max(at, e.ended_ts);
  }
  std::vector<std::pair<std::string, std::string>> last;
  for (const auto& e : run.executions) {
    if (closed(e.status) && e.ended_ts == last_end[e.scope]) last.emplace_back(e.scope, e.node);
  }
  for (const auto& [scope, node] : last) {
    const auto again = engine.runs.find(std::string(run_id));
    if (again == engine.runs.end() || !again->second.live()) return;
    Run& now = again->second;
    const Execution* e = now.exec_mut(scope, node);
    if (e == nullptr || !closed(e->status)) continue;
    // An edge fired when its target started (or ended) after this execution closed.
    std::set<std::size_t> fired;
    for (std::size_t i = 0; i < now.def.edges.size(); ++i) {
      const EdgeDef& edge = now.def.edges[i];
      if (edge.from != node) continue;
      const Execution* target = now.exec_mut(scope, edge.to);
      if (target != nullptr && target != e &&
          (target->started_ts >= e->ended_ts || target->ended_ts >= e->ended_ts))
        fired.insert(i);
    }
    auto events = closing_events(shared, engine, now, *e);
    if (events.empty()) continue;
    route_outputs(shared, engine, run_id, scope, node, std::move(events), fired);
  }
  check_settled(shared, engine, run_id);
  engine.keep_run(run_id);
}

}  // namespace talvo::flow
