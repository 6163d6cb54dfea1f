/*
 * Decides when the execution of a flow node is over, still waiting, or in need of another prompt.
 * Frames enter through `ingest`, which finds the execution by the agent's flow tag and changes its
 * status, closes it, or passes an ended turn to `settle`. `settle` weighs the reported outcome,
 * the background work and the reminders already sent; council results take their own path through
 * `on_council_done`. `resync` walks the live runs and applies the same decisions without a frame.
 * `settle` and its helpers work on an engine the caller has locked, whereas `resync` and
 * `on_council_done` take the lock themselves and must be called without it.
 */
#include "flow/nodes/settle.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/acp/acp_term.h"
#include "agents/holder/holder.h"
#include "agents/supervisor/prompt_entry.h"
#include "core/flows/flow_context.h"
#include "council/answers.h"
#include "flow/nodes/prompts.h"
#include "flow/routing/engine.h"
#include "flow/routing/run_events.h"
#include "flow/runs.h"
#include "store/flows/flow_graph.h"

namespace talvo::flow {
namespace settle_impl {

// Limit on reminders per execution; wake-ups don't count towards it. A node that owes an outcome
// and keeps ending idle without one is reminded at count 0 and at count 1, then given up at count
// 2.
constexpr std::uint32_t kMaxNudges = 2;

// The execution a settling step works on, found again for every step.
struct Place {
  // Holds references and keys, not pointers to the run or execution, so a lookup after a publish
  // or close sees the current state. Both lookups return null once the entry is gone.
  state::RuntimeState& shared;
  Engine& engine;
  std::string run_id;
  std::string scope;
  std::string node;

  Run* run() const {
    const auto found = engine.runs.find(run_id);
    return found == engine.runs.end() ? nullptr : &found->second;
  }
  Execution* exec() const {
    Run* r = run();
    return r == nullptr ? nullptr : r->exec_mut(scope, node);
  }
};

// The text serves as both the event's summary and its `text` field. Context is added only if the
// run is still found; the event is published either way and its result is ignored.
void publish_note(const Place& p, std::string_view topic, const std::string& text) {
  Json data{{"text", text}};
  if (const Run* run = p.run()) attach_context(*run, p.scope, p.node, data);
  (void)publish_run_event(p.shared, p.engine, p.run_id, topic, p.node, p.scope, text, std::move(data));
}

void give_up(const Place& p, const NodeDef& node) {
  close_execution(p.shared, p.engine, p.run_id, p.scope, p.node,
                  fmt::format("Ended without reporting an outcome ({}).", fmt::join(node.outcomes, " / ")));
}

// Requires an execution that exists, which `settle` has checked. It arms the execution and stores
// the items, which `wake` later names as finished.
void mark_waiting(const Place& p, const std::vector<std::string>& items) {
  Execution* e = p.exec();
  const std::string message = fmt::format("Waiting on {} background task{}: {}", items.size(),
                                          items.size() == 1 ? "" : "s", fmt::join(items, "; "));
  // The message doubles as the comparison key: a further ended reply with the same items changes
  // nothing and publishes no second `node.waiting`. A changed list, say from two tasks to one,
  // gives a new message and goes through.
  if (e->armed && e->blocked_reason == message) return;
  e->blocked_reason = message;
  e->armed = true;
  e->waiting_on = items;
  p.engine.keep_run(p.run_id);
  publish_note(p, "node.waiting", message);
}

// Sends the reminder or wake-up; a failed delivery closes the execution with `failure_form`.
void deliver_reminder(const Place& p, std::string_view agent_id, const Reminder& reminder,
                      std::string_view failure_form) {
  // The callers have already updated the counters and flags. They are kept and announced only
  // after delivery; on failure the close takes over, with the send error in the `{}` of
  // `failure_form`. That form arrives as a parameter, so it needs `fmt::runtime`.
  if (auto sent = send_text(p.shared, agent_id, reminder.prompt); !sent) {
    close_execution(p.shared, p.engine, p.run_id, p.scope, p.node,
                    fmt::format(fmt::runtime(failure_form), sent.error().fmt()));
    return;
  }
  p.engine.keep_run(p.run_id);
  publish_note(p, "node.nudged", reminder.short_text);
}

// Counts the reminder before sending it and disarms the execution, so the next idle end is not
// taken for finished background work. Empty `items` select the wording that asks for the outcome.
void remind(const Place& p, const NodeDef& node, std::string_view agent_id, bool must,
            const std::vector<std::string>& items) {
  Execution* e = p.exec();
  e->nudges += 1;
  e->blocked_reason.reset();
  e->armed = false;
  deliver_reminder(p, agent_id, nudge_prompt(node, must, items), "Couldn't remind the agent to finish: {}");
}

void wake(const Place& p, const NodeDef& node, std::string_view agent_id) {
  Execution* e = p.exec();
  // Takes the names out and leaves the list empty, so the same work is not announced twice.
  // `nudges` stays as it is: a wake-up does not use up a reminder.
  const std::vector<std::string> finished = std::exchange(e->waiting_on, {});
  e->blocked_reason.reset();
  e->armed = false;
  deliver_reminder(p, agent_id, wake_prompt(node, finished),
                   "Couldn't wake the agent for its background work: {}");
}

// Whether the agent's prompt queue is busy or holds prompts.
bool queue_busy(state::RuntimeState& shared, std::string_view agent_id) {
  // One lock covers both the busy flag and the length, so they describe the same moment. An agent
  // without a slot or queue counts as not busy.
  auto sup = shared.supervisor.lock();
  const auto* slot = sup->find(agent_id);
  return slot != nullptr && slot->queue && (slot->queue->busy || sup->queue_len(agent_id) > 0);
}

// A value of the wrong type is treated like a missing one, so callers need only one fallback.
std::optional<std::string> text_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  const auto found = params.find(std::string(key));
  if (found == params.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Only a JSON `true` counts; the number 1, the string "true" and a missing key all give false.
bool true_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return false;
  const auto found = params.find(std::string(key));
  return found != params.end() && found->is_boolean() && found->get<bool>();
}

// Whether the execution's close is recorded, waiting on its checkpoint (`Execution::checkpointing`).
bool closing(const Engine& engine, std::string_view run_id, std::string_view scope, std::string_view node) {
  // Scope and node must both match, since either alone may not identify the execution. A missing
  // run or execution counts as not closing.
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end()) return false;
  const auto& execs = found->second.executions;
  const auto e =
      std::ranges::find_if(execs, [&](const Execution& x) { return x.scope == scope && x.node == node; });
  return e != execs.end() && e->checkpointing.has_value();
}

// The stuck step: a running execution whose agent waits for the user.
void mark_stuck(state::RuntimeState& shared, Engine& engine, Run& run, Execution& e) {
  // A repeated status frame finds the execution already `stuck` and stops here, so event and
  // notification go out once per wait.
  if (e.status != ExecStatus::running) return;
  e.status = ExecStatus::stuck;
  engine.keep_run(run.id);
  Json data = Json::object();
  attach_context(run, e.scope, e.node, data);
  // Copies, so the texts built after publishing don't depend on `e` still being valid.
  const std::string node = e.node;
  const std::string scope = e.scope;
  (void)publish_run_event(shared, engine, run.id, "node.stuck", node, scope,
                          fmt::format("{} is waiting for input", node), std::move(data));
  const NodeDef* def = run.def.node(node);
  const std::string target = def != nullptr && def->target ? *def->target : std::string("root");
  spawn_notify_agent(
      shared, run.notify_agent,
      fmt::format("[Agentflow] Run {0} (flow \"{1}\") needs attention: node \"{2}\" (target: {3}) "
                  "entered `stuck` waiting for user input.\nInspect with: vesk flow state {0}",
                  run.id, run.def.name.empty() ? run.flow_id : run.def.name, node, target));
}

}  // namespace settle_impl

// Tells whether the node has to choose an outcome for the run to move forward. Any `completed`
// edge makes the answer false at once, even beside outcome edges, because a plain end can then be
// routed. Outcome edges that lead back don't count: with only `outcome:retry` as a back edge the
// result is false, and adding a forward `outcome:pass` makes it true.
bool must_report(const FlowDef& def, std::string_view node) {
  const auto back = back_edges(def);
  bool outcome = false;
  // Counts by index because `back_edges` identifies edges by their position in `def.edges`.
  for (std::size_t i = 0; i < def.edges.size(); ++i) {
    const EdgeDef& edge = def.edges[i];
    if (edge.from != node) continue;
    if (edge.on == "completed") return false;
    if (edge.on.starts_with("outcome:") && !back.contains(i)) outcome = true;
  }
  return outcome;
}

// Call with the engine locked. The checks run from strongest to weakest: a step at work, a
// recorded close, an agent busy off turn, and only then the choice between closing, waking,
// waiting, reminding and giving up. `finished` matters only for an armed execution, where it
// allows the wake-up.
void settle(state::RuntimeState& shared, Engine& engine, std::string_view run_id, std::string_view scope,
            std::string_view node, std::string_view agent_id, bool finished) {
  using namespace settle_impl;
  // Its checkpoint commit runs on a step: the close is under way.
  if (engine.steps.exec_busy(run_id, scope, node)) return;
  if (closing(engine, run_id, scope, node)) {
    // Its close was decided and recorded: it goes on, whatever the agent does now.
    close_execution(shared, engine, run_id, scope, node, std::nullopt);
    return;
  }
  const holder::Offturn off = holder::offturn(agent_id);
  if (off.busy) return;
  const Place p{shared, engine, std::string(run_id), std::string(scope), std::string(node)};
  Run* run = p.run();
  if (run == nullptr) return;
  const NodeDef* found = run->def.node(node);
  Execution* e = p.exec();
  if (found == nullptr || e == nullptr) return;
  // A copy, because the steps below change the engine while still reading the definition.
  const NodeDef def = *found;
  // Background work is the holder's tasks plus the agent's live terminals; either kind keeps the
  // node from being idle.
  std::vector<std::string> items = off.tasks;
  for (auto& [id, command] : acp_term::terms().live(agent_id)) items.push_back(id);
  const bool idle = items.empty();
  const bool must = must_report(run->def, node);
  // A reported outcome closes the node even while background work runs. Without a report, only an
  // idle node that owes no outcome closes here.
  if (e->reported || (idle && !must)) {
    close_execution(shared, engine, run_id, scope, node, std::nullopt);
  } else if (idle && e->armed && finished) {
    if (e->nudges < kMaxNudges) {
      wake(p, def, agent_id);
    } else {
      give_up(p, def);
    }
  } else if (e->nudges >= 1 && !idle) {
    mark_waiting(p, items);
  } else if (e->nudges < kMaxNudges) {
    remind(p, def, agent_id, must, items);
  } else {
    give_up(p, def);
  }
}

std::optional<protocol::FlowTag> flow_tag_of(state::RuntimeState& shared, std::string_view agent_id) {
  // Returns a copy of the tag, so nothing refers to the registry after its lock is released. Empty
  // for an unknown agent and for one outside a flow.
  return shared.registry.with([&](const registry::Registry& reg) -> std::optional<protocol::FlowTag> {
    const auto agent = reg.agent(agent_id);
    return agent ? (*agent)->flow : std::nullopt;
  });
}

void on_council_done(state::RuntimeState& shared, const std::string& council_run_id) {
  // Only a council run that an agentflow node started has an execution waiting for its result.
  const auto waits = [&](const Engine& engine) {
    return std::ranges::any_of(engine.runs, [&](const auto& entry) {
      return entry.second.live() && std::ranges::any_of(entry.second.executions, [&](const Execution& e) {
               return e.status == ExecStatus::running && e.council_run_id == council_run_id;
             });
    });
  };
  // The flow and council locks are taken one after the other, never nested. The state can change
  // in between, which is why the loop below tests every condition again.
  if (!shared.flows.with(waits)) return;
  const auto run = shared.councils.with([&](const council::Engine& e) -> std::optional<council::RunState> {
    const auto it = e.runs.find(council_run_id);
    return it != e.runs.end() ? std::optional(it->second) : std::nullopt;
  });
  const auto result = run ? council::node_result(*run) : std::nullopt;
  // No result means the council run is unknown or has nothing to hand over yet; the execution
  // stays as it is.
  if (!result) return;
  auto engine = shared.flows.lock();
  for (auto& [id, run] : engine->runs) {
    if (!run.live()) continue;
    for (const Execution& e : run.executions) {
      if (e.status != ExecStatus::running || e.council_run_id != council_run_id) continue;
      std::optional<std::string> failure;
      if (result->status == council::RunStatus::failed)
        failure = result->reason.value_or("No council member replied.");
      // Own copies, since the close may change the execution that `e` refers to. Returning right
      // after it also means the loops don't continue over containers the close may have altered.
      const std::string run_id = id;
      const std::string scope = e.scope;
      const std::string node = e.node;
      close_execution(shared, *engine, run_id, scope, node, std::move(failure), result->text);
      return;
    }
  }
}

void ingest(state::RuntimeState& shared, const protocol::Frame& frame) {
  using namespace settle_impl;
  const auto* event = frame.as_event();
  if (event == nullptr) return;
  const std::string& method = event->method;
  if (method == "council.run") {
    const Json run = event->params.is_object() ? event->params.value("run", Json()) : Json();
    // A missing status defaults to `running`, so only a frame that states another status and
    // carries a string id goes on.
    if (run.is_object() && run.value("status", "running") != "running" && run.contains("run_id") &&
        run["run_id"].is_string())
      on_council_done(shared, run["run_id"].get<std::string>());
    return;
  }
  const bool stuck = method == "agent.status";
  const bool turn_done = method == "agent.settled" || method == "agent.turn_done";
  const bool turn_failed = method == "agent.turn_failed" || method == "agent.boot_failed";
  const bool unstuck = method == "agent.prompt_sent";
  if (!stuck && !turn_done && !turn_failed && !unstuck) return;
  const auto agent_id = text_param(event->params, "agent_id");
  if (!agent_id) return;
  // `agent.status` covers more than waiting for input; only `needs` marks a node stuck. A missing
  // status is dropped as well.
  if (stuck && text_param(event->params, "status") != "needs") return;
  const auto tag = flow_tag_of(shared, *agent_id);
  if (!tag) return;
  // More prompts are queued or running, so this end is not the agent's last. The registry and
  // supervisor are both consulted before the flow lock is taken.
  if (turn_done && queue_busy(shared, *agent_id)) return;
  auto engine = shared.flows.lock();
  const auto found = engine->runs.find(tag->run_id);
  if (found == engine->runs.end() || !found->second.live()) return;
  Run& run = found->second;
  Execution* e = run.exec_mut(tag->scope, tag->node_id);
  // One whose start or close runs on a step is that step's to settle; one whose close is recorded
  // goes on as recorded (the resync takes it up when no step runs it).
  if (e == nullptr || e->checkpointing || engine->steps.exec_busy(tag->run_id, tag->scope, tag->node_id))
    return;
  if (stuck) {
    mark_stuck(shared, *engine, run, *e);
  } else if (unstuck) {
    // A sent prompt only undoes `stuck`; for a running execution it changes nothing.
    if (e->status != ExecStatus::stuck) return;
    e->status = ExecStatus::running;
    engine->keep_run(run.id);
  } else if (turn_failed) {
    if (e->status != ExecStatus::running && e->status != ExecStatus::stuck) return;
    close_execution(shared, *engine, tag->run_id, tag->scope, tag->node_id,
                    text_param(event->params, "message").value_or("The turn didn't finish."));
  } else if (e->status == ExecStatus::running) {
    // A cancelled turn closes the node without a failure text and skips `settle`, so no reminder
    // follows.
    if (text_param(event->params, "stop_reason") == "cancelled") {
      close_execution(shared, *engine, tag->run_id, tag->scope, tag->node_id, std::nullopt);
    } else {
      settle(shared, *engine, tag->run_id, tag->scope, tag->node_id, *agent_id,
             true_param(event->params, "finished"));
    }
  }
}

// Works in three passes: recorded closes, council results, then agents. Each collects copies under
// the lock and acts after releasing it, because `on_council_done` and the per-entry steps lock the
// flows again.
void resync(state::RuntimeState& shared) {
  struct Entry {
    std::string run_id;
    std::string scope;
    std::string node;
    std::string agent_id;
  };
  std::vector<Entry> entries;
  std::vector<Entry> closes;  // recorded closes that no step takes now
  shared.flows.with([&](const Engine& engine) {
    for (const auto& [id, run] : engine.runs) {
      if (!run.live()) continue;
      for (const auto& e : run.executions) {
        if (e.status != ExecStatus::running) continue;
        // A recorded close is picked up only when no step is running it, and is never treated as
        // an agent's turn, so each execution lands in at most one list.
        if (e.checkpointing) {
          if (!engine.steps.exec_busy(id, e.scope, e.node)) closes.push_back({id, e.scope, e.node, {}});
        } else if (e.agent_id) {
          entries.push_back({id, e.scope, e.node, *e.agent_id});
        }
      }
    }
  });
  for (const auto& entry : closes) {
    auto engine = shared.flows.lock();
    close_execution(shared, *engine, entry.run_id, entry.scope, entry.node, std::nullopt);
  }
  std::vector<std::string> councils;
  shared.flows.with([&](const Engine& engine) {
    for (const auto& [id, run] : engine.runs) {
      if (!run.live()) continue;
      for (const auto& e : run.executions) {
        if (e.status == ExecStatus::running && e.council_run_id) councils.push_back(*e.council_run_id);
      }
    }
  });
  for (const std::string& council_run_id : councils) on_council_done(shared, council_run_id);
  for (const auto& entry : entries) {
    const bool gone = !shared.registry.with(
        [&](const registry::Registry& reg) { return reg.agent(entry.agent_id).has_value(); });
    if (gone) {
      auto engine = shared.flows.lock();
      const auto found = engine->runs.find(entry.run_id);
      if (found == engine->runs.end() || !found->second.live()) continue;
      const Execution* e = found->second.exec_mut(entry.scope, entry.node);
      // The entry may be outdated by now: the node could have ended or moved to another agent, and
      // then the missing agent is no reason to fail it.
      if (e == nullptr || e->status != ExecStatus::running || e->agent_id != entry.agent_id) continue;
      close_execution(shared, *engine, entry.run_id, entry.scope, entry.node, "The node's agent is gone.");
      continue;
    }
    {
      // This block ends the supervisor lock before the flow lock is taken. Agents with queued
      // work, still starting or without a holder are skipped and left running.
      auto sup = shared.supervisor.lock();
      const auto* slot = sup->find(entry.agent_id);
      if (slot != nullptr && slot->queue && (slot->queue->busy || sup->queue_len(entry.agent_id) > 0))
        continue;
      if (sup->is_starting(entry.agent_id) || !sup->has_holder(entry.agent_id)) continue;
    }
    auto engine = shared.flows.lock();
    const auto found = engine->runs.find(entry.run_id);
    if (found == engine->runs.end()) continue;
    const Execution* e = found->second.exec_mut(entry.scope, entry.node);
    if (e == nullptr || e->status != ExecStatus::running) continue;
    // Passes `finished` as true, so an armed node whose background work is over gets its wake-up
    // even though no frame announced it.
    settle(shared, *engine, entry.run_id, entry.scope, entry.node, entry.agent_id, true);
  }
}

}  // namespace talvo::flow
