#include "flow/nodes/finish.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/system/fs.h"
#include "core/flows/flow_targets.h"
#include "core/removals/removals.h"
#include "core/state/agent_tables.h"
#include "council/stop.h"
#include "flow/nodes/settlement.h"
#include "flow/routing/run_events.h"
#include "flow/runs.h"
#include "flow/starts/steps.h"
#include "git/git.h"
#include "store/registry/registry_records.h"

namespace talvo::flow {
namespace finish_impl {

namespace stdfs = std::filesystem;

// A chain with a folder of its own, and whether it may go.
struct ChainPlace {
  std::string workdir;
  std::optional<std::string> worktree_id;
  std::optional<std::string> branch;
  bool recyclable = false;
};

// A worktree to take off the disk with its branch.
struct Removal {
  stdfs::path repo;
  stdfs::path folder;
  std::string branch;
};

std::vector<RunAgent> run_agents(const Run& run) {
  std::vector<RunAgent> out;
  for (const auto& e : run.executions) {
    if (e.agent_id) out.push_back({e.scope, e.node, *e.agent_id});
  }
  return out;
}

// Drops the registry's record of a worktree the run used for `folder`, unless another live run
// works there, an agent sits in it, or it is not a hidden one; whether it went.
bool forget_worktree(const Recycle& plan, registry::Registry& reg, std::string_view worktree_id,
                     const stdfs::path& folder) {
  if (plan.used_elsewhere(folder)) return false;
  if (std::ranges::any_of(reg.agents, [&](const auto& a) { return a.worktree_id == worktree_id; }))
    return false;
  const auto rec = reg.worktree(worktree_id);
  if (!rec || !(*rec)->hidden) return false;
  for (auto& p : reg.projects) std::erase_if(p.worktrees, [&](const auto& w) { return w.id == worktree_id; });
  std::erase_if(reg.projects, [](const registry::ProjectRec& p) { return p.hidden && p.worktrees.empty(); });
  for (auto& t : reg.tasks) {
    if (t.worktree_id == worktree_id) t.worktree_id.reset();
  }
  return true;
}

// As `forget_worktree`, for a worktree the run made itself (its own, a mount's, a chain's: none of
// a run that borrowed its place): a record already gone is one an earlier recycle of the run, cut
// short by a kill, forgot, and counts as forgotten unless a live run works in the folder.
bool forget_made(const Recycle& plan, registry::Registry& reg, std::string_view worktree_id,
                 const stdfs::path& folder) {
  if (plan.run.borrowed || reg.worktree(worktree_id)) return forget_worktree(plan, reg, worktree_id, folder);
  return !plan.used_elsewhere(folder);
}

// Shows the worktree the run kept (and its project) among the user's worktrees.
void show_worktree(registry::Registry& reg, std::string_view worktree_id) {
  for (auto& p : reg.projects) {
    for (auto& w : p.worktrees) {
      if (w.id != worktree_id) continue;
      w.hidden = false;
      p.hidden = false;
    }
  }
}

// Removes the worktree when git agrees (clean, nothing unreferenced, not locked), then its branch;
// the folder itself is deleted in the background. A folder already gone is what a recycle that a
// kill cut short left (it was moved aside for deletion): git forgets it and the branch goes, unless
// the branch holds commits no other ref reaches, which no recycle would have left. Whether it went.
bool remove_worktree(state::RuntimeState& shared, const Removal& r) {
  std::error_code ec;
  if (stdfs::symlink_status(r.folder, ec).type() == stdfs::file_type::not_found) {
    (void)git::prune_worktrees(r.repo);
    // A branch git could not look up may be there: the worktree has not gone.
    const auto left = git::local_branch_exists(r.repo, r.branch);
    if (!left) return false;
    if (!*left) return true;
    const auto only = git::branch_only_commits(r.repo, r.branch);
    if (!only) return false;
    if (*only != 0) return false;
    return git::delete_branch(r.repo, r.branch).has_value();
  }
  const std::vector<removals::Tree> trees{{r.repo, r.folder, std::nullopt}};
  if (!removals::check_trees(trees) || !removals::remove_trees(shared.remover, trees, false)) return false;
  (void)git::delete_branch(r.repo, r.branch);
  return true;
}

// Offers the task's held event to the definition again: a start when the definition is enabled,
// its projects match and one of its entry nodes takes the event.
void offer_held(state::RuntimeState& shared, Engine& engine, const std::string& flow_id,
                const std::string& task_id) {
  const auto held = engine.held.find({flow_id, task_id});
  if (held == engine.held.end()) return;
  const bus::BusEvent event = held->second;
  engine.held.erase(held);
  engine.save_pending();
  auto def = engine.cause_def(flow_id, StartCause{.kind = StartCause::Kind::event, .task_id = task_id});
  if (!def || !def->enabled) return;
  const bool matches = shared.registry.with(
      [&](const registry::Registry& reg) { return project_matches_flow(reg, *def, event); });
  if (!matches) return;
  const auto node =
      std::ranges::find_if(def->nodes, [&](const NodeDef& n) { return entry_matches(n, event); });
  if (node == def->nodes.end()) return;
  auto started = start_or_wait(shared, engine, flow_id,
                               StartCause{.kind = StartCause::Kind::event,
                                          .node = node->id,
                                          .event = event,
                                          .task_id = event.subject.task_id});
  if (!started)
    log::write_stderr(fmt::format("flow {}: the start for task {}'s held event {} was refused: {}\n", flow_id,
                                  task_id, event.id, started.error().fmt()));
}

// What a run's end leaves to do once it is in memory.
struct Ended {
  std::vector<std::string> councils;  // still going: told to stop once the end is saved
  std::string flow_id;
  std::string title;
  std::optional<std::string> task_id;
  std::optional<std::string> notify_agent;
};

// The run's end in memory: its final status, time and recycling to do.
Ended mark_ended(Run& run, RunStatus status) {
  Ended out;
  for (const auto& e : run.executions) {
    if (e.status == ExecStatus::running && e.council_run_id) out.councils.push_back(*e.council_run_id);
  }
  const std::uint64_t now = registry::now_ms();
  if (status == RunStatus::canceled) settle_canceled_nodes(run, now);
  run.status = status;
  run.ended_ts = now;
  run.paused = false;
  run.replan.reset();
  out.flow_id = run.flow_id;
  out.title = run.def.name.empty() ? run.flow_id : run.def.name;
  out.task_id = run.task_id;
  out.notify_agent = std::exchange(run.notify_agent, std::nullopt);
  run.recycling = true;
  return out;
}

// What follows a run's end: its council runs stopped, "run.<status>" announced (a failure also to
// the notifier), its worktrees and agents taken out once the end is on disk (else the tick does it
// once it is), the plan's settlement sent, and the definition's waiting starts given their turn.
void after_end(state::RuntimeState& shared, Engine& engine, std::string_view run_id, RunStatus status,
               Ended ended) {
  if (!ended.councils.empty()) stop_councils(shared, std::move(ended.councils));
  const std::string_view word = status == RunStatus::done     ? "finished"
                                : status == RunStatus::failed ? "failed"
                                                              : "canceled";
  (void)publish_run_event(shared, engine, run_id, fmt::format("run.{}", name(status)), std::nullopt,
                          std::nullopt, fmt::format("Agentflow run {}", word), Json::object());
  if (status == RunStatus::failed && shared.notifier) {
    shared.notifier->request_permission_if_needed();
    shared.notifier->post(run_id, ended.title, "Run failed");
  }
  // What waits for the run's end (its task's held event, the definition's queue) goes on once its
  // places are out: a start for the same task finds the worktree the run left, or none.
  auto then = [id = std::string(run_id), ended = std::move(ended)](state::RuntimeState& s, Engine& e) {
    send_plan_settlement(s, e, id, ended.notify_agent);
    if (ended.task_id) offer_held(s, e, ended.flow_id, *ended.task_id);
    start_queued(s, e, ended.flow_id, false);
    s.send_event("flows.changed", Json::object());
  };
  if (engine.run_behind(run_id)) {
    then(shared, engine);
    return;
  }
  recycle_ended(shared, engine, run_id, std::move(then));
}

}  // namespace finish_impl

std::string transcript_name(std::string_view scope, std::string_view node) {
  return scope == "root" ? fmt::format("{}.json", node) : fmt::format("{}@{}.json", node, scope);
}

agent::Dropped forget_agent(state::RuntimeState& shared, registry::Registry& reg, agent::Supervisor& sup,
                            std::string_view agent_id) {
  return agent::drop_agent(shared, reg, sup, agent_id);
}

void settle_canceled_nodes(Run& run, std::uint64_t now_ms) {
  for (auto& e : run.executions) {
    if (!is_live(e.status)) continue;
    e.status = ExecStatus::canceled;
    if (e.ended_ts == 0) e.ended_ts = now_ms;
  }
}

void stop_councils(state::RuntimeState& shared, std::vector<std::string> council_run_ids) {
  for (const std::string& id : council_run_ids) council::stop_detached(shared, id, "canceled");
}

void reap_agents(state::RuntimeState& shared, const Engine& engine, std::string_view run_id,
                 const std::vector<RunAgent>& agents) {
  using namespace finish_impl;
  if (agents.empty()) return;
  std::vector<agent::Dropped> dropped;
  {
    auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
    for (const auto& a : agents) dropped.push_back(forget_agent(shared, *reg, *sup, a.agent_id));
    // The agents are stopped: that holds whatever the save does.
    registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  }
  // The transcripts are built and written with no lock but the engine's held: a large one holds up
  // nobody else. One that cannot be written is kept by the engine and written again later.
  const auto dir = engine.run_dir(run_id);
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const auto& blocks = dropped[i].blocks;
    if (blocks && dir) {
      engine.keep_file(*dir / "transcripts" / transcript_name(agents[i].scope, agents[i].node),
                       json::dump(transcript::to_json(std::span<const transcript::Block>(*blocks))));
    }
    agent::remove_files(shared, dropped[i]);
  }
}

void release_held(state::RuntimeState& shared, Engine& engine, const std::string& flow_id,
                  const std::string& task_id) {
  finish_impl::offer_held(shared, engine, flow_id, task_id);
}

bool held_for(const Engine& engine, const Run& run) {
  return run.task_id && engine.held.contains({run.flow_id, *run.task_id});
}

void release_held_after_step(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                             bool held_before) {
  const auto found = engine.runs.find(std::string(run_id));
  if (held_before || found == engine.runs.end() || found->second.live() || !found->second.task_id) return;
  const std::string flow_id = found->second.flow_id;
  const std::string task_id = *found->second.task_id;
  finish_impl::offer_held(shared, engine, flow_id, task_id);
}

Recycle plan_recycle(const Engine& engine, const Run& run) {
  Recycle plan{.run = run, .run_dir = engine.run_dir(run.id)};
  const auto note = [&](const std::string& folder) {
    if (engine.live_run_at(folder, run.id) != nullptr) plan.in_use.insert(folder);
  };
  note(run.workdir);
  for (const auto& m : run.mounts) note(m.path);
  for (const auto& s : run.scopes) note(s.workdir);
  // A checkpoint commit still running in one of its folders, or one a stop cut short that may have
  // made its commit: the run counts as touched, so the folder and what the commit leaves in it stay.
  plan.run.touched =
      plan.run.touched || engine.steps.run_busy(run.id) ||
      std::ranges::any_of(run.executions, [](const Execution& e) { return e.checkpointing.has_value(); });
  return plan;
}

bool Recycle::used_elsewhere(const stdfs::path& folder) const {
  return std::ranges::any_of(in_use, [&](const std::string& f) { return git::same_path(f, folder); });
}

bool Recycle::runs_git() const {
  if (run.def.task_id) return false;
  const bool recyclable =
      !run.touched && (run.status == RunStatus::done || run.status == RunStatus::canceled);
  const bool chains = std::ranges::any_of(run.scopes, [&](const Scope& s) {
    return s.id != "root" && s.worktree_id != run.worktree_id && s.branch && run.repo;
  });
  if (chains) return true;
  if (!recyclable) return false;
  const bool git_mounts =
      !run.borrowed && std::ranges::any_of(run.mounts, [](const RunMount& m) { return m.is_git; });
  return git_mounts || (run.repo && run.branch);
}

void take_out_places(state::RuntimeState& shared, const Recycle& plan) {
  using namespace finish_impl;
  const Run& run = plan.run;
  // A task's plan works in its task's places: only its agents went.
  if (run.def.task_id) {
    shared.send_event("registry.changed", Json::object());
    return;
  }
  const bool recyclable =
      !run.touched && (run.status == RunStatus::done || run.status == RunStatus::canceled);
  const bool own_worktree = run.worktree_id && run.repo && run.branch && !run.borrowed && run.mounts.empty();
  std::vector<ChainPlace> chains;
  for (const auto& s : run.scopes) {
    if (s.id == "root" || s.worktree_id == run.worktree_id) continue;
    chains.push_back(
        {s.workdir, s.worktree_id, s.branch, !run.scope_checkpoint(s.id) && run.scope_state(s.id) == "done"});
  }
  // The run's own worktree goes with its branch when it is clean and free; one that stays is shown
  // among its project's worktrees.
  bool own_removed = false;
  if (own_worktree && recyclable && !plan.used_elsewhere(run.workdir)) {
    const bool occupied = shared.registry.with([&](const registry::Registry& reg) {
      return std::ranges::any_of(reg.agents, [&](const auto& a) { return a.worktree_id == run.worktree_id; });
    });
    if (!occupied) own_removed = remove_worktree(shared, {*run.repo, run.workdir, *run.branch});
  }

  bool main_kept = false;
  std::vector<Removal> removals;
  {
    auto reg = shared.registry.lock();
    if (own_worktree && !own_removed) {
      show_worktree(*reg, *run.worktree_id);
      main_kept = true;
    } else if (run.worktree_id) {
      main_kept = !forget_made(plan, *reg, *run.worktree_id, run.workdir);
    }
    if (!run.borrowed) {
      for (const auto& m : run.mounts) {
        if (!m.is_git) {
          (void)forget_worktree(plan, *reg, m.worktree_id, m.path);
          continue;
        }
        const auto project = reg->project(m.project_id);
        if (!recyclable || main_kept) continue;
        if (forget_made(plan, *reg, m.worktree_id, m.path) && project && m.branch)
          removals.push_back({(*project)->path, m.path, *m.branch});
      }
    }
    for (auto& c : chains) {
      if (c.worktree_id && !forget_made(plan, *reg, *c.worktree_id, c.workdir)) c.recyclable = false;
    }
    // The run is over whatever the save does: what it let go of stays let go of.
    registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  }
  for (const auto& r : removals) (void)remove_worktree(shared, r);
  const stdfs::path workdir(run.workdir);
  // Only the hub folder inside the run's own folder goes, never a folder its links point at.
  if (recyclable && !main_kept && !run.borrowed && !run.mounts.empty() && workdir.filename() == "hub" &&
      plan.run_dir && workdir == *plan.run_dir / "hub") {
    std::error_code ec;
    stdfs::remove_all(workdir, ec);  // removes links themselves, not what they point at
  }
  for (const auto& c : chains) {
    if (c.recyclable && run.repo && c.branch)
      (void)remove_worktree(shared, {*run.repo, c.workdir, *c.branch});
  }
  if (recyclable && !main_kept && !own_worktree && run.repo && run.branch)
    (void)remove_worktree(shared, {*run.repo, workdir, *run.branch});
  shared.send_event("registry.changed", Json::object());
}

void recycle_ended(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                   std::function<void(state::RuntimeState&, Engine&)> then) {
  using namespace finish_impl;
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end()) return;
  const std::string id(run_id);
  reap_agents(shared, engine, run_id, run_agents(found->second));
  // Its end is taken out, whatever the recycle does: the flag is cleared and saved, and what waits
  // for the end goes on.
  const auto done = [id](state::RuntimeState& s, Engine& e,
                         const std::function<void(state::RuntimeState&, Engine&)>& next) {
    if (const auto run = e.runs.find(id); run != e.runs.end()) {
      run->second.recycling = false;
      e.keep_run(id);
    }
    if (next) next(s, e);
  };
  Recycle plan = plan_recycle(engine, found->second);
  if (!plan.runs_git()) {
    take_out_places(shared, plan);
    done(shared, engine, then);
    return;
  }
  // Its task counts as busy until then (`Engine::task_busy`): an event for it waits for the
  // places to be out, as it would for the run.
  const bool held_before = held_for(engine, found->second);
  engine.steps.runs.insert(id);
  auto stepped = run_step(shared, fmt::format("recycle-{}", id),
                          [plan = std::move(plan), then, done, held_before](state::RuntimeState& s) mutable {
                            take_out_places(s, plan);
                            // The exit ended its git: the run stays marked, and the next start takes
                            // its places out.
                            if (step_cut()) return;
                            auto engine = s.flows.lock();
                            engine->steps.runs.erase(plan.run.id);
                            done(s, *engine, then);
                            release_held_after_step(s, *engine, plan.run.id, held_before);
                          });
  if (stepped) return;
  // No step: the run stays marked, and the next start takes its places out.
  engine.steps.runs.erase(id);
  log::write_stderr(
      fmt::format("flow run {}: its worktrees stay until the next start: {}\n", id, stepped.error().fmt()));
  if (then) then(shared, engine);
}

void recycle_unrecycled(state::RuntimeState& shared, Engine& engine) {
  for (const auto& run_id : engine.unrecycled()) {
    // One whose recycle runs now is left to it.
    if (engine.steps.runs.contains(run_id)) continue;
    log::write_stderr(
        fmt::format("flow run {}: its end was saved before its worktrees and agents were "
                    "taken out; taking them out now\n",
                    run_id));
    recycle_ended(shared, engine, run_id, nullptr);
  }
}

void finish_run(state::RuntimeState& shared, Engine& engine, std::string_view run_id, RunStatus status) {
  using namespace finish_impl;
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end()) return;
  Ended ended = mark_ended(found->second, status);
  engine.keep_run(run_id);
  after_end(shared, engine, run_id, status, std::move(ended));
}

Saved finish_run_for_request(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                             RunStatus status) {
  using namespace finish_impl;
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end()) return {};
  RunChange change(engine, std::string(run_id));
  Ended ended = mark_ended(found->second, status);
  if (auto saved = change.commit(); !saved) return saved;
  after_end(shared, engine, run_id, status, std::move(ended));
  return {};
}

void check_settled(state::RuntimeState& shared, Engine& engine, std::string_view run_id) {
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end() || !found->second.live()) return;
  const auto& execs = found->second.executions;
  if (std::ranges::any_of(execs, [](const Execution& e) { return is_live(e.status); })) return;
  const bool failed =
      std::ranges::any_of(execs, [](const Execution& e) { return e.status == ExecStatus::failed; });
  finish_run(shared, engine, run_id, failed ? RunStatus::failed : RunStatus::done);
}

}  // namespace talvo::flow
