#include "runtime/loops.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <system_error>
#include <utility>
#include <variant>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "agents/acp/acp_term.h"
#include "agents/backends/backend.h"
#include "agents/holder/holder.h"
#include "agents/supervisor/boot.h"
#include "base/common/log.h"
#include "base/common/saturate.h"
#include "base/sync/locks.h"
#include "base/sync/task_group.h"
#include "base/system/fs.h"
#include "core/state/agent_tables.h"
#include "council/stop.h"
#include "flow/nodes/finish.h"
#include "flow/nodes/settle.h"
#include "flow/runs.h"
#include "flow/starts/workspace.h"
#include "git/git.h"
#include "github/github.h"
#include "github/poll.h"
#include "remote/account_ops.h"
#include "runtime/agent/backend_list.h"
#include "runtime/agent/config_probe.h"
#include "runtime/faces.h"
#include "runtime/intake.h"
#include "runtime/reactor.h"
#include "runtime/runtime.h"
#include "store/flows/flow_cron.h"
#include "store/registry/registry.h"
#include "tasks/lifecycle/auto_archive.h"
#include "tasks/lifecycle/cut_requests.h"
#include "tasks/worktrees/git_requests.h"
#include "usage/scan.h"

namespace talvo::runtime {

namespace {

namespace stdfs = std::filesystem;
using LoopWeak = std::weak_ptr<state::RuntimeState>;

// How long a wait lasts before the stop is looked at again.
constexpr auto kLoopStopCheck = std::chrono::milliseconds(100);
// Unset, idle agents sleep after a day.
constexpr std::uint64_t kDefaultSleepMins = 1440;
constexpr std::uint64_t kDefaultArchiveDays = 7;
// A tick that comes late looks back at most this many minutes for cron nodes it passed.
constexpr std::uint64_t kCronLookBack = 60;
// Free memory the allocator may keep: one large turn, update or request leaves its copies' pages
// free in the heap and the threads' arenas, and the allocator would keep them for the runtime's
// life. An idle runtime holds a few MiB, so a fraction of one large request (a 2 MiB council
// schema leaves about 10 MiB free) is already much.
constexpr std::size_t kKeptFreeMemory = std::size_t{2} << 20;

// One tick with every piece of work and clock present.
void tick_pass(state::RuntimeState& shared, const LoopWork& work, const LoopTimes& times, CronMemory& cron);

sync::TaskGroup& loops() {
  static auto* group = new sync::TaskGroup("loops");
  return *group;
}

// Waits `delay`; false when the runtime is gone, stopped or the group stopped first.
bool loop_pause(const LoopWeak& weak, const std::stop_token& stop, sync::Clock::duration delay) {
  const auto deadline = sync::deadline_after(delay);
  for (;;) {
    if (stop.stop_requested()) return false;
    auto shared = weak.lock();
    if (!shared || shared->stop_notify.is_set()) return false;
    const auto left = deadline - sync::Clock::now();
    if (left <= sync::Clock::duration::zero()) return true;
    if (shared->stop_notify.wait_for(std::min<sync::Clock::duration>(left, kLoopStopCheck))) return false;
  }
}

// Runs one step; a fault is logged and the caller goes on with its next step.
template <class F>
void loop_step(std::string_view name, F&& fn) {
  if (auto fault = sync::contain(std::forward<F>(fn))) {
    log::write_stderr(fmt::format("{}: {}\n", name, *fault));
  }
}

// ---------------------------------------------------------------------------------------------
// The loops' default steps: each hands its work to the subsystem that owns it.

// The default backend's options and commands, probed as a client asking for them would.
void probe_default_backend_config(state::RuntimeState& shared, std::string_view backend_id) {
  (void)probe_backend_config(shared, std::string(backend_id));
}
// The agentflow engine's part: what comes back after a restart, the queued work of a run and of a
// definition, cron nodes of enabled stored definitions and the starts they cause.
FlowResumeSet flow_resume_set_default(state::RuntimeState&, flow::Engine& engine) {
  return engine.resume_set();
}
void dispatch_queued_default(state::RuntimeState& shared, flow::Engine& engine, std::string_view run_id) {
  flow::dispatch_queued(shared, engine, run_id);
  engine.keep_run(run_id);
}
std::vector<CronNode> cron_nodes_default(state::RuntimeState&, const std::vector<flow::FlowDef>& defs) {
  std::vector<CronNode> out;
  for (const auto& def : defs) {
    if (!def.enabled) continue;
    for (const auto& node : def.nodes) {
      if (!node.cron) continue;
      auto cron = scheduler::parse(*node.cron);
      if (!cron) continue;
      out.push_back({def.id, node.id, [c = std::move(*cron)](std::uint64_t secs) {
                       return c.matches_ts(static_cast<std::time_t>(secs));
                     }});
    }
  }
  return out;
}
void start_cron_run_default(state::RuntimeState& shared, std::string_view flow_id, std::string_view node_id) {
  auto started = flow::start_cron(shared, flow_id, node_id);
  if (!started)
    log::write_stderr(fmt::format("cron start of {} failed: {}\n", flow_id, started.error().fmt()));
}
// The GitHub status warm-up fills the status cache; the answer itself is dropped.
void github_warmup_default(state::RuntimeState&) { (void)github::status(false); }
// The sweep of ended council runs' working trees, by the clock.
void council_sweep_default(state::RuntimeState& shared) { council::sweep(shared); }
// ---- task upkeep: base branches and the auto-archive sweep

// The base branches of the projects that have worktrees of their own.
std::vector<BaseFetch> base_fetches_default(state::RuntimeState& shared) {
  std::vector<BaseFetch> out;
  for (auto& base : tasks::bases_to_fetch(shared))
    out.push_back({std::move(base.folder), std::move(base.base)});
  return out;
}
bool fetch_base_default(const BaseFetch& fetch) {
  return tasks::fetch_base_moved({fetch.folder, fetch.base});
}
// A tick with no runtime (`tick_once`) has no one to stop agents with; `start_background` hands
// the sweep its runtime.
void sweep_without_runtime(state::RuntimeState&, std::uint64_t) {}
// The sweep over the runtime while it lives.
std::function<void(state::RuntimeState&, std::uint64_t)> sweep_with(const std::weak_ptr<Runtime>& weak) {
  return [weak](state::RuntimeState& shared, std::uint64_t max_age_ms) {
    if (auto rt = weak.lock()) (void)tasks::sweep_auto_archive(shared, *rt, max_age_ms, registry::now_ms());
  };
}

template <class F, class D>
void fill_default(F& slot, D fallback) {
  if (!slot) slot = fallback;
}

LoopWork with_defaults(LoopWork work) {
  fill_default(work.sync_macs, remote::sync_macs_soon);
  fill_default(work.probe_backends, probe_backends_singleflight);
  fill_default(work.probe_backend_config, probe_default_backend_config);
  fill_default(work.flow_resume_set, flow_resume_set_default);
  fill_default(work.sweep_run_worktrees, flow::sweep_unsaved_run_worktrees);
  fill_default(work.dispatch_queued, dispatch_queued_default);
  fill_default(work.close_unresumed, flow::close_unresumed);
  fill_default(work.close_interrupted, flow::close_interrupted);
  fill_default(work.bring_forward, flow::bring_forward);
  fill_default(work.start_waiting, flow::start_waiting);
  fill_default(work.flow_resync, flow::resync);
  fill_default(work.github_warmup, github_warmup_default);
  fill_default(work.council_sweep, council_sweep_default);
  fill_default(work.cron_nodes, cron_nodes_default);
  fill_default(work.start_cron_run, start_cron_run_default);
  fill_default(work.github_tick, github::tick);
  fill_default(work.base_fetches, base_fetches_default);
  fill_default(work.fetch_base, fetch_base_default);
  fill_default(work.usage_scan,
               [](state::RuntimeState& shared) { (void)usage::scan::run(usage_ledger(shared)); });
  fill_default(work.sweep_auto_archive, sweep_without_runtime);
  return work;
}

LoopTimes with_defaults(LoopTimes times) {
  fill_default(times.now_secs, runtime::now_secs);
  fill_default(times.now_ms, registry::now_ms);
  return times;
}

// ---------------------------------------------------------------------------------------------
// The tasks

void macs_sync_loop(const LoopWeak& weak, const LoopWork& work, const LoopTimes& times,
                    const std::stop_token& stop) {
  while (loop_pause(weak, stop, times.macs_period)) {
    auto shared = weak.lock();
    if (!shared) return;
    // The account's Macs are kept current for as long as someone is signed in.
    if (shared->signed_in.load()) loop_step("macs sync", [&] { work.sync_macs(*shared); });
  }
}

void startup_backend_probe(state::RuntimeState& shared, const LoopWork& work) {
  if (!shared.config.probe_at_start) return;
  (void)work.probe_backends(shared);
  std::optional<std::string> pick;
  const auto wanted = shared.settings.with([](const settings::Settings& s) { return s.default_backend; });
  if (wanted) {
    auto spec = backend::get(*wanted);
    if (spec && (*spec)->require_async(shared.config, shared.paths)) pick = *wanted;
  }
  if (!pick) {
    pick = shared.probe_cache.with([](const std::optional<std::vector<backend::BackendProbe>>& list) {
      std::optional<std::string> first;
      if (!list) return first;
      const auto ok = std::find_if(list->begin(), list->end(), [](const auto& p) { return p.ok; });
      if (ok != list->end()) first = ok->id;
      return first;
    });
  }
  if (pick) work.probe_backend_config(shared, *pick);
}

void project_watch_loop(const LoopWeak& weak, const LoopTimes& times, const std::stop_token& stop) {
  HeadMemory heads;
  while (loop_pause(weak, stop, times.watch_period)) {
    auto shared = weak.lock();
    if (!shared) return;
    loop_step("project watch", [&] { (void)watch_projects_once(*shared, heads); });
  }
}

void resume_pass(const LoopWeak& weak, const LoopWork& work, const LoopTimes& times,
                 const std::stop_token& stop) {
  {
    auto shared = weak.lock();
    if (!shared) return;
    FlowResumeSet found;
    loop_step("resume pass", [&] { work.sweep_run_worktrees(*shared); });
    loop_step("resume pass", [&] {
      auto flows = shared->flows.lock();
      // Closes whose checkpoint a stop cut short go on first: their turns had ended.
      flow::settle_checkpoints(*shared, *flows);
      flow::recycle_unrecycled(*shared, *flows);
      found = work.flow_resume_set(*shared, *flows);
      // A node whose turn the stop cut short never did its work: it fails before its agent comes
      // back, so no turn end of the resumed agent can close it as done.
      for (const auto& agent : found.agents) work.close_interrupted(*shared, *flows, agent);
    });
    for (const auto& agent : found.agents) {
      bool skip = false;
      {
        auto sup = shared->supervisor.lock();
        skip = sup->has_holder(agent.agent_id) || sup->is_starting(agent.agent_id);
      }
      if (skip) continue;
      loop_step("resume pass", [&] {
        auto resumed = agent::resume_agent(*shared, agent.agent_id);
        if (resumed) return;
        auto flows = shared->flows.lock();
        work.close_unresumed(*shared, *flows, agent, resumed.error().fmt());
      });
    }
    loop_step("resume pass", [&] {
      auto flows = shared->flows.lock();
      flow::forget_agents_of_ended_runs(*shared, *flows);
      for (const auto& run_id : found.run_ids) {
        work.dispatch_queued(*shared, *flows, run_id);
        work.bring_forward(*shared, *flows, run_id);
      }
      work.start_waiting(*shared, *flows);
    });
  }
  if (!loop_pause(weak, stop, times.resume_settle)) return;
  if (auto shared = weak.lock()) loop_step("resume pass", [&] { work.flow_resync(*shared); });
}

void tick_loop(const LoopWeak& weak, const LoopWork& work, const LoopTimes& times,
               const std::stop_token& stop) {
  CronMemory cron;
  while (loop_pause(weak, stop, times.tick_period)) {
    auto shared = weak.lock();
    if (!shared) return;
    tick_pass(*shared, work, times, cron);
  }
}

void usage_scan_loop(const LoopWeak& weak, const LoopWork& work, const LoopTimes& times,
                     const std::stop_token& stop) {
  if (!loop_pause(weak, stop, times.usage_first)) return;
  do {
    auto shared = weak.lock();
    if (!shared) return;
    loop_step("usage scan", [&] { work.usage_scan(*shared); });
  } while (loop_pause(weak, stop, times.usage_period));
}

// ---------------------------------------------------------------------------------------------
// Tick steps

void fire_cron(state::RuntimeState& shared, const LoopWork& work, CronMemory& memory,
               std::uint64_t now_secs) {
  const std::uint64_t minute = now_secs / 60;
  std::vector<std::pair<std::string, std::string>> noted;
  {
    // The definitions are read from the published view, without the engine lock.
    const std::vector<CronNode> nodes = work.cron_nodes(shared, *shared.flows.view()->defs);
    for (const std::uint64_t m : cron_minutes(memory, minute)) {
      for (const auto& node : nodes) {
        if (!node.matches || !node.matches(m * 60)) continue;
        if (memory.fired.emplace(node.flow_id, node.node_id, m).second)
          noted.emplace_back(node.flow_id, node.node_id);
      }
    }
    memory.last_minute = minute;
    std::erase_if(memory.fired, [&](const auto& key) { return std::get<2>(key) + 1 < minute; });
  }
  for (const auto& [flow_id, node_id] : noted) {
    loop_step("cron start", [&] { work.start_cron_run(shared, flow_id, node_id); });
  }
}

// The instant the last fetch of each folder started, and the folders being fetched now, for the
// whole process. A folder is never fetched twice at once: a slow fetch holds off the next one.
struct FetchTable {
  sync::Mutex<sync::Unordered<"fetch table">> mu;
  std::map<stdfs::path, sync::Clock::time_point> started;
  std::set<stdfs::path> running;
};
FetchTable& fetch_table() {
  static auto* table = new FetchTable;
  return *table;
}

void fetch_bases(state::RuntimeState& shared, const LoopWork& work, const LoopTimes& times) {
  for (auto& fetch : work.base_fetches(shared)) {
    {
      auto& table = fetch_table();
      std::lock_guard lock(table.mu);
      const auto now = sync::Clock::now();
      const auto it = table.started.find(fetch.folder);
      if (it != table.started.end() && now - it->second < times.fetch_spacing) continue;
      if (!table.running.insert(fetch.folder).second) continue;
      table.started.insert_or_assign(fetch.folder, now);
    }
    const auto done = [folder = fetch.folder] {
      auto& table = fetch_table();
      std::lock_guard lock(table.mu);
      table.running.erase(folder);
    };
    // The tick does not wait for the fetch; a fetch that moved the base is announced.
    auto started = loops().start("fetch-base", [fetch_base = work.fetch_base, fetch, done,
                                                weak = LoopWeak(shared.weak_from_this())](std::stop_token) {
      const bool moved = fetch_base(fetch);
      done();
      if (!moved) return;
      if (auto alive = weak.lock()) alive->send_event("registry.changed", Json::object());
    });
    if (!started) {
      done();
      log::write_stderr(fmt::format("fetch base: {}\n", started.error().fmt()));
    }
  }
}

// Whether the off-turn state shows work going on outside a turn.
bool offturn_busy(std::string_view agent_id) {
  const holder::Offturn off = holder::offturn(agent_id);
  return off.busy || !off.tasks.empty() || !off.terminals.empty();
}

bool may_sleep(const agent::Supervisor& sup, const registry::AgentRec& rec, std::uint64_t now_ms,
               std::uint64_t limit_ms) {
  if (rec.flow || rec.flow_editor || rec.council || rec.council_editor) return false;
  if (rec.status != protocol::AgentStatus::idle) return false;
  // Set by the attach when the backend's session can be loaded again, so a sleeping agent can
  // come back where it was.
  if (!rec.can_reload) return false;
  if (!sup.has_holder(rec.id) || sup.is_starting(rec.id)) return false;
  if (!sup.queued_texts(rec.id).empty()) return false;
  if (offturn_busy(rec.id)) return false;
  if (acp_term::terms().any_live(rec.id)) return false;
  std::uint64_t last = rec.last_activity;
  if (const auto* slot = sup.find(rec.id); slot && slot->attached_at)
    last = std::max(last, *slot->attached_at);
  return now_ms >= last && now_ms - last >= limit_ms;
}

void auto_archive(state::RuntimeState& shared, const LoopWork& work) {
  const auto days = shared.settings.with([](const settings::Settings& s) { return s.auto_archive_days; });
  const std::uint64_t max_days = days.value_or(kDefaultArchiveDays);
  if (max_days == 0) return;
  work.sweep_auto_archive(shared, sat::mul(max_days, 86'400'000));
}

// Hands the allocator's free memory back to the system once there is much of it.
void give_back_free_memory() {
#if defined(__GLIBC__)
  if (::mallinfo2().fordblks > kKeptFreeMemory) (void)::malloc_trim(0);
#endif
}

// Saves the registry again while a change no request waited for is only in memory.
void save_kept_registry(state::RuntimeState& shared) {
  if (!shared.registry_unsaved.pending()) return;
  auto reg = shared.registry.lock();
  registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
}

void tick_pass(state::RuntimeState& shared, const LoopWork& work, const LoopTimes& times, CronMemory& cron) {
  const std::uint64_t secs = times.now_secs();
  loop_step("cron", [&] { fire_cron(shared, work, cron, secs); });
  loop_step("kept agentflow changes", [&] { flow::save_kept(shared); });
  loop_step("queued agentflow starts", [&] { work.start_waiting(shared, *shared.flows.lock()); });
  loop_step("council sweep", [&] { work.council_sweep(shared); });
  loop_step("agentflow resync", [&] { work.flow_resync(shared); });
  loop_step("github poll", [&] { work.github_tick(shared, times.now_ms()); });
  loop_step("fetch bases", [&] { fetch_bases(shared, work, times); });
  loop_step("keep-alive", [&] { clear_settled_keepalive(shared, times.keepalive_settle_ms); });
  loop_step("idle sleep", [&] { (void)sleep_idle_agents(shared, times.now_ms()); });
  loop_step("auto-archive", [&] { auto_archive(shared, work); });
  loop_step("kept registry changes", [&] { save_kept_registry(shared); });
  loop_step("kept event bus writes", [&] { shared.bus.lock()->save_kept(); });
  loop_step("free memory", give_back_free_memory);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<std::uint64_t> cron_minutes(const CronMemory& memory, std::uint64_t minute) {
  std::uint64_t from = minute;
  if (memory.last_minute && *memory.last_minute < minute) {
    from = std::max(*memory.last_minute + 1, minute > kCronLookBack ? minute - kCronLookBack : 0);
  }
  std::vector<std::uint64_t> out;
  for (std::uint64_t m = from; m <= minute; ++m) out.push_back(m);
  return out;
}

void tick_once(state::RuntimeState& shared, const LoopWork& work, const LoopTimes& times, CronMemory& cron) {
  tick_pass(shared, with_defaults(work), with_defaults(times), cron);
}

std::vector<std::string> sleep_idle_agents(state::RuntimeState& shared, std::uint64_t now_ms) {
  const auto mins = shared.settings.with([](const settings::Settings& s) { return s.sleep_after_mins; });
  if (mins && *mins == 0) return {};
  const std::uint64_t limit = sat::mul(mins.value_or(kDefaultSleepMins), 60'000);
  std::vector<std::string> slept;
  auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
  for (auto& rec : reg->agents) {
    if (!may_sleep(*sup, rec, now_ms, limit)) continue;
    agent::sleep_agent(shared, *sup, rec.id);
    rec.grok_pid.reset();
    (void)registry::persist_handle(shared.paths, rec);
    slept.push_back(rec.id);
  }
  if (!slept.empty()) {
    registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
    shared.send_event("registry.changed", Json::object());
  }
  return slept;
}

bool watch_projects_once(state::RuntimeState& shared, HeadMemory& heads) {
  std::vector<std::pair<std::string, stdfs::path>> folders;
  std::vector<stdfs::path> mains;
  {
    auto reg = shared.registry.lock();
    for (const auto& project : reg->projects) {
      if (project.kind == protocol::ProjectKind::folder) {
        folders.emplace_back(project.id, project.path);
        continue;
      }
      for (const auto& wt : project.worktrees) {
        if (wt.is_main && !wt.lost) mains.push_back(wt.path);
      }
    }
  }

  std::vector<std::string> turned;
  std::vector<std::pair<stdfs::path, std::string>> read;
  if (auto fault = sync::contain([&] {
        for (const auto& [id, folder] : folders) {
          std::error_code ec;
          if (!stdfs::exists(folder / ".git", ec)) continue;
          auto resolved = git::resolve_project(folder);
          if (!resolved) continue;
          const auto* repo = std::get_if<git::ResolvedProject::Git>(&resolved->value);
          if (repo && git::same_path(repo->root, folder)) turned.push_back(id);
        }
        // A linked worktree's ".git" is a file, so its HEAD does not read this way.
        for (const auto& folder : mains) {
          if (auto text = fs::read_outside(folder / ".git" / "HEAD"))
            read.emplace_back(folder, std::move(*text));
        }
      })) {
    turned.clear();
    read.clear();
  }

  bool changed = false;
  if (!turned.empty()) {
    auto reg = shared.registry.lock();
    bool any = false;
    for (const auto& id : turned) {
      for (auto& project : reg->projects) {
        if (project.id == id && project.kind == protocol::ProjectKind::folder) {
          project.kind = protocol::ProjectKind::git;
          any = true;
        }
      }
    }
    if (any) registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
    changed = any;
  }
  for (auto& [folder, text] : read) {
    const auto it = heads.find(folder);
    if (it != heads.end() && it->second == text) continue;
    // The first reading of a folder only sets the baseline.
    const bool earlier = it != heads.end();
    heads.insert_or_assign(folder, std::move(text));
    git::forget_branch_dirty(folder);
    if (earlier) changed = true;
  }
  if (changed) shared.send_event("registry.changed", Json::object());
  return changed;
}

Result<void> start_background(Runtime& rt, BackgroundOptions options) {
  const std::shared_ptr<state::RuntimeState>& shared = rt.shared_ptr();
  fill_default(options.work.sweep_auto_archive, sweep_with(rt.weak_from_this()));
  auto work = std::make_shared<const LoopWork>(with_defaults(std::move(options.work)));
  auto times = std::make_shared<const LoopTimes>(with_defaults(std::move(options.times)));
  const LoopWeak weak = shared;
  Result<void> first;
  auto note = [&](Result<void> started) {
    if (!started && first) first = std::move(started);
  };

  // Worktree folders an earlier run moved aside and did not finish deleting go first, once the
  // requests a stop cut short before their save are finished and the registry lets go of those
  // folders.
  tasks::CutRequests cut = tasks::finish_cut_requests(*shared, rt);
  if (!cut.finished) {
    log::write_stderr(fmt::format("removals: {}; the folders removals moved aside stay until a later start\n",
                                  cut.finished.error().fmt()));
  } else {
    shared->remover.resume();
  }
  // So do the worktrees an earlier run was making when it ended: registered ones are kept, the
  // others taken back, before a request can make them again.
  shared->makings.recover();
  // The records of run hub folders whose runs a stop cut short before their first save go too.
  flow::forget_unsaved_hubs(*shared);
  // The reactor listens for agent control frames before anything can start an agent: the end of a
  // turn of an agent that the start-up routing starts is heard however soon it comes.
  note(start_event_reactor(shared));
  // What the events stored before a stop caused and the stop lost, before anything else runs.
  loop_step("routing stored events", [&] { flow::reroute_stored(*shared); });
  // What the requests finished above announce comes after those events.
  loop_step("announcing the requests a stop cut short", [&] { cut.announce(); });
  if (shared->config.accounts) {
    note(loops().start("macs-sync", [weak, work, times](std::stop_token stop) {
      macs_sync_loop(weak, *work, *times, stop);
    }));
  }
  note(loops().start("backend-probe", [weak, work](std::stop_token) {
    if (auto s = weak.lock()) loop_step("backend probe", [&] { startup_backend_probe(*s, *work); });
  }));
  note(loops().start("project-watch",
                     [weak, times](std::stop_token stop) { project_watch_loop(weak, *times, stop); }));
  note(loops().start("resume-pass",
                     [weak, work, times](std::stop_token stop) { resume_pass(weak, *work, *times, stop); }));
  note(loops().start("github-warmup", [weak, work](std::stop_token) {
    if (auto s = weak.lock()) loop_step("github warm-up", [&] { work->github_warmup(*s); });
  }));
  note(loops().start("council-sweep", [weak, work](std::stop_token) {
    if (auto s = weak.lock()) loop_step("council sweep", [&] { work->council_sweep(*s); });
  }));
  note(loops().start("tick",
                     [weak, work, times](std::stop_token stop) { tick_loop(weak, *work, *times, stop); }));
  note(loops().start("usage-scan", [weak, work, times](std::stop_token stop) {
    usage_scan_loop(weak, *work, *times, stop);
  }));
  return first;
}

std::size_t loop_threads() { return loops().running(); }

}  // namespace talvo::runtime
