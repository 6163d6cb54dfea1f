// Starting runs: at once, or queued behind the definition's limit of concurrent runs.
#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/random.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "base/system/proc.h"
#include "flow/finish.h"
#include "flow/run_events.h"
#include "flow/runs.h"
#include "flow/workspace.h"
#include "git/git.h"
#include "store/flows/flow_graph.h"
#include "store/flows/flow_validate.h"
#include "store/registry/registry_records.h"
#include "store/root/procs.h"
#include "tasks/records/fixed_worktree.h"

namespace talvo::flow {
namespace start_impl {

namespace stdfs = std::filesystem;

// Where the run works, from the workspace step.
struct Place {
  std::string workdir;
  std::optional<std::string> worktree_id;
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  std::vector<RunMount> mounts;
  bool touched = false;
  bool borrowed = false;
};

// The worktree the run's task works in: its own one when usable, else the first usable one
// recorded for it.
std::optional<std::string> task_worktree(agent::Shared& shared, const std::string& task_id) {
  auto reg = shared.registry.lock();
  const auto usable = [](const registry::WorktreeRec& w) {
    std::error_code ec;
    return !w.lost && stdfs::is_directory(w.path, ec);
  };
  if (auto task = reg->task(task_id); task && (*task)->worktree_id) {
    if (auto wt = reg->worktree(*(*task)->worktree_id); wt && usable(**wt)) return (*wt)->id;
  }
  for (const auto& p : reg->projects) {
    for (const auto& w : p.worktrees) {
      if (w.task == task_id && usable(w)) return w.id;
    }
  }
  return std::nullopt;
}

Result<Place> provide_place(agent::Shared& shared, const Engine& engine, FlowDef& def,
                            std::string_view run_id, const std::optional<std::string>& task_id,
                            const std::optional<std::string>& worktree_id) {
  if (def.task_id) {
    auto root = shared.registry.with([&](const registry::Registry& reg) -> Result<PlanRoot> {
      if (auto ok = normalize_def(def, reg); !ok) return fail(std::move(ok.error()));
      return resolve_task_plan_root(reg, *def.task_id);
    });
    if (!root) return fail(std::move(root.error()));
    return Place{.workdir = root->dir.string(),
                 .worktree_id = root->worktree_id,
                 .touched = true,
                 .borrowed = worktree_id.has_value()};
  }
  switch (def.workdir.mode) {
    case Workdir::Mode::worktree: {
      if (worktree_id) {
        auto found = shared.registry.with(
            [&](const registry::Registry& reg) -> Result<std::pair<stdfs::path, stdfs::path>> {
              auto wt = reg.worktree(*worktree_id);
              if (!wt) return fail(std::move(wt.error()));
              auto project = reg.project_for_worktree(*worktree_id);
              if (!project) return fail(std::move(project.error()));
              return std::pair{(*wt)->path, (*project)->path};
            });
        if (!found) return fail(std::move(found.error()));
        const auto& [folder, repo] = *found;
        std::error_code ec;
        if (!stdfs::is_directory(folder, ec))
          return fail(error::Error::msg(fmt::format("That worktree's folder is gone: {}", folder.string())));
        std::optional<std::string> branch;
        if (auto out = git::git(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
            out && !text::trim(*out).empty())
          branch = std::string(text::trim(*out));
        return Place{.workdir = folder.string(),
                     .worktree_id = worktree_id,
                     .repo = repo.string(),
                     .branch = std::move(branch),
                     .touched = true,
                     .borrowed = true};
      }
      auto made = create_single_worktree_for_run(shared, task_id, run_id, def.workdir.project);
      if (!made) return fail(std::move(made.error()));
      return Place{.workdir = made->folder.string(),
                   .worktree_id = made->worktree_id,
                   .repo = made->repo.string(),
                   .branch = made->branch};
    }
    case Workdir::Mode::multi: {
      auto made = setup_multi_run_workspace(shared, engine, task_id, def.workdir.projects, run_id);
      if (!made) return fail(std::move(made.error()));
      Place place{.workdir = made->workdir.string(),
                  .worktree_id = made->worktree_id,
                  .mounts = std::move(made->mounts),
                  .touched = made->touched,
                  .borrowed = made->borrowed};
      if (place.mounts.size() == 1) place.branch = place.mounts.front().branch;
      return place;
    }
    case Workdir::Mode::fixed: {
      std::error_code ec;
      if (!stdfs::is_directory(def.workdir.path, ec))
        return fail(error::Error::msg(fmt::format("Folder doesn't exist: {}", def.workdir.path)));
      auto id = ensure_fixed_worktree(shared, def.workdir.path);
      if (!id) return fail(std::move(id.error()));
      return Place{.workdir = def.workdir.path, .worktree_id = std::move(*id)};
    }
  }
  return fail(error::Error::msg("Unknown workdir mode."));
}

void add_unique(std::vector<std::string>& ids, const std::string& id) {
  if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
}

// The programs the workspace steps of run starts have running: git and the hooks it runs while it
// makes a run's worktree. The exit path ends them, and the process-group book holds their groups
// so that the next start kills what a runtime that was killed outright left running; the worktree
// such a start leaves half made is removed at the next start (`sweep_unsaved_run_worktrees`).
proc::RunSet& place_runs() {
  // Never destroyed: the exit path ends it while the process's statics go away.
  static auto* runs =
      new proc::RunSet([](pid_t group) { procs::add(group); }, [](pid_t group) { procs::remove(group); });
  return *runs;
}

// How long git gets to clean up after SIGTERM (its lock files, a worktree it was still making)
// before the exit path kills it.
constexpr auto kPlaceStopGrace = std::chrono::milliseconds(300);

// The run of the definition that the cause of this id started.
std::optional<std::string> started_by(const Engine& engine, std::string_view flow_id,
                                      std::string_view cause_id) {
  for (const auto& [id, run] : engine.runs) {
    if (run.flow_id == flow_id && run.cause_id == cause_id) return id;
  }
  return std::nullopt;
}

// Takes back what a run's start made when its first save failed: the worktrees, branches and
// registry records a clean run's end takes out (none of a borrowed place), and its folder.
void take_back_place(agent::Shared& shared, Engine& engine, Run made) {
  const std::string id = made.id;
  made.status = RunStatus::canceled;
  engine.runs.insert_or_assign(id, std::move(made));
  recycle_run(shared, engine, id);
  engine.forget_unsaved_run(id);
}

}  // namespace start_impl

void end_run_starts() { start_impl::place_runs().end(start_impl::kPlaceStopGrace); }

bus::BusEvent start_event(const Run& run) {
  bus::BusEvent e;
  e.id = random::uuid_v4();
  e.ts = registry::now_ms();
  e.topic = "run.started";
  e.source = bus::EventSource::flow();
  e.subject.project_ids = run.project_ids;
  e.subject.run_id = run.id;
  e.summary = fmt::format("Agentflow \"{}\" started", run.def.name.empty() ? run.def.id : run.def.name);
  e.data = Json::object();
  return e;
}

std::string new_run_id(const Engine& engine, const std::function<std::string()>& draw) {
  namespace stdfs = std::filesystem;
  while (true) {
    const std::string uuid = draw();
    std::string id = "r" + uuid.substr(0, uuid.find('-'));
    std::error_code ec;
    if (engine.runs.contains(id) || stdfs::exists(*engine.run_dir(id), ec)) continue;
    return id;
  }
}

std::string cause_id_of(const StartCause& cause) {
  if (cause.kind == StartCause::Kind::event && cause.event && !cause.event->id.empty())
    return fmt::format("{}/{}", cause.event->id, cause.node);
  return random::uuid_v4();
}

Result<Json> start_run(agent::Shared& shared, std::string_view flow_id, StartCause cause) {
  if (!def_id_ok(flow_id)) return fail(error::Error::msg(fmt::format("No agentflow named {}.", flow_id)));
  Result<Json> started;
  std::function<Saved()> flush;
  if (cause.id.empty()) cause.id = cause_id_of(cause);
  const std::string cause_id = cause.id;
  {
    auto engine = shared.flows.lock();
    if (cause.kind == StartCause::Kind::item && cause.task_id && engine->task_busy(flow_id, *cause.task_id))
      return fail(error::Error::msg("That task is already running in this flow."));
    started = start_or_queue(shared, *engine, flow_id, std::move(cause));
    if (started && started->value("queued", false)) flush = engine->pending_flusher();
  }
  // A queued start is answered once the file that keeps it is on disk, so no stop loses it.
  if (!flush) return started;
  return answer_queued(shared, flow_id, cause_id, std::move(*started), flush);
}

Result<Json> answer_queued(agent::Shared& shared, std::string_view flow_id, const std::string& cause_id,
                           Json queued, const std::function<Saved()>& flush) {
  Saved saved = flush();
  if (saved) return queued;
  std::function<Saved()> again;
  {
    auto engine = shared.flows.lock();
    // Begun meanwhile: its run is on disk, and so the start is kept.
    if (const auto run = start_impl::started_by(*engine, flow_id, cause_id))
      return Json{{"queued", false}, {"run_id", *run}};
    const auto queue = engine->queued.find(std::string(flow_id));
    if (queue != engine->queued.end() &&
        queue->second.erase_if([&](const StartCause& c) { return c.id == cause_id; }) > 0) {
      engine->save_pending();
      again = engine->pending_flusher();
    }
  }
  // Refused once the queue without it is on disk, so no restart starts it after all.
  if (again) {
    if (auto without = again(); !without)
      log::write_stderr(
          fmt::format("flow {}: a refused start may still be in the start queue's file "
                      "until it is written again: {}\n",
                      flow_id, without.error().fmt()));
  }
  return fail(std::move(saved.error()));
}

Result<Json> start_or_queue(agent::Shared& shared, Engine& engine, std::string_view flow_id,
                            StartCause cause) {
  if (cause.id.empty()) cause.id = cause_id_of(cause);
  auto def = engine.cause_def(flow_id, cause);
  if (!def) return fail(std::move(def.error()));
  // A start never overtakes an older one that waits: behind waiting starts it queues, and when
  // there is room the queue is offered its turn, oldest first.
  const auto waiting = engine.queued.find(std::string(flow_id));
  const bool behind = waiting != engine.queued.end() && !waiting->second.empty();
  const bool room = engine.active_count(*def) < def->max_concurrent_runs;
  if (behind || !room) {
    const std::string id = cause.id;
    if (!engine.queue_start(flow_id, std::move(cause)))
      return fail(error::Error::msg(
          fmt::format("Too many starts wait for agentflow {} already; this one was dropped.", flow_id)));
    if (room) start_queued(shared, engine, std::string(flow_id), true);
    engine.save_pending();
    if (const auto run = start_impl::started_by(engine, flow_id, id))
      return Json{{"queued", false}, {"run_id", *run}};
    return Json{{"queued", true}};
  }
  auto run_id = begin_run(shared, engine, *def, std::move(cause));
  if (!run_id) return fail(std::move(run_id.error()));
  return Json{{"queued", false}, {"run_id", std::move(*run_id)}};
}

Result<Json> start_or_wait(agent::Shared& shared, Engine& engine, std::string_view flow_id,
                           StartCause cause) {
  if (cause.id.empty()) cause.id = cause_id_of(cause);
  StartCause kept = cause;
  auto started = start_or_queue(shared, engine, flow_id, std::move(cause));
  if (started || started.error().kind() != error::Kind::io) return started;
  engine.note_waiting(Saved(fail(started.error())));
  if (!engine.queue_start(flow_id, std::move(kept))) return started;
  engine.save_pending();
  return Json{{"queued", true}};
}

Result<std::string> begin_run(agent::Shared& shared, Engine& engine, const FlowDef& loaded,
                              StartCause cause) {
  using namespace start_impl;
  FlowDef def = loaded;
  const std::string run_id = new_run_id(engine);
  std::optional<std::string> task_id;
  std::optional<std::string> worktree_id;
  std::optional<std::string> notify_agent;
  std::vector<std::pair<std::string, std::optional<bus::BusEvent>>> first;
  switch (cause.kind) {
    case StartCause::Kind::manual:
    case StartCause::Kind::plan:
    case StartCause::Kind::item:
      if (cause.kind == StartCause::Kind::plan) {
        task_id = cause.task_id ? cause.task_id : def.task_id;
        notify_agent = cause.notify_agent;
      } else if (cause.kind == StartCause::Kind::item) {
        task_id = cause.task_id;
        worktree_id = cause.worktree_id;
      }
      for (auto& id : entry_nodes(def))
        first.emplace_back(std::move(id), cause.kind == StartCause::Kind::item ? cause.event : std::nullopt);
      break;
    case StartCause::Kind::cron: first.emplace_back(cause.node, std::nullopt); break;
    case StartCause::Kind::event:
      task_id = cause_task(cause);
      first.emplace_back(cause.node, cause.event);
      break;
  }
  if (!worktree_id && !def.task_id && task_id && def.workdir.mode == Workdir::Mode::worktree)
    worktree_id = task_worktree(shared, *task_id);
  if (first.empty())
    return fail(error::Error::msg("No node to start from — every node has an incoming edge."));

  auto place = [&] {
    const proc::RunSet::Bind bound(place_runs());
    return provide_place(shared, engine, def, run_id, task_id, worktree_id);
  }();
  if (!place) return fail(std::move(place.error()));

  Run run;
  run.id = run_id;
  run.flow_id = def.id;
  run.trigger = cause.trigger();
  run.status = RunStatus::running;
  run.created_ts = registry::now_ms();
  run.workdir = place->workdir;
  run.worktree_id = place->worktree_id;
  run.repo = place->repo;
  run.branch = place->branch;
  run.mounts = place->mounts;
  run.touched = place->touched;
  run.borrowed = place->borrowed;
  run.notify_agent = notify_agent;
  run.task_id = task_id;
  if (!cause.id.empty()) run.cause_id = cause.id;
  shared.registry.with([&](const registry::Registry& reg) {
    if (task_id) {
      if (auto task = reg.task(*task_id)) {
        for (const auto& id : (*task)->project_ids()) add_unique(run.project_ids, id);
      }
    }
    for (const auto& m : run.mounts) add_unique(run.project_ids, m.project_id);
    for (const auto& id : flow_projects(reg, def.workdir)) add_unique(run.project_ids, id);
  });
  for (const auto& [node, event] : first) {
    if (event) {
      for (const auto& id : event->subject.project_ids) add_unique(run.project_ids, id);
    }
  }
  Scope root;
  root.id = "root";
  root.workdir = run.workdir;
  root.worktree_id = run.worktree_id;
  root.branch = run.branch;
  root.traversals.assign(def.edges.size(), 0);
  root.exhausted.assign(def.edges.size(), false);
  run.scopes.push_back(std::move(root));
  run.def = def;
  // What a failed first save takes back: the run as it was made, before anything ran in it.
  Run made = run;
  RunChange change(engine, run_id);
  change.journal(Json{{"def", def.to_json()}, {"kind", "def"}});
  const Run& stored = engine.runs.insert_or_assign(run_id, std::move(run)).first->second;
  // The first nodes are saved queued with the run, so a stop right after this save still starts them.
  for (auto& [node, event] : first) {
    bus::BusEvent trigger = event ? *event : start_event(stored);
    Run& live = engine.runs.at(run_id);
    if (!live.scopes.front().root_event) live.scopes.front().root_event = trigger;
    enqueue(engine, run_id, "root", node, trigger);
  }
  if (auto saved = change.commit(); !saved) {
    take_back_place(shared, engine, std::move(made));
    return fail(std::move(saved.error()));
  }
  // Readers see the run before its first nodes start their agents (each may run git hooks).
  shared.flows.publish(engine);

  const std::string summary = fmt::format("Agentflow \"{}\" started", def.name.empty() ? def.id : def.name);
  (void)publish_run_event(shared, engine, run_id, "run.started", std::nullopt, std::nullopt, summary,
                          Json{{"flow", def.id}});
  dispatch_queued(shared, engine, run_id);
  engine.keep_run(run_id);
  return run_id;
}

void start_queued(agent::Shared& shared, Engine& engine, const std::string& flow_id, bool within_limit) {
  // Causes of one id may start different definitions (the plans of several tasks): one whose
  // definition is at its limit waits, and those behind it are still offered.
  std::size_t at = 0;
  while (true) {
    const auto queue = engine.queued.find(flow_id);
    if (queue == engine.queued.end() || at >= queue->second.size()) return;
    const StartCause& next = queue->second[at];
    auto def = engine.cause_def(flow_id, next);
    const bool plan = next.kind == StartCause::Kind::plan;
    // A scheduled or event start of a disabled definition waits until it is enabled again.
    const bool switched_off = def && !def->enabled && !def->task_id &&
                              (next.kind == StartCause::Kind::cron || next.kind == StartCause::Kind::event);
    if (def &&
        (switched_off || ((within_limit || plan) && engine.active_count(*def) >= def->max_concurrent_runs))) {
      ++at;
      continue;
    }
    StartCause cause = queue->second.take(at);
    if (!def) {
      engine.save_pending();
      log::write_stderr(fmt::format("flow {}: queued start dropped: {}\n", flow_id, def.error().fmt()));
      continue;
    }
    // The start queue's file keeps the cause until the run that holds it is on disk.
    const std::string id = cause.id;
    engine.taking[flow_id].push_back(cause);
    auto started = begin_run(shared, engine, *def, cause);
    if (auto taken = engine.taking.find(flow_id); taken != engine.taking.end()) {
      taken->second.erase_if([&](const StartCause& c) { return c.id == id; });
      if (taken->second.empty()) engine.taking.erase(taken);
    }
    if (!started && started.error().kind() == error::Kind::io) {
      // Its run could not be saved: it waits where it stood, and the starts behind it with it.
      CauseQueue& back = engine.queued[flow_id];
      back.insert(std::min(at, back.size()), std::move(cause));
      engine.save_pending();
      engine.note_waiting(Saved(fail(std::move(started.error()))));
      return;
    }
    engine.save_pending();
    if (!started) {
      log::write_stderr(fmt::format("flow {}: queued start failed: {}\n", flow_id, started.error().fmt()));
      continue;
    }
    engine.note_waiting(Saved());
    if (!within_limit) return;
  }
}

void start_waiting(agent::Shared& shared, Engine& engine) {
  std::vector<std::string> flows;
  for (const auto& [flow_id, queue] : engine.queued) {
    if (!queue.empty()) flows.push_back(flow_id);
  }
  for (const auto& flow_id : flows) start_queued(shared, engine, flow_id, true);
}

}  // namespace talvo::flow
