// Starting one queued execution and closing it.
#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "agents/backends/backend.h"
#include "agents/supervisor/boot.h"
#include "agents/supervisor/prompt_entry.h"
#include "base/common/log.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "core/flows/flow_context.h"
#include "core/flows/flow_targets.h"
#include "council/start.h"
#include "council/stop.h"
#include "flow/nodes/node_agent.h"
#include "flow/routing/run_events.h"
#include "flow/runs.h"
#include "flow/starts/steps.h"
#include "git/git.h"
#include "store/registry/registry_records.h"
#include "tasks/records/tasks.h"
#include "wire/bus_backfill.h"

namespace talvo::flow {
namespace node_exec_impl {

// The agent's last reply in its live transcript; empty without one.
std::string last_assistant_text(state::RuntimeState& shared, std::string_view agent_id) {
  const auto blocks = shared.live_transcripts.with(
      [&](const agent::LiveTranscripts& live) { return agent::blocks_of(live, agent_id); });
  if (!blocks) return {};
  for (auto it = blocks->rbegin(); it != blocks->rend(); ++it) {
    if (const auto* reply = it->as<transcript::Block::Assistant>()) return reply->text;
  }
  return {};
}

// The gate waits for the user: pending, announced, the user and the notify agent told.
void open_gate(state::RuntimeState& shared, Engine& engine, Run& run, std::string_view scope,
               std::string_view node, const ExecTarget& target, const bus::BusEvent& trigger) {
  Execution& e = run.exec_or_new(scope, node);
  e.worktree_id = target.worktree_id;
  e.status = ExecStatus::pending;
  e.rounds += 1;
  e.checkpointing.reset();
  e.started_ts = registry::now_ms();
  const std::string trigger_text = payload_text(trigger.data);
  Json data{{"text", trigger_text}};
  attach_context(run, scope, node, data);
  (void)publish_run_event(shared, engine, run.id, "gate.pending", node, scope,
                          fmt::format("{} needs approval", node), std::move(data));
  if (shared.notifier) {
    shared.notifier->request_permission_if_needed();
    shared.notifier->post(run.id, run.def.name, "Waiting for your approval");
  }
  const std::string context = text::trim(trigger.summary).empty() ? trigger_text : trigger.summary;
  spawn_notify_agent(
      shared, run.notify_agent,
      fmt::format("[Agentflow] Run {0} (flow \"{1}\") paused at approval gate \"{2}\" (gate.pending).\n"
                  "Context: {3}\n"
                  "Resolve with: vesk flow approve {0} {2} --approve|--reject",
                  run.id, run.def.name, node, context));
  engine.keep_run(run.id);
}

// The events a node sent during its execution, from the run's journal in the given order, with
// the reply's summary and the checkpoint added to its outcomes (in the bus file and the journal too;
// a journal that cannot be rewritten now is rewritten later).
std::vector<bus::BusEvent> collect_outputs(state::RuntimeState& shared, const Engine& engine,
                                           std::string_view run_id, const NodeDef* def,
                                           const std::vector<std::string>& ids, const std::string& summary,
                                           const std::optional<std::string>& checkpoint) {
  std::vector<bus::BusEvent> out;
  if (ids.empty()) return out;
  const auto dir = engine.run_dir(run_id);
  if (!dir) return out;
  std::map<std::string, bus::BusEvent, std::less<>> journaled;
  for (const auto& entry : read_journal(*dir)) {
    if (!entry.is_object() || !entry.contains("kind") || entry["kind"] != "event" || !entry.contains("event"))
      continue;
    if (auto event = bus::BusEvent::from_value(entry["event"]))
      journaled.insert_or_assign(event->id, std::move(*event));
  }
  const std::optional<std::string_view> point =
      checkpoint ? std::optional<std::string_view>(*checkpoint) : std::nullopt;
  Backfills fills;
  for (const auto& id : ids) {
    const auto found = journaled.find(id);
    if (found == journaled.end()) continue;
    bus::BusEvent event = found->second;
    const bool declared =
        def != nullptr && std::ranges::find(def->outcomes, event.topic) != def->outcomes.end();
    if (declared || event.topic.starts_with("outcome:") || text::trim(event.summary).empty()) {
      apply_outcome_backfill(event, summary, point);
      fills.insert_or_assign(id, std::pair{summary, checkpoint});
      shared.bus.lock()->patch_event(
          id, [&](bus::BusEvent& stored) { apply_outcome_backfill(stored, summary, point); });
    }
    out.push_back(std::move(event));
  }
  engine.keep_backfill(run_id, fills);
  return out;
}

// The task the run works for, as its agents are told; none without a task or when it is gone.
std::optional<TaskContext> task_context(const Run& run, const registry::Registry& reg) {
  if (!run.task_id) return std::nullopt;
  const auto task = reg.task(*run.task_id);
  if (!task) return std::nullopt;
  return TaskContext{(*task)->id, tasks::title(**task), std::string((*task)->stage.name())};
}

// The head commit of each repository the node works in, by worktree id. One with no commit, or
// whose head a failed run leaves unread, is left out: a rerun then resets nothing there.
std::map<std::string, std::string> repo_heads(const ExecTarget& target) {
  std::map<std::string, std::string> out;
  for (const auto& [worktree_id, folder] : target.git_worktrees) {
    auto head = git::head_commit(folder);
    if (!head) continue;  // a failed run: no base, so a rerun resets nothing there
    if (!*head) continue;
    out.emplace(worktree_id, std::move(**head));
  }
  return out;
}

// A new round of the agent node: counted, running, its per-round state cleared, its base commits
// taken once. The round's number.
std::uint32_t begin_round(Run& run, std::string_view scope, std::string_view node, const ExecTarget& target,
                          const std::map<std::string, std::string>& heads) {
  std::optional<std::string> own;
  if (target.worktree_id) {
    if (const auto found = heads.find(*target.worktree_id); found != heads.end()) own = found->second;
  }
  if (Scope* chain = run.scope_mut(scope); chain != nullptr && !chain->base_sha) chain->base_sha = own;
  Execution& e = run.exec_or_new(scope, node);
  e.worktree_id = target.worktree_id;
  e.rounds += 1;
  e.status = ExecStatus::running;
  e.checkpointing.reset();
  e.blocked_reason.reset();
  e.started_ts = registry::now_ms();
  e.ended_ts = 0;
  e.outputs.clear();
  e.waiting_on.clear();
  e.reported = false;
  e.armed = false;
  e.nudges = 0;
  e.last_outcome.reset();
  if (!e.base_sha) e.base_sha = own;
  if (e.base_heads.empty() && !heads.empty()) e.base_heads = heads;
  return e.rounds;
}

// The commit a closed execution leaves: a new one when the folder had changes (made even when git
// then failed, leaving no hash), else the current head.
struct Checkpoint {
  std::optional<std::string> sha;
  bool committed = false;
};

// The checkpoint that a commit begun on `head` made: the folder's head once it moved on from
// `head` (git committed while no runtime ran, or before the exit ended it); none while the head is
// still `head`, or when it went anywhere but on from it. An error when git cannot tell.
Result<std::optional<Checkpoint>> committed_since(const std::filesystem::path& folder, const std::string& head) {
  const auto now = git::head_commit(folder);
  if (!now) return fail(now.error());
  if (!*now || **now == head) return std::optional<Checkpoint>();
  const auto on = git::is_ancestor(folder, head, **now);
  if (!on) return fail(on.error());
  if (!*on) return std::optional<Checkpoint>();
  auto sha = git::head_commit(folder, true);
  if (!sha) return fail(sha.error());
  git::forget_branch_dirty(folder);
  return std::optional<Checkpoint>(Checkpoint{.sha = std::move(*sha), .committed = true});
}

// The prompt a council node puts to its council: the trigger's text, else its summary (not for a
// run's start), else a general request.
std::string council_prompt(const bus::BusEvent& trigger) {
  std::string text = payload_text(trigger.data);
  if (!text::trim(text).empty()) return text;
  if (!text::trim(trigger.summary).empty() && trigger.topic != "run.started") return trigger.summary;
  return "Work on the current working tree.";
}

// What a council node puts to its council.
council::NodeRequest council_request(const Run& run, const NodeDef& def, const ExecTarget& target,
                                     const bus::BusEvent& trigger) {
  council::NodeRequest request;
  request.council_id = std::string(text::trim(def.council.value_or("")));
  request.prompt = council_prompt(trigger);
  request.node_prompt = def.prompt;
  request.worktree_id = target.worktree_id.value_or("");
  const std::string_view where = text::trim(def.target.value_or(""));
  if ((where.empty() || where == "root") && !run.mounts.empty()) {
    council::NodeMounts mounts;
    mounts.workdir = run.workdir;
    for (const RunMount& m : run.mounts) mounts.mounts.push_back({m.alias, m.project_id, m.path});
    request.root_mounts = std::move(mounts);
  }
  return request;
}

// The council run the node asked for is under way: the node runs until it ends.
void council_started(Engine& engine, Run& run, std::string_view scope, std::string_view node,
                     const ExecTarget& target, const std::string& council_run) {
  Execution& e = run.exec_or_new(scope, node);
  e.worktree_id = target.worktree_id;
  e.status = ExecStatus::running;
  e.rounds += 1;
  e.checkpointing.reset();
  e.started_ts = registry::now_ms();
  e.council_run_id = council_run;
  e.blocked_reason.reset();
  e.ended_ts = 0;
  e.outputs.clear();
  e.reported = false;
  e.last_outcome.reset();
  engine.keep_journal(
      run.id,
      Json{{"kind", "council_started"}, {"node", node}, {"scope", scope}, {"council_run_id", council_run}});
  engine.keep_run(run.id);
}

// The run and its execution of the pair when the execution is still as a step found it (queued,
// or with the status and rounds noted) in a run that is still live; none after a cancel, a rerun or
// a new round meanwhile.
Run* still(Engine& engine, const ExecKey& key, ExecStatus status, std::uint32_t rounds) {
  const auto found = engine.runs.find(key.run_id);
  if (found == engine.runs.end() || !found->second.live()) return nullptr;
  const Execution* e = found->second.exec_mut(key.scope, key.node);
  if (e == nullptr || e->status != status || e->rounds != rounds) return nullptr;
  return &found->second;
}

// A council node asks its council and stays running until the council run ends. The council's
// snapshot of its repositories runs git: it is taken on a step, the execution reserved meanwhile.
void start_council_node(state::RuntimeState& shared, Engine& engine, Run& run, std::string_view scope,
                        std::string_view node, const NodeDef& def, const ExecTarget& target,
                        const bus::BusEvent& trigger) {
  if (!target.worktree_id) {
    close_execution(shared, engine, run.id, scope, node, std::string("Council node has no working tree."));
    return;
  }
  const ExecKey key{run.id, std::string(scope), std::string(node)};
  const std::uint32_t rounds = run.exec_or_new(scope, node).rounds;
  engine.steps.execs.insert(key);
  auto stepped = run_step(
      shared, fmt::format("council-{}", node),
      [key, rounds, target, request = council_request(run, def, target, trigger)](state::RuntimeState& s) {
        auto council_run = council::run_for_node(s, request);
        // The exit ended its git: the node stays queued, and starts after the next start.
        if (!council_run && step_cut()) return;
        auto engine = s.flows.lock();
        engine->steps.execs.erase(key);
        Run* now = still(*engine, key, ExecStatus::queued, rounds);
        if (now == nullptr) {
          // Canceled or set aside meanwhile: the council run it began stops again.
          if (council_run) council::stop_detached(s, *council_run, "canceled");
          return;
        }
        if (!council_run) {
          close_execution(s, *engine, key.run_id, key.scope, key.node, council_run.error().fmt());
          return;
        }
        council_started(*engine, *now, key.scope, key.node, target, *council_run);
      });
  if (!stepped) {
    engine.steps.execs.erase(key);
    // The runtime is stopping: the node stays queued, and starts after the next start.
    if (!steps_stopping()) close_execution(shared, engine, run.id, scope, node, stepped.error().fmt());
  }
}

// A council node's answer joins its history as one round: the round's request and the result (kept
// by the engine while it cannot be written).
void write_council_round(const Engine& engine, std::string_view run_id, std::string_view scope,
                         std::string_view node, std::uint32_t rounds, const std::string& reply) {
  const auto dir = engine.run_dir(run_id);
  if (!dir || reply.empty()) return;
  const std::uint32_t round = std::max<std::uint32_t>(rounds, 1);
  const std::filesystem::path folder =
      *dir / "transcripts" / "history" / std::string(scope) / std::string(node);
  std::vector<transcript::Block> blocks;
  blocks.emplace_back(transcript::Block::User{fmt::format("Council round {}", round), {}, {}});
  blocks.emplace_back(transcript::Block::Assistant{reply, std::nullopt});
  engine.keep_file(folder / fmt::format("round-{:04}.json", round), transcript::to_text(blocks));
}

// What an agent node's round starts from, read when it was picked and, for what runs a child,
// on its step.
struct AgentStart {
  NodeDef node;
  bus::BusEvent trigger;
  ExecTarget target;
  std::optional<TaskContext> task;
  std::optional<std::string> agent_id;  // the node's agent of earlier rounds, still registered
  std::map<std::string, std::string> heads;
  Result<void> woke;                                                      // the wake-up of a sleeping agent
  Result<backend::SpecRef> spec = fail(error::Error::msg("no backend"));  // a new agent's
};

// Whether checking the backend of a node's new agent runs a child: the node's own backend when it
// is known and was not checked within the last minute (an unknown one is refused without any), or,
// when the node names none, the workbench's default, which is checked whenever it is set.
bool backend_check_runs(state::RuntimeState& shared, const std::optional<std::string>& named) {
  if (!named) return shared.settings.lock()->default_backend.has_value();
  const auto spec = backend::get(*named);
  if (!spec) return false;
  const auto key = backend::require_cache_key(**spec, shared.config, shared.paths);
  return !key || !backend::require_cache_fresh(*key);
}

// The backend of a node's new agent, checked (on a step: the check may run its program).
Result<backend::SpecRef> checked_backend(state::RuntimeState& shared,
                                         const std::optional<std::string>& named) {
  auto spec = pick_backend(shared, named);
  if (!spec || !named) return spec;
  if (auto ok = (*spec)->require(shared.config, shared.paths); !ok) return fail(std::move(ok.error()));
  return spec;
}

// Starts the agent node's round: counted, running, its agent prompted (a new one registered and
// booted); announced as "node.started", or closed as failed when its agent cannot start.
void start_agent_round(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                       std::string_view scope, const AgentStart& start) {
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end()) return;
  Run& run = found->second;
  const std::string& node = start.node.id;
  const std::uint32_t round = begin_round(run, scope, node, start.target, start.heads);
  const NodeRound r{run, scope, start.node, start.trigger, start.target, start.task, round};
  Result<void> started;
  if (start.agent_id) {
    started = start.woke ? followup_node_agent(shared, r, *start.agent_id) : start.woke;
  } else {
    started = start.spec ? spawn_node_agent(shared, engine, r, **start.spec) : fail(start.spec.error());
  }
  if (started) {
    Json data{{"round", round}, {"cause", start.trigger.topic}};
    attach_context(run, scope, node, data);
    (void)publish_run_event(shared, engine, run_id, "node.started", node, scope,
                            fmt::format("{} started (round {})", node, round), std::move(data));
  } else {
    close_execution(shared, engine, run_id, scope, node,
                    fmt::format("Couldn't start: {}", started.error().fmt()));
  }
  engine.keep_run(run_id);
}

}  // namespace node_exec_impl

void trigger_exec(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                  std::string_view scope, std::string_view node) {
  using namespace node_exec_impl;
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end()) return;
  Run& run = found->second;
  const Execution* exec = run.exec_mut(scope, node);
  if (exec == nullptr) return;
  const NodeDef* def = run.def.node(node);
  if (def == nullptr) {
    close_execution(shared, engine, run_id, scope, node,
                    fmt::format("Node {} is no longer in this agentflow.", node));
    return;
  }
  if (!exec->last_trigger) {
    close_execution(shared, engine, run_id, scope, node,
                    fmt::format("Nothing to start: node {} has no trigger event.", node));
    return;
  }
  const NodeDef node_def = *def;
  const bus::BusEvent trigger = *exec->last_trigger;
  std::optional<TaskContext> task;
  auto target = shared.registry.with([&](const registry::Registry& reg) {
    task = task_context(run, reg);
    return resolve_run_execution_target(run, node, reg);
  });
  if (!target) {
    close_execution(shared, engine, run_id, scope, node, target.error().fmt());
    return;
  }
  if (node_def.kind == NodeKind::approval) {
    open_gate(shared, engine, run, scope, node, *target, trigger);
    return;
  }
  if (node_def.kind == NodeKind::council) {
    start_council_node(shared, engine, run, scope, node, node_def, *target, trigger);
    return;
  }
  if (node_def.kind != NodeKind::agent) {
    close_execution(shared, engine, run_id, scope, node,
                    fmt::format("Couldn't start: this runtime can't run {} nodes yet.", name(node_def.kind)));
    return;
  }
  std::optional<std::string> agent_id = run.exec_or_new(scope, node).agent_id;
  if (agent_id && !shared.registry.with(
                      [&](const registry::Registry& reg) { return reg.agent(*agent_id).has_value(); })) {
    agent_id.reset();
    run.exec_or_new(scope, node).agent_id.reset();
  }
  // A sleeping agent is marked waking now, so prompts that come while it wakes wait behind the
  // node's.
  std::optional<std::uint64_t> waking;
  if (agent_id)
    waking =
        shared.supervisor.with([&](agent::Supervisor& sup) { return agent::mark_waking(sup, *agent_id); });
  AgentStart start{
      .node = node_def, .trigger = trigger, .target = *target, .task = task, .agent_id = agent_id};
  // Inline only what runs no child: the base commits of a git folder, the check of the backend a
  // new agent runs (the node's own when it was not checked within the last minute, or the
  // workbench's default) and an agent's wake-up do, and run on a step.
  const bool check = !agent_id && backend_check_runs(shared, node_def.backend);
  const bool child = !target->git_worktrees.empty() || waking || check;
  if (!child) {
    if (!agent_id) start.spec = pick_backend(shared, node_def.backend);  // no backend to check
    start_agent_round(shared, engine, run_id, scope, start);
    return;
  }
  const ExecKey key{std::string(run_id), std::string(scope), std::string(node)};
  const std::uint32_t rounds = run.exec_or_new(scope, node).rounds;
  engine.steps.execs.insert(key);
  auto stepped = run_step(shared, fmt::format("node-{}", node),
                          [key, rounds, waking, start = std::move(start)](state::RuntimeState& s) mutable {
                            start.heads = repo_heads(start.target);
                            if (waking) start.woke = agent::resume_started_seq(s, *start.agent_id, *waking);
                            if (!start.agent_id) start.spec = checked_backend(s, start.node.backend);
                            // The exit ended what it read: the node stays queued, and starts after
                            // the next start.
                            if (step_cut()) return;
                            auto engine = s.flows.lock();
                            engine->steps.execs.erase(key);
                            // Canceled or set aside meanwhile: nothing starts.
                            if (still(*engine, key, ExecStatus::queued, rounds) == nullptr) return;
                            start_agent_round(s, *engine, key.run_id, key.scope, start);
                          });
  if (!stepped) {
    engine.steps.execs.erase(key);
    // The runtime is stopping: the node stays queued, and starts after the next start.
    if (!steps_stopping())
      close_execution(shared, engine, run_id, scope, node,
                      fmt::format("Couldn't start: {}", stepped.error().fmt()));
  }
}

namespace node_exec_impl {

// The close of an execution with its checkpoint taken (or none): records how it ended, announces
// "node.completed" or "node.failed" and routes what the node produced.
void finish_close(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                  std::string_view scope, std::string_view node, std::optional<std::string> failure,
                  std::optional<std::string> text, const Checkpoint& point) {
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end()) return;
  Run& run = found->second;
  const NodeDef* def = run.def.node(node);
  const std::string label(def != nullptr ? def->label() : node);
  const bool council = def != nullptr && def->kind == NodeKind::council;
  Execution& e = run.exec_or_new(scope, node);
  std::string reply;
  if (text) {
    reply = std::move(*text);
  } else if (failure) {
    reply = *failure;
  } else if (e.agent_id) {
    reply = last_assistant_text(shared, *e.agent_id);
  }
  if (council) write_council_round(engine, run_id, scope, node, e.rounds, reply);
  e.status = failure ? ExecStatus::failed : ExecStatus::done;
  e.blocked_reason.reset();
  e.checkpointing.reset();
  e.last_text = reply;
  e.ended_ts = registry::now_ms();
  if (point.sha) e.checkpoint = point.sha;
  const std::vector<std::string> outputs = std::exchange(e.outputs, {});
  const std::optional<std::string> checkpoint = point.sha;
  if (e.pending_trigger) {
    e.last_trigger = std::exchange(e.pending_trigger, std::nullopt);
    e.status = ExecStatus::queued;
    e.blocked_reason.reset();
  }
  if (point.committed && point.sha) {
    run.touched = true;
    engine.keep_journal(run_id,
                        Json{{"kind", "checkpoint"}, {"node", node}, {"scope", scope}, {"sha", *point.sha}});
  }
  engine.keep_run(run_id);

  const std::string summary = bus::BusEvent::summarize(reply);
  auto events = collect_outputs(shared, engine, run_id, def, outputs, summary, checkpoint);
  Json data{{"checkpoint", checkpoint ? Json(*checkpoint) : Json(nullptr)}, {"text", std::move(reply)}};
  attach_context(run, scope, node, data);
  const std::string_view word = failure ? "failed" : "completed";
  events.push_back(publish_for_routing(
      shared, engine, run_id, failure ? "node.failed" : "node.completed", node, scope,
      summary.empty() ? fmt::format("{} {}", label, word) : fmt::format("{} {}: {}", label, word, summary),
      std::move(data)));
  route_outputs(shared, engine, run_id, scope, node, std::move(events));
}

// A checkpoint step's execution, as it stood when the step began, and its recorded close.
struct CheckpointStep {
  ExecKey key;
  ExecStatus status = ExecStatus::running;
  std::uint32_t rounds = 0;
  std::string label;
  Checkpointing record;
};

// An execution that moved on while its checkpoint was taken (canceled, or its run ended): a commit
// made meanwhile still counts as the run's, and the recorded close goes.
void moved_on(Engine& engine, const ExecKey& key, const Checkpoint& point) {
  const auto run = engine.runs.find(key.run_id);
  if (run == engine.runs.end()) return;
  Execution* e = run->second.exec_mut(key.scope, key.node);
  const bool recorded = e != nullptr && e->checkpointing;
  if (e != nullptr) e->checkpointing.reset();
  if (point.committed && point.sha) {
    run->second.touched = true;
    engine.keep_journal(
        key.run_id,
        Json{{"kind", "checkpoint"}, {"node", key.node}, {"scope", key.scope}, {"sha", *point.sha}});
  } else if (!recorded) {
    return;
  }
  engine.keep_run(key.run_id);
}

// Puts on disk, before git commits, the head the commit starts from, so that a stop during the
// commit is settled from it. False, and the step ends, when the execution moved on meanwhile or
// the record could not be saved (the close then waits for the tick's resync to take it up again).
bool record_head(state::RuntimeState& shared, const CheckpointStep& step, const std::string& head) {
  auto engine = shared.flows.lock();
  Run* run = still(*engine, step.key, step.status, step.rounds);
  Execution* e = run != nullptr ? run->exec_mut(step.key.scope, step.key.node) : nullptr;
  if (e == nullptr || !e->checkpointing) {
    engine->steps.execs.erase(step.key);
    moved_on(*engine, step.key, Checkpoint{});
    return false;
  }
  RunChange change(*engine, step.key.run_id);
  e->checkpointing->head = head;
  if (auto saved = change.commit(); !saved) {
    engine->steps.execs.erase(step.key);
    log::write_stderr(
        fmt::format("flow run {}: node {} closes later, its checkpoint could not be recorded: {}\n",
                    step.key.run_id, step.key.node, saved.error().fmt()));
    return false;
  }
  return true;
}

// The checkpoint step: the commit a stop left made since the recorded head is the checkpoint; else
// the folder's changes are committed (the head recorded first; a folder with no commit yet has none
// to record), or its head is the checkpoint when it has none. The close then goes on under the
// lock, unless the execution moved on meanwhile. When the exit ended git it commits nothing: the
// next start takes the recorded close up again.
void take_checkpoint(state::RuntimeState& shared, const CheckpointStep& step) {
  const std::filesystem::path folder = step.record.folder;
  std::optional<Checkpoint> point;
  // What git could not tell, in its words: the node then fails saying so, with no checkpoint,
  // rather than taking the head for one while the folder may hold the node's work.
  std::optional<std::string> unknown;
  const auto note = [&](std::string_view what, const error::Error& error) {
    unknown = fmt::format("The checkpoint after {} could not be taken: {}: {}", step.label, what, error.fmt());
  };
  if (step.record.head) {
    if (auto since = committed_since(folder, *step.record.head)) {
      point = std::move(*since);
    } else {
      note("git could not read its commits", since.error());
    }
  }
  if (!point && !unknown) {
    point.emplace();
    const auto head = git::head_commit(folder);
    if (!head) {
      note("git could not read its head", head.error());
    } else if (const auto dirty = git::is_dirty_flag(folder); !dirty) {
      note("git gave no status of its folder", dirty.error());
    } else if (*dirty) {
      if (step_cut() || (*head && !record_head(shared, step, **head))) return;
      point->committed = true;
      if (auto sha = git::commit_all(folder, fmt::format("[vesk] checkpoint after {}", step.label))) {
        point->sha = std::move(*sha);
      } else if (*head) {
        // git may fail after its commit (a hook that runs after it, the exit ending it then).
        auto made = committed_since(folder, **head);
        if (!made) {
          note("git could not read its commits after the commit failed", made.error());
        } else if (*made) {
          point = std::move(**made);
        }
      }
    } else {
      point->sha = *head;
    }
    git::forget_branch_dirty(folder);
  }
  if (step_cut()) return;
  if (unknown) {
    point = Checkpoint{};
    log::write_stderr(fmt::format("flow run {}: node {}: {}\n", step.key.run_id, step.key.node, *unknown));
  }
  auto engine = shared.flows.lock();
  engine->steps.execs.erase(step.key);
  if (still(*engine, step.key, step.status, step.rounds) == nullptr) {
    moved_on(*engine, step.key, *point);
    return;
  }
  finish_close(shared, *engine, step.key.run_id, step.key.scope, step.key.node, unknown,
               unknown ? std::optional<std::string>() : std::optional<std::string>(step.record.reply), *point);
}

// Takes the execution's recorded close up on a step, the execution reserved meanwhile. When no step
// can start the close waits: the tick's resync, or the next start, takes it up again.
void begin_checkpoint(state::RuntimeState& shared, Engine& engine, const Run& run, const Execution& e) {
  const NodeDef* def = run.def.node(e.node);
  CheckpointStep step{.key = ExecKey{run.id, e.scope, e.node},
                      .status = e.status,
                      .rounds = e.rounds,
                      .label = std::string(def != nullptr ? def->label() : std::string_view(e.node)),
                      .record = *e.checkpointing};
  engine.steps.execs.insert(step.key);
  auto stepped = run_step(shared, fmt::format("checkpoint-{}", e.node),
                          [step](state::RuntimeState& s) { take_checkpoint(s, step); });
  if (!stepped) {
    engine.steps.execs.erase(step.key);
    log::write_stderr(
        fmt::format("flow run {}: node {} closes later, its checkpoint could not be taken now: {}\n",
                    step.key.run_id, step.key.node, stepped.error().fmt()));
  }
}

}  // namespace node_exec_impl

void close_execution(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                     std::string_view scope, std::string_view node, std::optional<std::string> failure,
                     std::optional<std::string> text) {
  using namespace node_exec_impl;
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end()) return;
  // Its start or its close runs on a step already: that step settles it.
  if (engine.steps.exec_busy(run_id, scope, node)) return;
  Run& run = found->second;
  // A close recorded already goes on as recorded, whatever ends the turn again (a resume that
  // failed after a restart, the resync): the turn did end, and its checkpoint is found or made.
  if (const Execution* e = run.exec_mut(scope, node); e != nullptr && e->checkpointing) {
    begin_checkpoint(shared, engine, run, *e);
    return;
  }
  const NodeDef* def = run.def.node(node);
  const bool council = def != nullptr && def->kind == NodeKind::council;
  std::filesystem::path folder = run.scope_workdir(scope);
  bool is_git = false;
  if (!council) {
    auto target = shared.registry.with(
        [&](const registry::Registry& reg) { return resolve_run_execution_target(run, node, reg); });
    if (target) {
      folder = target->dir;
      is_git = target->is_git;
    }
  }
  if (!is_git || failure) {
    finish_close(shared, engine, run_id, scope, node, std::move(failure), std::move(text), Checkpoint{});
    return;
  }
  // The checkpoint commit runs the repository's hooks, which may call the runtime: it is taken on a
  // step, and the close goes on under the lock once it is made, unless the execution moved on
  // meanwhile (canceled); a commit made then is still the run's. The turn's end and the close under
  // way are on disk before git runs, so that a stop meanwhile is settled at the next start.
  Execution& e = run.exec_or_new(scope, node);
  std::string reply = text         ? std::move(*text)
                      : e.agent_id ? last_assistant_text(shared, *e.agent_id)
                                   : std::string();
  RunChange change(engine, std::string(run_id));
  e.checkpointing = Checkpointing{.folder = folder.string(), .reply = std::move(reply)};
  if (auto saved = change.commit(); !saved) {
    // The node stays running: the tick's resync closes it again.
    log::write_stderr(fmt::format("flow run {}: node {} closes later, its close could not be saved: {}\n",
                                  run_id, node, saved.error().fmt()));
    return;
  }
  begin_checkpoint(shared, engine, run, e);
}

void settle_checkpoints(state::RuntimeState& shared, Engine& engine) {
  using namespace node_exec_impl;
  for (const auto& [id, run] : engine.runs) {
    for (const Execution& e : run.executions) {
      if (!e.checkpointing || engine.steps.exec_busy(id, e.scope, e.node)) continue;
      log::write_stderr(
          fmt::format("flow run {}: node {}'s close was cut short while its checkpoint was taken; "
                      "taking it up again\n",
                      id, e.node));
      begin_checkpoint(shared, engine, run, e);
    }
  }
}

}  // namespace talvo::flow
