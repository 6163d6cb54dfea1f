// Events the bus stored, offered to the engine: an event of a run belongs to that run; any other
// may start runs of the definitions that listen for it.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/text.h"
#include "base/sync/threads.h"
#include "base/system/fs.h"
#include "core/flows/flow_targets.h"
#include "core/state/hooks.h"
#include "flow/nodes/finish.h"
#include "flow/runs.h"

namespace talvo::flow {
namespace published_impl {

// What a replan request pauses a run with, and who hears of it.
struct Replan {
  std::string run_id;
  std::string title;
  std::string node;
  std::string event_id;
  std::string reason;
  std::optional<std::string> notify_agent;
};

std::string replan_reason(const bus::BusEvent& event) {
  const Json* value = nullptr;
  if (event.data.is_object()) {
    if (event.data.contains("text")) {
      value = &event.data["text"];
    } else if (event.data.contains("reason")) {
      value = &event.data["reason"];
    }
  }
  if (value != nullptr && value->is_string()) {
    const auto trimmed = text::trim(value->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (!text::trim(event.summary).empty()) return event.summary;
  return "Replan requested";
}

// The node's execution an event is for: the one whose agent sent it (in whatever chain it runs),
// else the root chain's.
Execution* emitting_exec(Run& run, std::string_view node, const bus::BusEvent& event) {
  if (const auto& agent = event.source.agent_id) {
    for (auto& e : run.executions) {
      if (e.node == node && e.agent_id == *agent) return &e;
    }
  }
  return run.exec_mut("root", node);
}

// What routing an event of a run did.
struct Taken {
  bool done = true;  // false: the run's change could not be saved and was taken back
  std::optional<Replan> replan;
};

// Journals the event in its run and records it on the node; a replan request pauses the run. A
// change to a live run is taken back whole when it cannot be saved (its journal line too), so the
// event is routed again later as if it had not been yet: nothing of it is applied twice.
Taken take_run_event(Engine& engine, const bus::BusEvent& event) {
  const std::string& run_id = *event.subject.run_id;
  const auto found = engine.runs.find(run_id);
  if (found == engine.runs.end()) return {};
  Run& run = found->second;
  const Json line{{"event", event.to_json()}, {"kind", "event"}};
  const bool replanned = event.topic == "replan_needed";
  // An event that changes no run only joins its journal.
  if (!run.live() || (!replanned && !event.subject.node_id)) {
    engine.keep_journal(run_id, line);
    return {};
  }
  RunChange change(engine, run_id);
  change.journal(line);
  std::optional<Replan> replan;
  if (replanned) {
    replan = Replan{run_id,
                    run.def.name.empty() ? run.flow_id : run.def.name,
                    event.subject.node_id.value_or("unknown"),
                    event.id,
                    replan_reason(event),
                    run.notify_agent};
    run.paused = true;
    run.replan = protocol::ReplanInfo{replan->node, replan->event_id, replan->reason};
    if (Execution* e = emitting_exec(run, replan->node, event)) {
      e->outputs.push_back(event.id);
      e->reported = true;
    }
    change.journal(Json{{"event_id", replan->event_id},
                        {"kind", "replan_needed"},
                        {"node", replan->node},
                        {"reason", replan->reason}});
  } else {
    const NodeDef* def = run.def.node(*event.subject.node_id);
    const bool declared =
        def != nullptr && std::ranges::find(def->outcomes, event.topic) != def->outcomes.end();
    if (Execution* e = emitting_exec(run, *event.subject.node_id, event)) {
      e->outputs.push_back(event.id);
      if (declared) {
        e->reported = true;
        e->last_outcome = event.topic;
      }
    }
  }
  if (auto saved = change.commit(); !saved) {
    engine.note_waiting(saved);
    return {.done = false};
  }
  engine.note_waiting(Saved());
  return {.replan = std::move(replan)};
}

// The notices of a replan request, for after the engine's lock is let go.
std::function<void()> replan_notices(state::RuntimeState& shared, Replan replan) {
  return [&shared, replan = std::move(replan)] {
    if (shared.notifier) {
      shared.notifier->request_permission_if_needed();
      shared.notifier->post(replan.run_id, replan.title,
                            fmt::format("Paused · {} requested replan: {}", replan.node, replan.reason));
    }
    spawn_notify_agent(
        shared, replan.notify_agent,
        fmt::format(
            "[Agentflow] Run {0} (flow \"{1}\") paused on `replan_needed` from node \"{2}\".\n"
            "Event ID: {3}\n"
            "Reason: {4}\n"
            "Inspect with `vesk event show {3}` and revise with `vesk flow revise {0}` (or MCP `flow` "
            "action=\"revise\").",
            replan.run_id, replan.title, replan.node, replan.event_id, replan.reason));
    shared.send_event("flows.changed", Json::object());
    shared.send_event("registry.changed", Json::object());
  };
}

}  // namespace published_impl

bool entry_matches(const NodeDef& node, const bus::BusEvent& event) {
  if (!node.event) return false;
  const auto legacy = normalize_legacy_event_topic(*node.event);
  if (legacy.value_or(*node.event) != event.topic) return false;
  if (node.provider && !node.provider->empty()) {
    if (event.source.provider != *node.provider) return false;
  } else if (legacy && event.source.provider != "github") {
    return false;
  }
  if (!node.stage && node.changes.empty()) return true;
  std::vector<std::string> changes;
  if (event.data.is_object() && event.data.contains("changes") && event.data["changes"].is_array()) {
    for (const auto& c : event.data["changes"]) {
      if (c.is_string()) changes.push_back(c.get<std::string>());
    }
  }
  const auto has = [&](std::string_view c) { return std::ranges::find(changes, c) != changes.end(); };
  if (node.stage) {
    if (!has("stage") || !event.data.contains("stage") || !event.data["stage"].is_string() ||
        event.data["stage"].get_ref<const std::string&>() != node.stage->name())
      return false;
  }
  if (!node.changes.empty() && !std::ranges::any_of(node.changes, has)) return false;
  return true;
}

void route_external(state::RuntimeState& shared, Engine& engine, std::optional<std::string_view> except,
                    const bus::BusEvent& event) {
  std::vector<FlowDef> defs;
  for (auto& def : engine.store.list()) {
    if (!def.enabled || (except && def.id == *except)) continue;
    if (std::ranges::any_of(def.nodes, [&](const NodeDef& n) { return entry_matches(n, event); }))
      defs.push_back(std::move(def));
  }
  if (defs.empty()) return;
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    auto reg = shared.registry.lock();
    for (const auto& def : defs) {
      if (!project_matches_flow(*reg, def, event)) continue;
      for (const auto& n : def.nodes) {
        if (entry_matches(n, event)) pairs.emplace_back(def.id, n.id);
      }
    }
  }
  const auto& task = event.subject.task_id;
  for (const auto& [flow_id, node_id] : pairs) {
    // An event routed again (after a restart) starts nothing it started, or queued, before.
    StartCause cause{.kind = StartCause::Kind::event, .node = node_id, .event = event, .task_id = task};
    cause.id = cause_id_of(cause);
    if (engine.cause_known(flow_id, cause.id)) continue;
    if (task) {
      const auto held = engine.held.find({flow_id, *task});
      if (held != engine.held.end() && (held->second.id == event.id || held->second.ts > event.ts)) continue;
    }
    if (task && engine.task_busy(flow_id, *task)) {
      if (const auto live = engine.live_run_of(flow_id, *task))
        engine.keep_journal(*live,
                            Json{{"event", event.to_json()}, {"kind", "task_pending"}, {"task_id", *task}});
      engine.held.insert_or_assign({flow_id, *task}, event);
      engine.save_pending();
      continue;
    }
    // A start whose run cannot be saved waits in the queue (`start_or_wait`), saved with the mark
    // of this event, so it is made once whenever the disk takes it; one refused is logged.
    if (auto started = start_or_wait(shared, engine, flow_id, std::move(cause)); !started)
      log::write_stderr(fmt::format("flow {}: the start for event {} ({}) was refused: {}\n", flow_id,
                                    event.id, event.topic, started.error().fmt()));
  }
}

void route_published(state::RuntimeState& shared, Engine& engine, const bus::BusEvent& event,
                     std::vector<std::function<void()>>& after) {
  using namespace published_impl;
  // Events come in the order of the log. What the event caused is saved with it as the last one
  // routed, once the routing is done: a save posted meanwhile names the one before, so a stop
  // before the run it began is on disk routes it again (see `reroute_stored`). An event of a run
  // whose change could not be saved is not marked: it waits in `unrouted` for the tick.
  struct SaveAfter {
    Engine& engine;
    const bus::BusEvent& event;
    bool done = true;
    ~SaveAfter() {
      engine.note_routed(event, done);
      engine.save_pending();
    }
  } save{engine, event};
  if (!event.subject.run_id) {
    route_external(shared, engine, std::nullopt, event);
    return;
  }
  auto taken = take_run_event(engine, event);
  save.done = taken.done;
  if (taken.replan) after.push_back(replan_notices(shared, std::move(*taken.replan)));
}

void reroute_stored(state::RuntimeState& shared) {
  // At start nothing else routes: no request is served and nothing has published yet, so the log
  // read here ends with the last event any earlier runtime offered.
  const std::optional<std::string> mark = shared.flows.with([](const Engine& e) { return e.routed; });
  const bus::Log log = shared.bus.with([](const bus::Bus& b) { return b.open_log(); });
  std::optional<std::vector<bus::BusEvent>> events;
  if (mark) events = log.after(*mark);
  if (events) shared.bus.lock()->recall(*events);
  if (events) {
    // The engine's own announcements are routed where they are made, and reports of how a turn
    // ended are never routed: neither is offered.
    std::erase_if(*events, [](const bus::BusEvent& e) {
      return (lifecycle(e.topic) && e.topic != "replan_needed") || bus::is_turn_report(e);
    });
  }
  // No mark: a data root that has routed nothing yet. An empty log is marked as such, so that every
  // event stored from now on is routed once even if a stop comes before the first one is; the
  // events of a log kept from before marks were kept are taken as routed.
  const std::optional<std::string> last = events ? std::nullopt : log.last_id();
  std::map<std::string, std::set<std::string>> journaled;  // by run: the events its journal holds
  for (const auto& event : events ? *events : std::vector<bus::BusEvent>()) {
    const auto& run_id = event.subject.run_id;
    if (!run_id || !fs::is_plain_component(*run_id) || !journaled.try_emplace(*run_id).second) continue;
    for (const auto& entry : read_journal(shared.paths.flows_dir() / "runs" / *run_id)) {
      if (entry.value("kind", "") == "event" && entry.contains("event") && entry["event"].is_object())
        journaled[*run_id].insert(entry["event"].value("id", ""));
    }
  }

  std::vector<std::function<void()>> after;
  std::function<Saved()> flush;
  {
    auto engine = shared.flows.lock();
    if (!events) {
      if (mark) {
        log::write_stderr(
            fmt::format("agentflow: event {} is not in the event log; no event is routed again\n", *mark));
      }
      engine->routed = last.value_or(std::string());
    } else {
      for (const auto& event : *events) {
        // An event its run's journal holds was applied to the run already.
        if (const auto& run_id = event.subject.run_id) {
          if (!journaled[*run_id].insert(event.id).second) {
            engine->note_routed(event, true);
            continue;
          }
        }
        route_published(shared, *engine, event, after);
      }
    }
    engine->save_pending();
    flush = engine->pending_flusher();
  }
  // The file names what was routed before anything is served; a write that fails is logged by
  // the writer and made again later, and the events after the mark on disk are routed again after
  // a restart, to the same effect.
  if (auto written = flush(); !written)
    log::write_stderr(fmt::format("agentflow: the routing of stored events is not on disk yet: {}\n",
                                  written.error().fmt()));
  for (auto& work : after) {
    if (const auto fault = sync::contain(work))
      log::write_stderr(fmt::format("agentflow: work after routing failed: {}\n", *fault));
  }
}

void save_kept(state::RuntimeState& shared) {
  using namespace published_impl;
  std::vector<std::function<void()>> after;
  {
    auto engine = shared.flows.lock();
    engine->save_kept();
    // Runs whose end is on disk only now give up their worktrees and agents.
    recycle_unrecycled(shared, *engine);
    bool rerouted = false;
    // In the order of the log; one that still cannot be saved holds back those after it.
    while (!engine->unrouted.empty()) {
      const bus::BusEvent event = engine->unrouted.front();
      auto taken = take_run_event(*engine, event);
      if (!taken.done) break;
      engine->note_rerouted(event.id);
      rerouted = true;
      if (taken.replan) after.push_back(replan_notices(shared, std::move(*taken.replan)));
    }
    if (rerouted) engine->save_pending();
  }
  for (auto& work : after) {
    if (const auto fault = sync::contain(work))
      log::write_stderr(fmt::format("agentflow: work after routing failed: {}\n", *fault));
  }
}

void on_published(state::RuntimeState& shared, const bus::BusEvent& event) {
  // A drainer for what nobody else routes first.
  if (shared.flows.offer(event)) start_drainer(shared, fmt::format("event {}", event.id));
}

void spawn_notify_agent(state::RuntimeState& shared, const std::optional<std::string>& agent_id,
                        std::string text) {
  if (!agent_id || text::trim(*agent_id).empty()) return;
  (void)sync::try_spawn("flow-notify", [weak = std::weak_ptr<state::RuntimeState>(shared.shared_from_this()),
                                        id = *agent_id, text = std::move(text)] {
    if (const auto held = weak.lock()) (void)hooks::deliver(*held, id, text);
  });
}

}  // namespace talvo::flow
