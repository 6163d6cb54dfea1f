// Wait-all joins: a join node runs once every forward branch into it has delivered in its chain,
// with one trigger that sums up the branches. Batch joins of runs recorded with fan-outs: the
// nodes behind a producer's "joined" edges run once every member chain of its batch is done.
#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/common/text.h"
#include "core/flows/flow_context.h"
#include "core/flows/flow_targets.h"
#include "flow/routing/run_events.h"
#include "flow/runs.h"
#include "store/flows/flow_graph.h"

namespace talvo::flow {
namespace joins_impl {

// Returns a pointer into `run.executions`, or null when the node has no execution in that chain.
// It does not outlive a change to that list, so callers look it up again rather than keep it
// across `exec_or_new`.
const Execution* exec_of(const Run& run, std::string_view scope, std::string_view node) {
  const auto it = std::ranges::find_if(
      run.executions, [&](const Execution& e) { return e.scope == scope && e.node == node; });
  return it == run.executions.end() ? nullptr : &*it;
}

// Tells a missing or non-string value (nullopt) from an empty string, and accepts data that is not
// an object.
std::optional<std::string> data_text(const Json& data, std::string_view key) {
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find(std::string(key));
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Handles both line endings: "Done\r\nmore" gives "Done", and text without a newline is taken
// whole.
std::string first_line(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(text::trim(line));
}

// `blocked`, `done` and `superseded` are neither here nor in `ended_badly`: such a node neither
// keeps a missing branch open nor is named as the cause of its loss.
bool can_still_arrive(ExecStatus s) {
  return s == ExecStatus::queued || s == ExecStatus::running || s == ExecStatus::stuck ||
         s == ExecStatus::pending;
}

bool ended_badly(ExecStatus s) { return s == ExecStatus::failed || s == ExecStatus::canceled; }

// Why the join cannot fire any more: the first required branch that is missing and can no longer
// arrive because its node, or the latest started of its upstream nodes, failed or was canceled.
std::optional<std::string> block_reason(const Run& run, const FlowDef& def, const Scope& chain,
                                        std::string_view join, const std::vector<std::size_t>& required) {
  const auto arrivals = chain.join_arrivals.find(std::string(join));
  for (const std::size_t i : required) {
    if (arrivals != chain.join_arrivals.end() && arrivals->second.by_edge.contains(i)) continue;
    const std::string& from = def.edges[i].from;
    const auto ancestors = upstream_forward_ancestors(def, from);
    // One upstream node that may still run is enough to keep the branch open, even if another has
    // already failed.
    if (std::ranges::any_of(ancestors, [&](const std::string& id) {
          const Execution* e = exec_of(run, chain.id, id);
          return e != nullptr && can_still_arrive(e->status);
        }))
      continue;
    const Execution* culprit = exec_of(run, chain.id, from);
    if (culprit == nullptr || !ended_badly(culprit->status)) {
      // The branch's own node did not end badly, so the cause is sought further up. With A failed
      // (started at 100) and B canceled (started at 200), B is named; on equal start times the
      // first one found stays.
      culprit = nullptr;
      for (const auto& id : ancestors) {
        const Execution* e = exec_of(run, chain.id, id);
        if (e != nullptr && ended_badly(e->status) &&
            (culprit == nullptr || e->started_ts > culprit->started_ts))
          culprit = e;
      }
    }
    // No bad end upstream means the branch has simply not been reached yet, which is no reason to
    // block the join.
    if (culprit == nullptr) continue;
    return fmt::format("Upstream branch \"{}\" failed to arrive: node \"{}\" ended with {}.", from,
                       culprit->node, name(culprit->status));
  }
  return std::nullopt;
}

}  // namespace joins_impl

// Consumes one arrival per required edge, builds the trigger from them and queues the join. It
// only queues: the caller must dispatch afterwards. False means nothing was changed, be it for an
// unknown run or chain, a node that is no wait-all join, or a branch still missing.
bool try_fire_wait_all(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                       std::string_view scope, std::string_view node) {
  using namespace joins_impl;
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end()) return false;
  Run& run = found->second;
  // A copy, so that `join` and the edge indexes keep their meaning while the run is changed below.
  const FlowDef def = run.def;
  const NodeDef* join = def.node(node);
  if (join == nullptr || !join->wait_all) return false;
  const auto required = forward_incoming_edges(def, node);
  if (required.empty()) return false;
  Scope* chain = run.scope_mut(scope);
  if (chain == nullptr) return false;
  const auto arrivals = chain->join_arrivals.find(std::string(node));
  if (arrivals == chain->join_arrivals.end() || arrivals->second.empty()) return false;
  if (!std::ranges::all_of(required, [&](std::size_t i) { return arrivals->second.by_edge.contains(i); }))
    return false;
  // Taken out before the erase destroys the entry. With the arrivals gone, the join cannot fire
  // twice on the same events; another round needs a new arrival on every required edge.
  EdgeEvents fired = std::move(arrivals->second);
  chain->join_arrivals.erase(arrivals);

  std::string text = fmt::format("All {} upstream branches finished:", required.size());
  Json branches = Json::array();
  for (const std::size_t i : required) {
    const bus::BusEvent& arrived = fired.by_edge.at(i);
    const std::string& from = def.edges[i].from;
    const Execution* source = exec_of(run, scope, from);
    // What the event carries wins over the execution's record, which may have moved on since. An
    // empty text counts as missing here, while for the checkpoint only an absent or non-string
    // value falls through: first to `context`, then to the execution.
    std::string branch_text = data_text(arrived.data, "text").value_or("");
    if (branch_text.empty() && source != nullptr) branch_text = source->last_text;
    std::optional<std::string> checkpoint = data_text(arrived.data, "checkpoint");
    if (!checkpoint && arrived.data.is_object() && arrived.data.contains("context"))
      checkpoint = data_text(arrived.data["context"], "checkpoint");
    if (!checkpoint && source != nullptr) checkpoint = source->checkpoint;
    const NodeDef* from_def = def.node(from);
    const std::optional<std::string> target = from_def != nullptr ? from_def->target : std::nullopt;
    // The readable text is shortened, the `branches` entry is not: a checkpoint "9f8e7d6c5b" shows
    // as "9f8e7d6" here and whole there, and only the first line of the branch's text appears.
    text += fmt::format("\n- {} (target: {}, checkpoint: {}): {}", from, target.value_or("root"),
                        checkpoint ? checkpoint->substr(0, 7) : std::string("none"), first_line(branch_text));
    branches.push_back(Json{
        {"checkpoint", checkpoint ? Json(*checkpoint) : Json(nullptr)},
        {"edge", i},
        {"event_id", arrived.id},
        {"node", from},
        {"outcome", source != nullptr && source->last_outcome ? Json(*source->last_outcome) : Json(nullptr)},
        {"target", target ? Json(*target) : Json(nullptr)},
        {"text", branch_text},
        {"topic", arrived.topic}});
  }
  const std::string summary = fmt::format("All {} upstream branches finished for {}", required.size(), node);
  Json data{{"branches", std::move(branches)}, {"text", text}};
  attach_context(run, scope, node, data);
  // Keeps the consumed events on the execution, so that `prepare_wait_all_selective_rework` can
  // hand them back when only some branches are redone.
  run.exec_or_new(scope, node).join_inputs = std::move(fired);
  const bus::BusEvent trigger =
      publish_for_routing(shared, engine, run_id, "node.wait_all", node, scope, summary, std::move(data));
  Json edges = Json::array();
  for (const std::size_t i : required) edges.push_back(i);
  // Written after publishing because the line names the trigger's id.
  engine.keep_journal(run_id, Json{{"edges", std::move(edges)},
                                   {"event_id", trigger.id},
                                   {"kind", "wait_all_joined"},
                                   {"node", std::string(node)},
                                   {"scope", std::string(scope)}});
  enqueue(engine, run_id, scope, node, trigger);
  return true;
}

// Works in two passes: first every join that has all its branches fires, then those left waiting
// are checked for branches that can no longer come. Firing first means a complete join is never
// examined as a blocked one with its arrivals still in place.
void evaluate_wait_all_joins(state::RuntimeState& shared, Engine& engine, std::string_view run_id) {
  using namespace joins_impl;
  auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end() || !found->second.live()) return;
  const FlowDef def = found->second.def;
  // Chain ids are copied, since firing and dispatching change the run whose scopes they come from.
  std::vector<std::string> chains;
  for (const auto& s : found->second.scopes) chains.push_back(s.id);
  bool fired = false;
  for (const auto& chain : chains) {
    for (const auto& n : def.nodes) {
      if (n.wait_all && try_fire_wait_all(shared, engine, run_id, chain, n.id)) fired = true;
    }
  }
  if (fired) dispatch_queued(shared, engine, run_id);

  // Dispatching may have changed the run, so it is looked up again and must still be live before
  // anything is marked.
  found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end() || !found->second.live()) return;
  Run& run = found->second;
  std::vector<std::pair<std::string, std::string>> told;  // (join, reason) newly blocked
  bool blocked_any = false;
  for (const auto& chain_id : chains) {
    const Scope* chain = run.scope_mut(chain_id);
    if (chain == nullptr) continue;
    for (const auto& n : def.nodes) {
      if (!n.wait_all) continue;
      const auto required = forward_incoming_edges(def, n.id);
      if (required.empty()) continue;
      const Execution* e = exec_of(run, chain_id, n.id);
      // A join that is done but holds new arrivals has begun another round, and that round can get
      // stuck like the first. Done without arrivals just means finished.
      const bool again = e != nullptr && e->status == ExecStatus::done && chain->join_arrivals.contains(n.id);
      if (e != nullptr && e->status != ExecStatus::blocked && e->status != ExecStatus::superseded && !again)
        continue;
      auto reason = block_reason(run, def, *chain, n.id, required);
      if (!reason) continue;
      Execution& join = run.exec_or_new(chain_id, n.id);
      chain = run.scope_mut(chain_id);
      // The same reason found again sends no second notice; a different one does, as the repair
      // may then be another.
      const bool reported = join.status == ExecStatus::blocked && join.blocked_reason == *reason;
      join.status = ExecStatus::blocked;
      join.blocked_reason = *reason;
      blocked_any = true;
      if (!reported) told.emplace_back(n.id, std::move(*reason));
    }
  }
  if (!blocked_any) return;
  // Saving is requested before any notice goes out, and also when every reason was already
  // reported.
  engine.keep_run(run_id);
  const std::string title = def.name.empty() ? run.flow_id : def.name;
  for (const auto& [join, reason] : told) {
    spawn_notify_agent(
        shared, run.notify_agent,
        fmt::format("[Task Plan Flow] Run {0} (flow \"{1}\") has node \"{2}\" blocked: {3}\n"
                    "Repair with `vesk flow rerun {0} <node>` or cancel with `vesk flow cancel {0}`.",
                    run.id, title, join, reason));
  }
}

// Readies the joins touched by redoing `target`, so that branches outside the rework need not run
// again. Say A leads to B, and both B and C lead to the join: redoing A gives back the join's old
// inputs, then drops B's. C's event stays, and the join fires once B delivers again.
void prepare_wait_all_selective_rework(Run& run, std::string_view scope, std::string_view finished,
                                       std::string_view target, std::set<std::string>& prepared) {
  using namespace joins_impl;
  const FlowDef& def = run.def;
  const auto reached = forward_reachable_from(def, target);
  for (const auto& join : def.nodes) {
    if (!join.wait_all || (join.id != finished && !reached.contains(join.id))) continue;
    EdgeEvents taken;
    // `prepared` is shared between calls, so old inputs are given back once per join. Otherwise a
    // second target's call would restore the arrivals that the first had just dropped.
    if (prepared.insert(join.id).second) {
      if (const Execution* e = exec_of(run, scope, join.id)) taken = e->join_inputs;
    }
    const auto affected = forward_reachable_from(def, target, join.id);
    Scope* chain = run.scope_mut(scope);
    if (chain == nullptr) continue;
    auto& arrivals = chain->join_arrivals[join.id].by_edge;
    // `try_emplace` lets an arrival that is already waiting win over the older input for the same
    // edge.
    for (auto& [i, event] : taken.by_edge) arrivals.try_emplace(i, std::move(event));
    std::erase_if(arrivals, [&](const auto& kv) {
      // The range check must come first: it drops an index the definition no longer has and guards
      // the lookup after it.
      return kv.first >= def.edges.size() || affected.contains(def.edges[kv.first].from);
    });
  }
}

namespace batch_joins_impl {

// The root event's label of the chain, when the chain and its root event exist.
std::optional<std::string> chain_label(const Run& run, std::string_view chain) {
  const auto it = std::ranges::find_if(run.scopes, [&](const Scope& s) { return s.id == chain; });
  if (it == run.scopes.end() || !it->root_event) return std::nullopt;
  return scope_label(*it->root_event);
}

// Describes a member by its execution that ended last; on equal end times the later one in the
// list wins. A chain without executions gives a null `last_node` and an empty `last_text`.
Json member_summary(const Run& run, const std::string& chain) {
  const Execution* last = nullptr;
  for (const auto& e : run.executions) {
    if (e.scope == chain && (last == nullptr || e.ended_ts >= last->ended_ts)) last = &e;
  }
  const auto it = std::ranges::find_if(run.scopes, [&](const Scope& s) { return s.id == chain; });
  const auto checkpoint = run.scope_checkpoint(chain);
  return Json{{"branch", it != run.scopes.end() && it->branch ? Json(*it->branch) : Json(nullptr)},
              {"checkpoint", checkpoint ? Json(*checkpoint) : Json(nullptr)},
              {"last_node", last != nullptr ? Json(last->node) : Json(nullptr)},
              {"last_text", last != nullptr ? last->last_text : std::string()},
              {"root_text", chain_label(run, chain).value_or("")},
              {"scope", chain}};
}

bool has_joined_edge(const FlowDef& def, std::string_view node) {
  return std::ranges::any_of(def.edges, [&](const EdgeDef& e) { return e.from == node && e.on == "joined"; });
}

// The first batch ready to join, after recording on producers why the others that ended cannot.
std::optional<std::size_t> ready_batch(Run& run) {
  std::optional<std::size_t> ready;
  std::optional<std::pair<std::size_t, std::string>> note;  // (batch, reason)
  for (std::size_t b = 0; b < run.batches.size() && !ready; ++b) {
    const Batch& batch = run.batches[b];
    // Batches whose producer has no "joined" edge have nothing to start, so they are neither
    // joined nor reported as incomplete.
    if (batch.joined || batch.members.empty() || !has_joined_edge(run.def, batch.producer.node)) continue;
    std::vector<std::string> unfinished;
    bool running = false;
    bool all_canceled = true;
    for (const auto& member : batch.members) {
      const std::string_view state = run.scope_state(member);
      running = running || state == "running";
      all_canceled = all_canceled && state == "canceled";
      if (state != "done") unfinished.push_back(chain_label(run, member).value_or(member));
    }
    // A running member leaves the outcome open, and a batch canceled as a whole gets no note.
    if (running || all_canceled) continue;
    if (unfinished.empty()) {
      ready = b;
      continue;
    }
    std::string names;
    for (const auto& label : unfinished) names += (names.empty() ? "" : ", ") + label;
    // With three members ending done, failed and canceled, this reads "2 of 3 branches didn't
    // finish: " and the labels of the last two. A member without a label is listed by its chain
    // id.
    note.emplace(b, fmt::format("{} of {} branches didn't finish: {}", unfinished.size(),
                                batch.members.size(), names));
  }
  if (note) {
    const BatchProducer producer = run.batches[note->first].producer;
    Execution* e = run.exec_mut(producer.scope, producer.node);
    // Only a producer that is done, or already blocked, takes the note; in any other state its
    // status stands.
    if (e != nullptr && (e->status == ExecStatus::blocked || e->status == ExecStatus::done)) {
      e->status = ExecStatus::blocked;
      e->blocked_reason = std::move(note->second);
    }
  }
  return ready;
}

}  // namespace batch_joins_impl

// Joins one batch per pass and starts over, until no batch is ready or the run is gone or no
// longer live.
void evaluate_joins(state::RuntimeState& shared, Engine& engine, std::string_view run_id) {
  using namespace batch_joins_impl;
  for (;;) {
    const auto found = engine.runs.find(std::string(run_id));
    if (found == engine.runs.end() || !found->second.live() || found->second.batches.empty()) return;
    Run& run = found->second;
    const auto ready = ready_batch(run);
    if (!ready) return;
    Batch& batch = run.batches[*ready];
    // Set before anything is published or dispatched: `ready_batch` skips joined batches, which is
    // also what ends this loop.
    batch.joined = true;
    const BatchProducer producer = batch.producer;
    // An earlier pass may have blocked the producer over unfinished members; now that all are
    // done, that reason no longer holds.
    if (Execution* e = run.exec_mut(producer.scope, producer.node);
        e != nullptr && e->status == ExecStatus::blocked) {
      e->status = ExecStatus::done;
      e->blocked_reason.reset();
    }
    Json members = Json::array();
    for (const auto& member : batch.members) members.push_back(member_summary(run, member));
    Json data{{"members", std::move(members)},
              {"text", fmt::format("{} branches finished", batch.members.size())}};
    attach_context(run, producer.scope, producer.node, data);
    const FlowDef def = run.def;
    const bus::BusEvent joined =
        publish_for_routing(shared, engine, run_id, "node.joined", producer.node, producer.scope,
                            fmt::format("{} joined its branches", producer.node), std::move(data));
    const auto back = back_edges(def);
    // Every forward "joined" edge gets the same event, in the producer's chain rather than a
    // member's. Back edges are passed over.
    for (std::size_t i = 0; i < def.edges.size(); ++i) {
      const EdgeDef& edge = def.edges[i];
      if (!back.contains(i) && edge.from == producer.node && edge.on == "joined")
        enqueue(engine, run_id, producer.scope, edge.to, joined);
    }
    // Dispatched once, after all targets are queued. `run` and `batch` are not used past this
    // point; the next pass looks the run up afresh.
    dispatch_queued(shared, engine, run_id);
  }
}

}  // namespace talvo::flow
