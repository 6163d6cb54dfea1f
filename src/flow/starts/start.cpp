// Starting runs: at once, or queued behind the definition's limit of concurrent runs.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/random.h"
#include "base/common/text.h"
#include "base/sync/threads.h"
#include "base/system/fs.h"
#include "core/makings/makings.h"
#include "flow/nodes/finish.h"
#include "flow/routing/run_events.h"
#include "flow/runs.h"
#include "flow/starts/steps.h"
#include "flow/starts/workspace.h"
#include "git/git.h"
#include "store/flows/flow_graph.h"
#include "store/flows/flow_validate.h"
#include "store/registry/registry_records.h"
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
std::optional<std::string> task_worktree(state::RuntimeState& shared, const std::string& task_id) {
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

Result<Place> provide_place(state::RuntimeState& shared, const std::optional<stdfs::path>& run_dir,
                            FlowDef& def, std::string_view run_id, const std::optional<std::string>& task_id,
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
        auto out = git::git(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
        if (!out) return fail(std::move(out.error()));
        if (!text::trim(*out).empty()) branch = std::string(text::trim(*out));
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
      auto made = setup_multi_run_workspace(shared, run_dir, task_id, def.workdir.projects, run_id);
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

// Whether making the definition's place runs a child (git, gh): a task's plan and a fixed folder
// need none, and their starts are made at once under the lock.
bool place_runs_child(const FlowDef& def) {
  return !def.task_id &&
         (def.workdir.mode == Workdir::Mode::worktree || def.workdir.mode == Workdir::Mode::multi);
}

// What a run start is made from, fixed when it begins.
struct Making {
  FlowDef def;
  StartCause cause;
  std::string run_id;
  std::optional<std::string> task_id;
  std::optional<std::string> worktree_id;
  std::optional<std::string> notify_agent;
  std::optional<stdfs::path> run_dir;
  std::vector<std::pair<std::string, std::optional<bus::BusEvent>>> first;
  StartFrom from = StartFrom::request;
  std::size_t at = 0;  // where a start taken from the queue stood in it
};

Made ready(Result<std::string> outcome) {
  std::promise<Result<std::string>> promise;
  promise.set_value(std::move(outcome));
  return promise.get_future().share();
}

// The start that the cause of this id made: its run, on disk or being made.
std::optional<Started> started_by(const Engine& engine, std::string_view flow_id, std::string_view cause_id) {
  for (const auto& [id, run] : engine.runs) {
    if (run.flow_id == flow_id && run.cause_id == cause_id) return Started{.made = ready(id)};
  }
  for (const auto& [id, starting] : engine.steps.starting) {
    if (starting.flow_id == flow_id && starting.cause_id == cause_id) return Started{.made = starting.made};
  }
  return std::nullopt;
}

// A start's outcome for those who wait for it other than a request (a request hears it from
// `Made`): a start from an event or a schedule whose run could not be saved waits in the
// definition's queue, to be tried again by the tick; one that failed otherwise is logged with its
// reason. A start taken from the queue leaves the list of those being taken; one whose run could
// not be saved waits where it stood, one that failed otherwise is logged. An event held for the
// task meanwhile, waiting for the run that failed, is offered again. A start made on a step that
// failed leaves a free slot, which the definition's queue is offered.
void settle_start(state::RuntimeState& shared, Engine& engine, const Making& m,
                  const Result<std::string>& outcome, bool stepped) {
  const std::string& flow_id = m.def.id;
  const bool unsaved = !outcome && outcome.error().kind() == error::Kind::io;
  // The start queue's file kept the cause while its run was made (a start from the queue, or one
  // from an event made on a step): it goes now, its run on disk or its start failed.
  bool taken_out = false;
  if (auto taken = engine.taking.find(flow_id); taken != engine.taking.end()) {
    taken_out = taken->second.erase_if([&](const StartCause& c) { return c.id == m.cause.id; }) > 0;
    if (taken->second.empty()) engine.taking.erase(taken);
  }
  switch (m.from) {
    case StartFrom::request: break;
    case StartFrom::event:
      if (taken_out) engine.save_pending();
      if (outcome) break;
      if (unsaved) {
        engine.note_waiting(Saved(fail(outcome.error())));
        if (engine.queue_start(flow_id, m.cause)) engine.save_pending();
      } else {
        log::write_stderr(fmt::format(
            "flow {}: the start for {} failed: {}\n", flow_id,
            m.cause.event ? fmt::format("event {}", m.cause.event->id) : std::string("its schedule"),
            outcome.error().fmt()));
      }
      break;
    case StartFrom::queue: {
      if (unsaved) {
        // Its run could not be saved: it waits where it stood, and the starts behind it with it.
        CauseQueue& back = engine.queued[flow_id];
        back.insert(std::min(m.at, back.size()), m.cause);
        engine.save_pending();
        engine.note_waiting(Saved(fail(outcome.error())));
        return;
      }
      engine.save_pending();
      if (!outcome) {
        log::write_stderr(fmt::format("flow {}: queued start failed: {}\n", flow_id, outcome.error().fmt()));
      } else {
        engine.note_waiting(Saved());
      }
      break;
    }
  }
  if (outcome) return;
  // An event held for the task while the start was made waited for a run that never came.
  if (m.task_id && engine.held.contains({flow_id, *m.task_id}) && !engine.task_busy(flow_id, *m.task_id))
    release_held(shared, engine, flow_id, *m.task_id);
  if (stepped && !unsaved) start_queued(shared, engine, flow_id, true);
}

// What committing a start leaves: its outcome, and the places to take back once the lock is let
// go (a start canceled while its place was made, or whose first save failed).
struct Committed {
  Result<std::string> outcome;
  std::optional<Recycle> take_back;
};

// Commits a start whose place is made, or failed: the run goes into the table with its first nodes
// queued and is saved, then announced and its nodes started; a run canceled meanwhile, or whose
// save fails, is taken out again and what was made for it is to be taken back, as a clean run's end
// takes it (none of a borrowed place). Lets go of the start's reservation.
Committed commit_start(state::RuntimeState& shared, Engine& engine, const Making& m, Result<Place> place) {
  StartingRun noted;
  if (const auto found = engine.steps.starting.find(m.run_id); found != engine.steps.starting.end()) {
    noted = found->second;
    engine.steps.starting.erase(found);
  }
  if (!place) return {fail(std::move(place.error())), std::nullopt};
  const FlowDef& def = m.def;
  Run run;
  run.id = m.run_id;
  run.flow_id = def.id;
  run.trigger = m.cause.trigger();
  run.status = RunStatus::running;
  run.created_ts = registry::now_ms();
  run.workdir = place->workdir;
  run.worktree_id = place->worktree_id;
  run.repo = place->repo;
  run.branch = place->branch;
  run.mounts = place->mounts;
  run.touched = place->touched;
  run.borrowed = place->borrowed;
  run.notify_agent = m.notify_agent;
  run.task_id = m.task_id;
  run.paused = noted.paused;
  if (!m.cause.id.empty()) run.cause_id = m.cause.id;
  shared.registry.with([&](const registry::Registry& reg) {
    if (m.task_id) {
      if (auto task = reg.task(*m.task_id)) {
        for (const auto& id : (*task)->project_ids()) add_unique(run.project_ids, id);
      }
    }
    for (const auto& mount : run.mounts) add_unique(run.project_ids, mount.project_id);
    for (const auto& id : flow_projects(reg, def.workdir)) add_unique(run.project_ids, id);
  });
  for (const auto& [node, event] : m.first) {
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
  // What is taken back: the run as it was made, before anything ran in it, as a canceled one.
  Run made = run;
  made.status = RunStatus::canceled;
  const auto take_back = [&] {
    Recycle plan = plan_recycle(engine, made);
    engine.forget_unsaved_run(m.run_id);
    return plan;
  };
  if (noted.canceled)
    return {fail(error::Error::msg("The run was canceled while it was being started.")), take_back()};
  RunChange change(engine, m.run_id);
  change.journal(Json{{"def", def.to_json()}, {"kind", "def"}});
  const Run& stored = engine.runs.insert_or_assign(m.run_id, std::move(run)).first->second;
  // The first nodes are saved queued with the run, so a stop right after this save still starts them.
  for (const auto& [node, event] : m.first) {
    bus::BusEvent trigger = event ? *event : start_event(stored);
    Run& live = engine.runs.at(m.run_id);
    if (!live.scopes.front().root_event) live.scopes.front().root_event = trigger;
    enqueue(engine, m.run_id, "root", node, trigger);
  }
  if (auto saved = change.commit(); !saved) return {fail(std::move(saved.error())), take_back()};
  // Readers see the run before its first nodes start their agents.
  shared.flows.publish(engine);

  const std::string summary = fmt::format("Agentflow \"{}\" started", def.name.empty() ? def.id : def.name);
  (void)publish_run_event(shared, engine, m.run_id, "run.started", std::nullopt, std::nullopt, summary,
                          Json{{"flow", def.id}});
  dispatch_queued(shared, engine, m.run_id);
  engine.keep_run(m.run_id);
  return {m.run_id, std::nullopt};
}

}  // namespace start_impl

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
    if (engine.runs.contains(id) || engine.steps.holds_id(id) || stdfs::exists(*engine.run_dir(id), ec))
      continue;
    return id;
  }
}

std::string cause_id_of(const StartCause& cause) {
  if (cause.kind == StartCause::Kind::event && cause.event && !cause.event->id.empty())
    return fmt::format("{}/{}", cause.event->id, cause.node);
  return random::uuid_v4();
}

Result<Json> Started::answer() const {
  if (queued) return Json{{"queued", true}};
  auto run = made.get();
  if (!run) return fail(std::move(run.error()));
  return Json{{"queued", false}, {"run_id", std::move(*run)}};
}

Result<Json> start_run(state::RuntimeState& shared, std::string_view flow_id, StartCause cause) {
  if (!def_id_ok(flow_id)) return fail(error::Error::msg(fmt::format("No agentflow named {}.", flow_id)));
  Result<Started> started;
  std::function<Saved()> flush;
  if (cause.id.empty()) cause.id = cause_id_of(cause);
  const std::string cause_id = cause.id;
  {
    auto engine = shared.flows.lock();
    if (cause.kind == StartCause::Kind::item && cause.task_id && engine->task_busy(flow_id, *cause.task_id))
      return fail(error::Error::msg("That task is already running in this flow."));
    started = start_or_queue(shared, *engine, flow_id, std::move(cause));
    if (started && started->queued) flush = engine->pending_flusher();
  }
  if (!started) return fail(std::move(started.error()));
  if (!flush) {
    // A run being made is answered once its first save is on disk, with no lock held meanwhile.
    auto answer = started->answer();
    if (answer || answer.error().kind() != error::Kind::io) return answer;
    // Taken from the queue and back in it, since its run could not be saved: it waits there.
    {
      auto engine = shared.flows.lock();
      if (engine->cause_known(flow_id, cause_id)) flush = engine->pending_flusher();
    }
    if (!flush) return answer;
  }
  // A queued start is answered once the file that keeps it is on disk, so no stop loses it.
  return answer_queued(shared, flow_id, cause_id, Json{{"queued", true}}, flush);
}

Result<Json> answer_queued(state::RuntimeState& shared, std::string_view flow_id, const std::string& cause_id,
                           Json queued, const std::function<Saved()>& flush) {
  Saved saved = flush();
  if (saved) return queued;
  std::function<Saved()> again;
  std::optional<Started> begun;
  {
    auto engine = shared.flows.lock();
    // Begun meanwhile: its run is on disk (or will be, and is answered then), and so the start is kept.
    begun = start_impl::started_by(*engine, flow_id, cause_id);
    if (!begun) {
      const auto queue = engine->queued.find(std::string(flow_id));
      if (queue != engine->queued.end() &&
          queue->second.erase_if([&](const StartCause& c) { return c.id == cause_id; }) > 0) {
        engine->save_pending();
        again = engine->pending_flusher();
      }
    }
  }
  if (begun) {
    if (auto run = begun->made.get()) return Json{{"queued", false}, {"run_id", std::move(*run)}};
    return fail(std::move(saved.error()));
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

Result<Started> start_or_queue(state::RuntimeState& shared, Engine& engine, std::string_view flow_id,
                               StartCause cause, StartFrom from) {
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
    // Taken from the queue at once: answered as its run (one that could not be saved waits again).
    if (auto begun = start_impl::started_by(engine, flow_id, id)) return *begun;
    return Started{.queued = true};
  }
  return Started{.made = begin_run(shared, engine, *def, std::move(cause), from)};
}

Result<void> start_or_wait(state::RuntimeState& shared, Engine& engine, std::string_view flow_id,
                           StartCause cause) {
  auto started = start_or_queue(shared, engine, flow_id, std::move(cause), StartFrom::event);
  if (!started) return fail(std::move(started.error()));
  return {};
}

Made begin_run(state::RuntimeState& shared, Engine& engine, const FlowDef& loaded, StartCause cause,
               StartFrom from, std::size_t at) {
  using namespace start_impl;
  Making m;
  m.def = loaded;
  m.from = from;
  m.at = at;
  m.run_id = new_run_id(engine);
  switch (cause.kind) {
    case StartCause::Kind::manual:
    case StartCause::Kind::plan:
    case StartCause::Kind::item:
      if (cause.kind == StartCause::Kind::plan) {
        m.task_id = cause.task_id ? cause.task_id : m.def.task_id;
        m.notify_agent = cause.notify_agent;
      } else if (cause.kind == StartCause::Kind::item) {
        m.task_id = cause.task_id;
        m.worktree_id = cause.worktree_id;
      }
      for (auto& id : entry_nodes(m.def))
        m.first.emplace_back(std::move(id),
                             cause.kind == StartCause::Kind::item ? cause.event : std::nullopt);
      break;
    case StartCause::Kind::cron: m.first.emplace_back(cause.node, std::nullopt); break;
    case StartCause::Kind::event:
      m.task_id = cause_task(cause);
      m.first.emplace_back(cause.node, cause.event);
      break;
  }
  m.cause = std::move(cause);
  if (!m.worktree_id && !m.def.task_id && m.task_id && m.def.workdir.mode == Workdir::Mode::worktree)
    m.worktree_id = task_worktree(shared, *m.task_id);
  m.run_dir = engine.run_dir(m.run_id);
  const auto refuse = [&](error::Error e) {
    Result<std::string> out = fail(std::move(e));
    settle_start(shared, engine, m, out, false);
    return ready(std::move(out));
  };
  if (m.first.empty())
    return refuse(error::Error::msg("No node to start from — every node has an incoming edge."));

  if (!place_runs_child(m.def)) {
    auto place = provide_place(shared, m.run_dir, m.def, m.run_id, m.task_id, m.worktree_id);
    auto done = commit_start(shared, engine, m, std::move(place));
    if (done.take_back) take_out_places(shared, *done.take_back);
    settle_start(shared, engine, m, done.outcome, false);
    return ready(std::move(done.outcome));
  }
  // The place's git and hooks run with no lock held, while the start is reserved: it counts among
  // the definition's live runs and its cause is known.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  Made made = promise->get_future().share();
  // A start no request waits for stays in the start queue's file until its run is on disk: a stop
  // meanwhile starts it at the next start (the event it came from counts as routed by then).
  if (from == StartFrom::event) engine.taking[m.def.id].push_back(m.cause);
  engine.steps.starting.emplace(m.run_id, StartingRun{.flow_id = m.def.id,
                                                      .plan_task = m.def.task_id,
                                                      .task_id = m.task_id,
                                                      .cause_id = m.cause.id,
                                                      .made = made});
  auto stepped =
      run_step(shared, fmt::format("start-{}", m.run_id), [m, promise](state::RuntimeState& s) mutable {
        std::optional<Result<std::string>> outcome;
        const auto fault = sync::contain([&] {
          // The worktrees the place needs are made in the start's batch, kept by the run: when it
          // settles, once the lock is let go, those the run's saved state names stay and the others
          // are taken back (a stop before it is done leaves them to the next start's recovery).
          makings::Batch batch(s.makings, fmt::format("the start of run {}", m.run_id));
          // Its git (git's add runs in the makings record's own set) and gh run as the steps' children:
          // the exit ends them, and the worktree a start leaves half made is taken back at the next
          // start (`makings::Record::recover`).
          auto place = provide_place(s, m.run_dir, m.def, m.run_id, m.task_id, m.worktree_id);
          if (!place && step_cut()) {
            // The exit ended its git: nothing of the run is on disk, and a start no request waits for
            // stays in the start queue's file, made after the next start.
            outcome = fail(error::Error::msg("The runtime stopped while the run was being started."));
            return;
          }
          Committed done;
          {
            auto engine = s.flows.lock();
            done = commit_start(s, *engine, m, std::move(place));
            settle_start(s, *engine, m, done.outcome, true);
            outcome = done.outcome;
          }
          if (done.take_back) take_out_places(s, *done.take_back);
        });
        if (fault && !outcome) {
          // What its batch could not take back is left to the next start; its reservation goes now.
          outcome = fail(error::Error::msg(fmt::format("The run's start failed: {}", *fault)));
          auto engine = s.flows.lock();
          engine->steps.starting.erase(m.run_id);
          settle_start(s, *engine, m, *outcome, true);
        }
        promise->set_value(std::move(*outcome));
      });
  if (!stepped) {
    engine.steps.starting.erase(m.run_id);
    return refuse(std::move(stepped.error()));
  }
  if (from == StartFrom::event) engine.save_pending();
  return made;
}

void start_queued(state::RuntimeState& shared, Engine& engine, const std::string& flow_id,
                  bool within_limit) {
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
    // The start queue's file keeps the cause until the run that holds it is on disk (or its start
    // failed): `settle_start` takes it out of `taking`.
    engine.taking[flow_id].push_back(cause);
    const Made made = begin_run(shared, engine, *def, std::move(cause), StartFrom::queue, at);
    if (made.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      const auto& outcome = made.get();
      // Its run could not be saved: it waits where it stood, and the starts behind it with it.
      if (!outcome && outcome.error().kind() == error::Kind::io) return;
      if (!outcome) continue;
    } else {
      engine.save_pending();
    }
    if (!within_limit) return;
  }
}

void start_waiting(state::RuntimeState& shared, Engine& engine) {
  std::vector<std::string> flows;
  for (const auto& [flow_id, queue] : engine.queued) {
    if (!queue.empty()) flows.push_back(flow_id);
  }
  for (const auto& flow_id : flows) start_queued(shared, engine, flow_id, true);
}

}  // namespace talvo::flow
