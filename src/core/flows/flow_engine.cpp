#include "core/flows/flow_engine.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "git/git.h"
#include "store/registry/registry_records.h"
#include "wire/bus_backfill.h"

namespace talvo::flow {

namespace stdfs = std::filesystem;

namespace {

// The pending file's tables, or nothing of it when any part fails to read.
void engine_load_pending(Engine& e, const stdfs::path& file) {
  auto text = fs::read_file(file);
  auto doc = json::parse(text ? std::string_view(*text) : std::string_view());
  if (!doc || !doc->root().is_object()) return;
  const Json& v = doc->root();
  PendingFile pending;
  if (v.contains("starts") || v.contains("tasks")) {
    auto read = json::from_value<PendingFile>(v, &*doc);
    if (!read) return;
    pending = std::move(*read);
  } else {
    auto read = json::from_value<std::map<std::string, std::vector<StartCause>>>(v, &*doc);
    if (!read) return;
    pending.starts = std::move(*read);
  }
  for (auto& [flow, causes] : pending.starts) {
    e.queued[flow];  // an emptied queue stays listed
    for (auto& cause : causes) e.queue_start(flow, std::move(cause));
  }
  for (auto& t : pending.tasks) e.held.insert_or_assign({t.flow, t.task}, std::move(t.event));
  e.routed = std::move(pending.routed);
}

// How an agent to bring back is known among those of the state loaded at start.
std::string resume_key(const ResumeAgent& a) {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}", a.run_id, a.scope, a.node, a.agent_id);
}

// The journal's lines, each without its line ending ("\r\n" or "\n").
template <class F>
void engine_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    auto line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    start = end + 1;
  }
}

}  // namespace

Engine Engine::load(const paths::Paths& paths) {
  Engine e(paths);
  std::error_code ec;
  stdfs::directory_iterator it(paths.flows_dir() / "runs", ec);
  if (!ec) {
    std::vector<stdfs::path> unsaved;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      auto text = fs::read_file(it->path() / "state.json");
      if (!text) {
        // A stop inside a run's first save: its start was never answered, nothing refers to it.
        // A stop right after its folder was made leaves the folder empty.
        std::error_code none;
        if (!stdfs::exists(it->path() / "state.json", none) && !none &&
            (stdfs::is_regular_file(it->path() / "journal.jsonl", none) ||
             (it->is_directory(none) && stdfs::is_empty(it->path(), none) && !none)))
          unsaved.push_back(it->path());
        continue;
      }
      auto run = Run::from_text(*text);
      if (!run) continue;
      run->migrate();
      std::string id = run->id;
      e.runs.insert_or_assign(std::move(id), std::move(*run));
    }
    for (const auto& folder : unsaved) {
      const std::string id = text::lossy_utf8(folder.filename().native());
      std::error_code failed;
      stdfs::remove_all(folder, failed);
      log::write_stderr(
          failed ? fmt::format("flow run {}: its first save never finished; could not remove its "
                               "folder: {}\n",
                               id, failed.message())
                 : fmt::format("flow run {}: its first save never finished; removed its folder\n", id));
    }
  }
  engine_load_pending(e, paths.flows_dir() / "pending.json");
  // A stop between a run's first save and the save of the queue it was taken from leaves its cause
  // waiting: it started already.
  std::set<std::string> started;
  for (const auto& [id, run] : e.runs) {
    if (run.cause_id) started.insert(*run.cause_id);
  }
  for (auto& [flow, queue] : e.queued)
    queue.erase_if([&](const StartCause& c) { return started.contains(c.id); });
  ResumeSet loaded = e.running_now();
  e.loaded_runs_.insert(loaded.run_ids.begin(), loaded.run_ids.end());
  for (const auto& a : loaded.agents) e.loaded_agents_.insert(resume_key(a));
  return e;
}

std::optional<stdfs::path> Engine::run_dir(std::string_view run_id) const {
  if (!fs::is_plain_component(run_id)) return std::nullopt;
  return paths.flows_dir() / "runs" / std::string(run_id);
}

void Engine::save_run(std::string_view run_id) const {
  const auto it = runs.find(std::string(run_id));
  if (it == runs.end()) return;
  const auto dir = run_dir(run_id);
  if (!dir) return;
  (void)fs::create_dir_all(*dir);
  (void)fs::write_atomic(*dir / "state.json", it->second.to_text(), 0600);
}

bool Engine::queue_start(std::string_view flow_id, StartCause cause) {
  CauseQueue& queue = queued[std::string(flow_id)];
  if (queue.size() >= kMaxQueued) {
    log::write_stderr(
        fmt::format("flow {}: start dropped: {} starts wait for it already\n", flow_id, kMaxQueued));
    return false;
  }
  queue.push_back(std::move(cause));
  return true;
}

void Engine::save_pending() {
  if (!pending_writer_) pending_writer_ = std::make_shared<PendingWriter>(paths.flows_dir() / "pending.json");
  pending_writer_->post(PendingState::of(queued, held, routed, taking));
}

Saved Engine::flush_pending() {
  if (!pending_writer_) return {};
  return pending_writer_->flush();
}

std::function<Saved()> Engine::pending_flusher() {
  const std::uint64_t target = pending_writer_ ? pending_writer_->posted() : 0;
  return [writer = pending_writer_, target]() -> Saved {
    if (!writer) return {};
    return writer->flush_upto(target);
  };
}

void Engine::journal(std::string_view run_id, Json entry) const {
  const auto dir = run_dir(run_id);
  if (!dir) return;
  (void)fs::create_dir_all(*dir);
  if (entry.is_object() && !entry.contains("ts")) entry["ts"] = registry::now_ms();
  auto file = fs::open_append(*dir / "journal.jsonl", 0600);
  if (!file) return;
  (void)fs::append_line(*file, json::dump(entry));
}

bool Engine::has_live_run(std::string_view flow_id) const {
  for (const auto& [id, run] : runs) {
    if (run.flow_id == flow_id && run.live()) return true;
  }
  return false;
}

bool Engine::drop_waiting(std::string_view flow_id) {
  bool dropped = queued.erase(std::string(flow_id)) > 0;
  for (auto it = held.begin(); it != held.end();) {
    if (it->first.first == flow_id) {
      it = held.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  return dropped;
}

const Run* Engine::live_run_at(const stdfs::path& folder, std::string_view except) const {
  const Run* best = nullptr;
  for (const auto& [id, run] : runs) {
    if (!run.live() || id == except) continue;
    bool here = git::same_path(run.workdir, folder);
    for (const auto& scope : run.scopes) here = here || git::same_path(scope.workdir, folder);
    if (here && (!best || run.created_ts > best->created_ts)) best = &run;
  }
  return best;
}

std::optional<std::string> Engine::live_run_of(std::string_view flow_id, std::string_view task_id) const {
  for (const auto& [id, run] : runs) {
    if (run.live() && run.flow_id == flow_id && run.task_id == task_id) return id;
  }
  return std::nullopt;
}

const Run* Engine::current_run(std::string_view flow_id, const std::function<bool(const Run&)>& keep) const {
  const Run* best = nullptr;
  for (const auto& [id, run] : runs) {
    if (!run.live() || run.flow_id != flow_id || (keep && !keep(run))) continue;
    if (!best || run.created_ts > best->created_ts) best = &run;
  }
  return best;
}

std::size_t Engine::active_count(std::string_view flow_id) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      runs, [&](const auto& kv) { return kv.second.flow_id == flow_id && kv.second.live(); }));
}

std::size_t Engine::active_count(const FlowDef& def) const {
  return static_cast<std::size_t>(std::ranges::count_if(runs, [&](const auto& kv) {
    return kv.second.flow_id == def.id && kv.second.def.task_id == def.task_id && kv.second.live();
  }));
}

bool Engine::cause_known(std::string_view flow_id, std::string_view cause_id) const {
  if (cause_id.empty()) return false;
  for (const auto* waiting : {&queued, &taking}) {
    const auto queue = waiting->find(std::string(flow_id));
    if (queue == waiting->end()) continue;
    if (std::ranges::any_of(queue->second, [&](const StartCause& c) { return c.id == cause_id; }))
      return true;
  }
  return std::ranges::any_of(runs, [&](const auto& entry) {
    return entry.second.flow_id == flow_id && entry.second.cause_id == cause_id;
  });
}

Result<FlowDef> Engine::cause_def(std::string_view flow_id, const StartCause& cause) const {
  if (cause.kind == StartCause::Kind::plan && cause.task_id)
    return store.get_in_task(*cause.task_id, flow_id);
  // A start for a task never runs another task's plan: the global definition, else its own.
  if (const auto task = cause_task(cause)) {
    if (auto global = store.get_global(flow_id)) return global;
    if (auto own = store.get_in_task(*task, flow_id)) return own;
    return fail(error::Error::msg(fmt::format("No agentflow named {}.", flow_id)));
  }
  return store.get(flow_id);
}

bool Engine::task_busy(std::string_view flow_id, std::string_view task_id) const {
  if (live_run_of(flow_id, task_id)) return true;
  const auto queue = queued.find(std::string(flow_id));
  if (queue == queued.end()) return false;
  return std::ranges::any_of(queue->second, [&](const StartCause& c) { return cause_task(c) == task_id; });
}

namespace {

// The attention word of one execution in a worktree's view.
std::string_view engine_exec_word(ExecStatus s) {
  switch (s) {
    case ExecStatus::queued:
    case ExecStatus::running: return "running";
    case ExecStatus::stuck:
    case ExecStatus::pending:
    case ExecStatus::blocked: return "needs";
    case ExecStatus::failed: return "error";
    default: return "done";
  }
}

// The views of one task's plan runs: running ones first, then newest first, then by id; at most
// the first 20.
std::vector<protocol::TaskPlanRunView> engine_plan_views(std::vector<const Run*> plan) {
  constexpr std::size_t shown = 20;
  const auto order = [](const Run* a, const Run* b) {
    if (a->live() != b->live()) return a->live();
    if (a->created_ts != b->created_ts) return a->created_ts > b->created_ts;
    return a->id < b->id;
  };
  const auto kept = std::min(plan.size(), shown);
  std::partial_sort(plan.begin(), plan.begin() + static_cast<std::ptrdiff_t>(kept), plan.end(), order);
  plan.resize(kept);
  std::vector<protocol::TaskPlanRunView> out;
  out.reserve(plan.size());
  for (const Run* run : plan) {
    protocol::TaskPlanRunView v;
    v.flow_id = run->flow_id;
    v.flow_name = run->def.name.empty() ? run->flow_id : run->def.name;
    v.run_id = run->id;
    v.status = std::string(name(run->status));
    v.paused = run->paused;
    std::string_view pip = "done";
    for (const auto& e : run->executions) {
      pip = worse(pip, engine_exec_word(e.status));
      if (!v.stuck_node && (e.status == ExecStatus::stuck || e.status == ExecStatus::pending))
        v.stuck_node = e.node;
    }
    v.pip = run->status == RunStatus::failed ? "error" : std::string(pip);
    v.started_ts = run->created_ts;
    v.finished_ts = run->ended_ts;
    v.replan = run->replan;
    for (const auto& node : run->def.nodes) {
      protocol::TaskPlanNodeView n;
      n.id = node.id;
      n.name = std::string(node.label());
      n.kind = std::string(name(node.kind));
      n.target = node.target;
      n.wait_all = node.wait_all;
      n.status = "idle";
      const auto e = std::ranges::find_if(
          run->executions, [&](const Execution& x) { return x.scope == "root" && x.node == node.id; });
      if (e != run->executions.end()) {
        n.status = std::string(name(e->status));
        n.outcome = e->last_outcome;
        n.agent_id = e->agent_id;
        n.council_run_id = e->council_run_id;
        n.worktree_id = e->worktree_id;
        n.checkpoint = e->checkpoint;
        n.rounds = e->rounds;
      }
      v.nodes.push_back(std::move(n));
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Whether `run` shows in a worktree's view before `best` (none yet: always).
bool engine_wt_better(const Run& run, const Run* best) {
  return !best || (run.live() && !best->live()) ||
         (run.live() == best->live() && run.created_ts > best->created_ts);
}

// A worktree's view of the run chosen for it; none when that run is over and has no repository.
std::optional<protocol::WorktreeRun> engine_wt_view(const Run* best) {
  if (!best || (!best->live() && !best->repo)) return std::nullopt;
  protocol::WorktreeRun view;
  view.flow_id = best->flow_id;
  view.flow_name = best->def.name.empty() ? best->flow_id : best->def.name;
  view.run_id = best->id;
  view.status = std::string(name(best->status));
  std::string_view pip = "done";
  for (const auto& e : best->executions) {
    pip = worse(pip, engine_exec_word(e.status));
    if (!view.stuck_node && (e.status == ExecStatus::stuck || e.status == ExecStatus::pending))
      view.stuck_node = e.node;
  }
  view.pip = best->status == RunStatus::failed ? "error" : std::string(pip);
  return view;
}

}  // namespace

std::vector<protocol::TaskPlanRunView> Engine::task_plan_runs(std::string_view task_id) const {
  std::vector<const Run*> plan;
  for (const auto& [id, run] : runs) {
    if (run.def.task_id == task_id) plan.push_back(&run);
  }
  return engine_plan_views(std::move(plan));
}

std::unordered_map<std::string, std::vector<protocol::TaskPlanRunView>> Engine::all_task_plan_runs() const {
  std::unordered_map<std::string_view, std::vector<const Run*>> by_task;
  for (const auto& [id, run] : runs) {
    if (run.def.task_id) by_task[*run.def.task_id].push_back(&run);
  }
  std::unordered_map<std::string, std::vector<protocol::TaskPlanRunView>> out;
  out.reserve(by_task.size());
  for (auto& [task_id, plan] : by_task) out.emplace(task_id, engine_plan_views(std::move(plan)));
  return out;
}

std::optional<protocol::WorktreeRun> Engine::wt_run(std::string_view worktree_id) const {
  const Run* best = nullptr;
  for (const auto& [id, run] : runs) {
    if (run.worktree_id == worktree_id && !run.def.task_id && engine_wt_better(run, best)) best = &run;
  }
  return engine_wt_view(best);
}

std::unordered_map<std::string, protocol::WorktreeRun> Engine::all_wt_runs() const {
  std::unordered_map<std::string_view, const Run*> best;
  for (const auto& [id, run] : runs) {
    if (run.def.task_id || !run.worktree_id) continue;
    const Run*& slot = best[*run.worktree_id];
    if (engine_wt_better(run, slot)) slot = &run;
  }
  std::unordered_map<std::string, protocol::WorktreeRun> out;
  for (const auto& [worktree_id, run] : best) {
    if (auto view = engine_wt_view(run)) out.emplace(worktree_id, std::move(*view));
  }
  return out;
}

std::vector<Engine::LiveRun> Engine::live_runs() const {
  std::vector<const Run*> live;
  for (const auto& [id, run] : runs) {
    if (run.live()) live.push_back(&run);
  }
  std::ranges::stable_sort(live, {}, &Run::created_ts);
  std::vector<LiveRun> out;
  for (const Run* run : live) {
    LiveRun view{.id = run->id,
                 .status = std::string(name(run->status)),
                 .task_id = run->task_id,
                 .worktree_id = run->worktree_id,
                 .workdir = run->workdir};
    for (const auto& scope : run->scopes) {
      if (scope.worktree_id) view.chain_worktree_ids.push_back(*scope.worktree_id);
    }
    for (const auto& e : run->executions) {
      if (e.worktree_id) view.execution_worktree_ids.push_back(*e.worktree_id);
    }
    out.push_back(std::move(view));
  }
  return out;
}

ResumeSet Engine::running_now() const {
  ResumeSet out;
  for (const auto& [id, run] : runs) {
    if (!run.live()) continue;
    out.run_ids.push_back(id);
    for (const auto& e : run.executions) {
      if ((e.status == ExecStatus::running || e.status == ExecStatus::stuck) && e.agent_id)
        out.agents.push_back({id, e.scope, e.node, *e.agent_id});
    }
  }
  return out;
}

ResumeSet Engine::resume_set() const {
  ResumeSet now = running_now();
  std::erase_if(now.run_ids, [&](const std::string& id) { return !loaded_runs_.contains(id); });
  std::erase_if(now.agents, [&](const ResumeAgent& a) { return !loaded_agents_.contains(resume_key(a)); });
  return now;
}

std::vector<std::string> Engine::unrecycled() const {
  std::vector<std::string> out;
  for (const auto& [id, run] : runs) {
    if (!run.live() && run.recycling) out.push_back(id);
  }
  return out;
}

std::optional<std::string> cause_task(const StartCause& cause) {
  switch (cause.kind) {
    case StartCause::Kind::plan:
    case StartCause::Kind::item: return cause.task_id;
    case StartCause::Kind::event:
      if (cause.task_id) return cause.task_id;
      if (cause.event) return cause.event->subject.task_id;
      return std::nullopt;
    default: return std::nullopt;
  }
}

bool lifecycle(std::string_view topic) {
  return topic.starts_with("node.") || topic.starts_with("run.") || topic.starts_with("gate.") ||
         topic == "replan_needed";
}

std::string_view worse(std::string_view a, std::string_view b) {
  const auto rank = [](std::string_view w) {
    if (w == "error") return 3;
    if (w == "needs") return 2;
    if (w == "running") return 1;
    return 0;
  };
  return rank(b) > rank(a) ? b : a;
}

std::string_view run_word(const Run& run) {
  if (run.status == RunStatus::failed) return "error";
  std::string_view word = "done";
  for (const auto& e : run.executions) word = worse(word, engine_exec_word(e.status));
  return word;
}

std::vector<Json> read_journal(const stdfs::path& run_dir) {
  std::vector<Json> out;
  auto text = fs::read_file(run_dir / "journal.jsonl");
  if (!text) return out;
  engine_each_line(*text, [&](std::string_view line) {
    auto doc = json::parse(line);
    if (doc) out.push_back(std::move(doc->root()));
  });
  return out;
}

void backfill_journal_events(const stdfs::path& run_dir, const Backfills& fills) {
  if (fills.empty()) return;
  const auto file = run_dir / "journal.jsonl";
  auto text = fs::read_file(file);
  if (!text) return;
  std::string next;
  next.reserve(text->size());
  bool changed = false;
  engine_each_line(*text, [&](std::string_view line) {
    auto doc = json::parse(line);
    if (doc) {
      Json& entry = doc->root();
      const auto kind = entry.is_object() ? entry.find("kind") : entry.end();
      if (kind != entry.end() && *kind == "event" && entry.contains("event")) {
        auto event = bus::BusEvent::from_value(entry["event"]);
        if (event) {
          if (auto fill = fills.find(event->id); fill != fills.end()) {
            const auto& [reply, checkpoint] = fill->second;
            apply_outcome_backfill(*event, reply,
                                   checkpoint ? std::optional<std::string_view>(*checkpoint) : std::nullopt);
            entry["event"] = event->to_json();
            next += json::dump(entry);
            next += '\n';
            changed = true;
            return;
          }
        }
      }
    }
    next += line;
    next += '\n';
  });
  if (changed) (void)fs::write_atomic(file, next, 0600);
}

}  // namespace talvo::flow
