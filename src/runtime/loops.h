// The runtime's background work: the tasks started once after start-up that decide when and in
// which order the work of other subsystems runs (agents, agentflows, councils, GitHub, usage, the
// account's Macs), and the event reactor.
//
// Every task is a thread of the loops' own group and keeps only a weak hold on the runtime state.
// The loops end at the first wait after the runtime's stop (or the group's stop at the process's
// exit); the one-shot tasks end after their single run. Nothing here reports an error to a client
// or ends on one: a failing step is dropped and the loop goes on with its next pass.
//
// The work of other subsystems goes through `LoopWork`: the real operations where they exist,
// else stand-ins that do nothing; tests replace them with recorders.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/common/error.h"
#include "base/sync/basics.h"
#include "core/state/probe.h"
#include "core/state/runtime_state.h"

namespace talvo::runtime {

class Runtime;

// The waits and periods of the loops; tests shorten them.
struct LoopTimes {
  sync::Clock::duration macs_period = std::chrono::seconds(60);
  sync::Clock::duration watch_period = std::chrono::seconds(2);
  // Between resuming agentflow agents and resynchronising the runs.
  sync::Clock::duration resume_settle = std::chrono::seconds(2);
  sync::Clock::duration tick_period = std::chrono::seconds(20);
  sync::Clock::duration usage_first = std::chrono::seconds(20);
  sync::Clock::duration usage_period = std::chrono::seconds(600);
  // Keep-alive counts of holders attached at least this long are cleared by the tick.
  std::uint64_t keepalive_settle_ms = 60'000;
  // At most one base-branch fetch per folder in this span.
  sync::Clock::duration fetch_spacing = std::chrono::seconds(300);
  // The wall clock: whole Unix seconds (cron) and Unix milliseconds (idle sleep).
  std::function<std::uint64_t()> now_secs;
  std::function<std::uint64_t()> now_ms;
};

// A cron node of an enabled stored agentflow whose expression parsed.
struct CronNode {
  std::string flow_id;
  std::string node_id;
  // Whether the expression matches the minute holding these Unix seconds.
  std::function<bool(std::uint64_t unix_secs)> matches;
};

// What the resume pass finds in the running agentflow runs: the agents of their running or stuck
// executions (with the run, chain and node of each), and the runs themselves.
using FlowResumeSet = flow::ResumeSet;

// A base branch to keep fetched: the project's folder and the branch (none: the default).
struct BaseFetch {
  std::filesystem::path folder;
  std::optional<std::string> base;
};

// The work of other subsystems the loops call. The backend probes default to the shared backend
// list's, `base_fetches` to the projects with worktrees of their own, `fetch_base` to the quiet git
// fetch (reporting whether it moved an "origin" ref), `usage_scan` to a usage scan of all
// backends, `sweep_auto_archive` to the task sweep over the runtime `start_background` is given
// (nothing for a lone `tick_once`), `sweep_run_worktrees` to `flow::sweep_unsaved_run_worktrees`;
// every other default is a stand-in that does nothing until its
// subsystem exists.
struct LoopWork {
  std::function<void(state::RuntimeState&)> sync_macs;
  std::function<Result<std::vector<backend::BackendProbe>>(state::RuntimeState&)> probe_backends;
  std::function<void(state::RuntimeState&, std::string_view backend_id)> probe_backend_config;
  // Removes the worktrees that run starts a stop cut short left behind, before anything resumes;
  // runs git, so the loop holds no lock for the call.
  std::function<void(state::RuntimeState&)> sweep_run_worktrees;
  // The agentflow slots below take the engine, whose lock the loop holds for the call.
  std::function<FlowResumeSet(state::RuntimeState&, flow::Engine&)> flow_resume_set;
  // Starts the run's queued executions and saves the run.
  std::function<void(state::RuntimeState&, flow::Engine&, std::string_view run_id)> dispatch_queued;
  // Closes, as failed, the execution whose agent could not be resumed.
  std::function<void(state::RuntimeState&, flow::Engine&, const flow::ResumeAgent&, std::string_view error)>
      close_unresumed;
  // Brings forward a running run that a stop between its saves left with nothing to do.
  std::function<void(state::RuntimeState&, flow::Engine&, std::string_view run_id)> bring_forward;
  // Closes, as failed, the execution whose agent's turn the stop cut short.
  std::function<void(state::RuntimeState&, flow::Engine&, const flow::ResumeAgent&)> close_interrupted;
  // Starts queued causes of the definitions below their limit of concurrent runs (resume pass and
  // tick).
  std::function<void(state::RuntimeState&, flow::Engine&)> start_waiting;
  std::function<void(state::RuntimeState&)> flow_resync;
  std::function<void(state::RuntimeState&)> github_warmup;
  std::function<void(state::RuntimeState&)> council_sweep;
  // The cron nodes of the enabled definitions (given from the published view).
  std::function<std::vector<CronNode>(state::RuntimeState&, const std::vector<flow::FlowDef>&)> cron_nodes;
  std::function<void(state::RuntimeState&, std::string_view flow_id, std::string_view node_id)>
      start_cron_run;
  std::function<void(state::RuntimeState&, std::uint64_t now_ms)> github_tick;
  std::function<std::vector<BaseFetch>(state::RuntimeState&)> base_fetches;
  // Whether the fetch moved the base; the fetch thread then sends "registry.changed".
  std::function<bool(const BaseFetch&)> fetch_base;
  std::function<void(state::RuntimeState&)> usage_scan;
  std::function<void(state::RuntimeState&, std::uint64_t max_age_ms)> sweep_auto_archive;
};

struct BackgroundOptions {
  LoopWork work;
  LoopTimes times;
};

// Starts the background tasks in their order: the deletion of the worktree folders that removals
// left recorded (core/removals/removals.h), the Macs sync (with accounts on), the start-up
// backend probe, the event reactor, the project watcher, the resume pass, the GitHub warm-up, the
// council sweep, the tick and the usage scan. Returns at once; fails with the first task that
// could not be started (the others are still started).
Result<void> start_background(Runtime& rt, BackgroundOptions options = {});

// Loop and task threads still running, in the whole process (tests wait for none).
std::size_t loop_threads();

// ---------------------------------------------------------------------------------------------
// The passes, for the loops and for tests that drive them one at a time.

// The tick's memory of cron keys already started: (flow id, node id, Unix minute), and the last
// minute it evaluated, so a tick that comes late still evaluates the minutes it passed.
struct CronMemory {
  std::set<std::tuple<std::string, std::string, std::uint64_t>> fired;
  std::optional<std::uint64_t> last_minute;
};

// The minutes a tick at `minute` evaluates: every minute since the last one evaluated (at most
// 60 back), only `minute` on the first tick or after the clock went back.
std::vector<std::uint64_t> cron_minutes(const CronMemory& memory, std::uint64_t minute);

// One pass of the tick, each step finished before the next begins.
void tick_once(state::RuntimeState& shared, const LoopWork& work, const LoopTimes& times, CronMemory& cron);

// The tick's idle-sleep step alone: puts to sleep every agent that qualifies; their ids.
std::vector<std::string> sleep_idle_agents(state::RuntimeState& shared, std::uint64_t now_ms);

// The project watcher's memory: the HEAD text last read per main checkout.
using HeadMemory = std::map<std::filesystem::path, std::string>;

// One pass of the project watcher: folder projects that became a git repository's main checkout
// turn into git projects, a changed HEAD of a main checkout drops its cached git state. Sends
// "registry.changed" and answers true when either changed anything.
bool watch_projects_once(state::RuntimeState& shared, HeadMemory& heads);

}  // namespace talvo::runtime
