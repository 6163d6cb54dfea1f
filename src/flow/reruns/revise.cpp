// Revising a live run: the checks that protect finished work, stopping dropped work, saving the
// next revision, carrying per-edge records over and starting what the new version adds.
#include "flow/reruns/revise.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/random.h"
#include "base/common/text.h"
#include "flow/nodes/finish.h"
#include "flow/routing/run_events.h"
#include "flow/runs.h"
#include "store/flows/flow_graph.h"
#include "store/flows/flow_validate.h"
#include "store/registry/registry.h"

namespace talvo::flow {
namespace revise_impl {

error::Error revise_msg(std::string text) { return error::Error::msg(std::move(text)); }

bool is_join(const FlowDef& def, std::string_view node) {
  const NodeDef* n = def.node(node);
  return n != nullptr && n->wait_all;
}

using EdgeKey = std::tuple<std::string, std::string, std::string>;
EdgeKey key_of(const EdgeDef& e) { return {e.from, e.to, e.on}; }

// Old edge position -> new position, for the edges the new version keeps unchanged.
std::map<std::uint64_t, std::uint64_t> carry_over(const FlowDef& old_def, const FlowDef& new_def) {
  std::map<EdgeKey, std::uint64_t> first;  // each edge of the new version at its first place
  for (std::size_t i = 0; i < new_def.edges.size(); ++i) first.try_emplace(key_of(new_def.edges[i]), i);
  std::map<std::uint64_t, std::uint64_t> out;
  for (std::size_t i = 0; i < old_def.edges.size(); ++i) {
    if (const auto same = first.find(key_of(old_def.edges[i])); same != first.end())
      out.emplace(i, same->second);
  }
  return out;
}

// The arrivals moved to their edges' new places; those over dropped edges or new back edges go.
EdgeEvents moved(const EdgeEvents& in, const std::map<std::uint64_t, std::uint64_t>& carry,
                 const std::set<std::size_t>& back) {
  EdgeEvents out;
  for (const auto& [old_pos, event] : in.by_edge) {
    const auto to = carry.find(old_pos);
    if (to == carry.end() || back.contains(to->second)) continue;
    out.by_edge.insert_or_assign(to->second, event);
  }
  return out;
}

template <typename T>
std::vector<T> carried(const std::vector<T>& old_list, std::size_t size,
                       const std::map<std::uint64_t, std::uint64_t>& carry) {
  std::vector<T> out(size, T{});
  for (const auto& [from, to] : carry) {
    if (from < old_list.size()) out[to] = old_list[from];
  }
  return out;
}

// The events each node published, from the run's journal, filed under the root chain.
std::map<std::string, std::vector<bus::BusEvent>> node_events(const Engine& engine, std::string_view run_id) {
  std::map<std::string, std::vector<bus::BusEvent>> out;
  const auto dir = engine.run_dir(run_id);
  if (!dir) return out;
  for (const auto& line : read_journal(*dir)) {
    if (!line.is_object() || !line.contains("kind") || line["kind"] != "event" || !line.contains("event"))
      continue;
    auto event = json::from_value<bus::BusEvent>(line["event"]);
    if (!event || !event->subject.node_id) continue;
    out[*event->subject.node_id].push_back(std::move(*event));
  }
  return out;
}

bus::BusEvent entry_trigger(const Run& run, std::uint64_t now) {
  bus::BusEvent e;
  e.id = random::uuid_v4();
  e.ts = now;
  e.topic = "run.started";
  e.source = bus::EventSource::flow();
  e.subject.project_ids = run.project_ids;
  e.subject.task_id = run.task_id;
  e.subject.run_id = run.id;
  e.summary = "Agentflow revised — starting newly added entry node";
  e.data = Json{{"revised", true}};
  return e;
}

struct Start {
  std::string scope;
  std::string node;
  bus::BusEvent event;
};

// What the new version starts: its entry nodes the root chain never ran, then the targets of new
// edges out of finished nodes, fed with the newest event of that node the edge takes (its reply
// whole again: the journal holds it bounded).
std::vector<Start> starts_of(Run& run, const FlowDef& old_def, const std::set<std::size_t>& back,
                             const std::map<std::string, std::vector<bus::BusEvent>>& events,
                             std::uint64_t now) {
  const FlowDef& def = run.def;
  std::vector<Start> starts;
  for (const auto& id : entry_nodes(def)) {
    if (run.exec_mut("root", id) == nullptr) starts.push_back({"root", id, entry_trigger(run, now)});
  }
  std::set<EdgeKey> old_edges;
  for (const auto& e : old_def.edges) old_edges.insert(key_of(e));
  const std::vector<Execution> done = [&] {
    std::vector<Execution> out;
    for (const auto& e : run.executions) {
      if (e.status == ExecStatus::done) out.push_back(e);
    }
    return out;
  }();
  for (const auto& e : done) {
    if (e.scope != "root") continue;
    const auto group = events.find(e.node);
    if (group == events.end()) continue;
    std::vector<const bus::BusEvent*> taken;
    for (const auto& ev : group->second) {
      if (ev.ts >= e.started_ts) taken.push_back(&ev);
    }
    if (taken.empty()) continue;
    for (std::size_t i = 0; i < def.edges.size(); ++i) {
      const EdgeDef& edge = def.edges[i];
      if (back.contains(i) || edge.from != e.node) continue;
      const bool known = old_edges.contains(key_of(edge));
      const auto newest = std::ranges::find_if(taken.rbegin(), taken.rend(), [&](const bus::BusEvent* ev) {
        return on_matches(edge.on, ev->topic);
      });
      if (newest == taken.rend()) continue;
      bus::BusEvent event = **newest;
      restore_whole_reply(event, e);
      if (is_join(def, edge.to)) {
        const Execution* joined = run.exec_mut(e.scope, edge.to);
        if (joined != nullptr && joined->status == ExecStatus::done && known) continue;
        if (Scope* chain = run.scope_mut(e.scope))
          chain->join_arrivals[edge.to].by_edge.try_emplace(i, std::move(event));
        continue;
      }
      if (known || run.exec_mut(e.scope, edge.to) != nullptr) continue;
      starts.push_back({e.scope, edge.to, std::move(event)});
    }
  }
  return starts;
}

constexpr std::string_view kBudgetReason = "This run hit its execution budget";

// Fills the keys the sender left out from `stored`.
void keep_absent(FlowDef& def, const FlowDef& stored, const std::set<std::string>& sent) {
  const auto absent = [&](const char* key) { return !sent.contains(key); };
  if (absent("name")) def.name = stored.name;
  if (absent("enabled")) def.enabled = stored.enabled;
  if (absent("max_concurrent_runs")) def.max_concurrent_runs = stored.max_concurrent_runs;
  if (absent("max_executions")) def.max_executions = stored.max_executions;
  if (absent("workdir")) def.workdir = stored.workdir;
  if (absent("task_id")) def.task_id = stored.task_id;
}

// The revision as it applies to the run: its id, folder and task, and the keys the sender left out
// (when `sent` names those it gave) from the stored definition. Refused for a run that is gone or
// over, or a definition of another id.
Result<FlowDef> fill_revision(const Engine& engine, std::string_view run_id, FlowDef def,
                              const std::optional<std::set<std::string>>& sent) {
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end()) return fail(revise_msg(fmt::format("No run {}.", run_id)));
  const Run& run = found->second;
  if (!run.live()) return fail(revise_msg("Cannot revise a run that has already ended."));
  if (text::trim(def.id).empty()) {
    def.id = run.flow_id;
  } else if (def.id != run.flow_id) {
    return fail(revise_msg(fmt::format("Flow id mismatch: run \"{}\" belongs to {}, definition has {}.",
                                       run_id, json::quote(run.flow_id), json::quote(def.id))));
  }
  if (sent) {
    const auto& task = run.def.task_id;
    auto stored = task ? engine.store.get_in_task(*task, def.id) : engine.store.get_global(def.id);
    keep_absent(def, stored ? *stored : run.def, *sent);
  }
  if (!def.task_id) def.task_id = run.def.task_id;
  if (def.workdir.mode == Workdir::Mode::fixed && def.workdir.path.empty()) def.workdir = run.def.workdir;
  return def;
}

// The node ids of the definition, each with its node.
std::unordered_map<std::string_view, const NodeDef*> nodes_by_id(const FlowDef& def) {
  std::unordered_map<std::string_view, const NodeDef*> out;
  out.reserve(def.nodes.size());
  for (const auto& n : def.nodes) out.try_emplace(n.id, &n);
  return out;
}

struct Applied {
  std::uint64_t rev = 0;  // the revision saved
  std::optional<std::string> task_id;
};

// Applies the checked revision to the live run: refused when it drops or moves a node that
// finished; otherwise saved as the next revision, the dropped work stopped and what the new
// version adds started.
Result<Applied> apply_revision(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                               FlowDef def, const std::optional<std::string>& notify_agent) {
  const Run& run = engine.runs.at(std::string(run_id));
  const auto was_nodes = nodes_by_id(run.def);
  const auto now_nodes = nodes_by_id(def);
  const auto target_in = [](const std::unordered_map<std::string_view, const NodeDef*>& nodes,
                            std::string_view node) {
    const auto n = nodes.find(node);
    return n != nodes.end() && n->second->target ? *n->second->target : std::string("root");
  };
  for (const auto& e : run.executions) {
    if (e.status != ExecStatus::done) continue;
    if (!now_nodes.contains(e.node))
      return fail(revise_msg(
          fmt::format("Cannot remove already completed node {} during revision.", json::quote(e.node))));
    const std::string was = target_in(was_nodes, e.node);
    const std::string now = target_in(now_nodes, e.node);
    if (was != now)
      return fail(
          revise_msg(fmt::format("Cannot change target of completed node {} ({} -> {}) during revision.",
                                 json::quote(e.node), json::quote(was), json::quote(now))));
  }
  std::vector<std::pair<std::string, std::string>> removed;
  std::vector<RunAgent> reap;
  std::vector<std::string> councils;
  for (const auto& e : run.executions) {
    if (now_nodes.contains(e.node) || e.status == ExecStatus::done || e.status == ExecStatus::canceled ||
        e.status == ExecStatus::superseded)
      continue;
    removed.emplace_back(e.scope, e.node);
    if (e.agent_id) reap.push_back({e.scope, e.node, *e.agent_id});
    if (e.council_run_id) councils.push_back(*e.council_run_id);
  }
  const FlowDef old_def = run.def;
  const auto events = node_events(engine, run_id);
  // The new revision is saved before anything of the run changes, and the run's change before any
  // work is stopped: a revision that cannot be saved leaves everything going as it was.
  const auto stored =
      def.task_id ? engine.store.get_in_task(*def.task_id, def.id) : engine.store.get_global(def.id);
  def.rev = !stored ? 1 : stored->rev == UINT64_MAX ? stored->rev : stored->rev + 1;
  // What was routed under the stored definition is on disk before the definition changes.
  if (auto flushed = engine.flush_pending(); !flushed) return fail(std::move(flushed.error()));
  if (auto saved = engine.store.save(def); !saved) return fail(std::move(saved.error()));

  RunChange change(engine, std::string(run_id));
  const auto back = back_edges(def);
  const auto carry = carry_over(old_def, def);
  const std::uint64_t now = registry::now_ms();
  Run& live = engine.runs.at(std::string(run_id));
  if (notify_agent) live.notify_agent = notify_agent;
  live.def = def;
  if (def.max_executions > old_def.max_executions) {
    for (auto& e : live.executions) {
      if (e.status != ExecStatus::blocked || !e.blocked_reason ||
          !e.blocked_reason->starts_with(kBudgetReason))
        continue;
      e.status = ExecStatus::queued;
      e.blocked_reason.reset();
    }
  }
  live.paused = false;
  live.replan.reset();
  for (const auto& [scope, node] : removed) {
    if (Execution* e = live.exec_mut(scope, node)) {
      e->status = ExecStatus::canceled;
      e->pending_trigger.reset();
      e->blocked_reason.reset();
      if (e->ended_ts == 0) e->ended_ts = now;
    }
  }
  for (auto& chain : live.scopes) {
    chain.traversals = carried(chain.traversals, def.edges.size(), carry);
    chain.exhausted = carried(chain.exhausted, def.edges.size(), carry);
    std::map<std::string, EdgeEvents> arrivals;
    for (const auto& [node, in] : chain.join_arrivals) {
      if (!is_join(def, node)) continue;
      if (auto kept = moved(in, carry, back); !kept.empty()) arrivals.emplace(node, std::move(kept));
    }
    chain.join_arrivals = std::move(arrivals);
  }
  for (auto& e : live.executions) {
    if (!e.join_inputs.empty()) e.join_inputs = moved(e.join_inputs, carry, back);
    if (e.status == ExecStatus::blocked && is_join(def, e.node)) e.blocked_reason.reset();
  }
  for (const auto& s : starts_of(live, old_def, back, events, now))
    enqueue(engine, run_id, s.scope, s.node, s.event);
  change.journal(
      Json{{"kind", def.task_id ? "plan_revised" : "flow_revised"}, {"flow_id", def.id}, {"rev", def.rev}});
  if (auto saved = change.commit(); !saved) {
    // The run keeps the revision it had, and so does the store.
    if (stored) {
      if (auto back_again = engine.store.save(*stored); !back_again)
        log::write_stderr(fmt::format("flow {}: revision {} stays stored, though its run refused it: {}\n",
                                      def.id, def.rev, back_again.error().fmt()));
    }
    return fail(std::move(saved.error()));
  }
  keep_no_cron_if_disabled(engine, def);
  stop_councils(shared, std::move(councils));
  if (!reap.empty()) reap_agents(shared, engine, run_id, reap);
  dispatch_queued(shared, engine, run_id);
  evaluate_wait_all_joins(shared, engine, run_id);
  check_settled(shared, engine, run_id);
  engine.keep_run(run_id);
  // A revision that enables the definition (or raises its limit) gives its waiting starts their turn.
  if (def.enabled) start_queued(shared, engine, def.id, true);
  return Applied{def.rev, engine.runs.at(std::string(run_id)).task_id};
}

}  // namespace revise_impl

std::set<std::string> sent_keys(const Json& given) {
  std::set<std::string> out;
  if (!given.is_object()) return out;
  for (const auto& [key, value] : given.items()) out.insert(key == "space_id" ? "task_id" : key);
  return out;
}

Result<Json> revise_run(state::RuntimeState& shared, std::string_view run_id, FlowDef def,
                        const std::optional<std::string>& notify_agent,
                        const std::optional<std::set<std::string>>& sent) {
  using namespace revise_impl;
  // The revision is checked without the engine's lock, so nothing else waits while a large one is;
  // it is filled in again under the lock, and checked once more when the run or its stored
  // definition changed what the check saw.
  std::optional<FlowDef> seen;
  FlowDef checked;
  Applied applied;
  for (;;) {
    {
      auto engine = shared.flows.lock();
      auto filled = fill_revision(*engine, run_id, def, sent);
      if (!filled) return fail(std::move(filled.error()));
      if (seen == *filled) {
        auto done = apply_revision(shared, *engine, run_id, checked, notify_agent);
        if (!done) return fail(std::move(done.error()));
        applied = std::move(*done);
        break;
      }
      seen = std::move(*filled);
    }
    checked = *seen;
    auto ok = shared.registry.with([&](const registry::Registry& reg) -> Result<void> {
      if (auto valid = validate(checked, reg); !valid) return valid;
      return normalize_def(checked, reg);
    });
    if (!ok) return fail(std::move(ok.error()));
  }
  shared.send_event("flows.changed", Json::object());
  shared.send_event("registry.changed", Json::object());
  return Json{{"ok", true},
              {"revised", true},
              {"run_id", std::string(run_id)},
              {"flow_id", checked.id},
              {"rev", applied.rev},
              {"task_id", applied.task_id ? Json(*applied.task_id) : Json(nullptr)}};
}

}  // namespace talvo::flow
