// The pieces the views of runs are made of, each from one run or from a short list of runs: the
// engine's whole views (`Engine::summaries`, `all_wt_runs`, `all_task_plan_runs`, `live_runs`,
// `flow_runs`) put them together over the whole table, and the published view (flow_view.h) keeps
// them by run and builds again only those of the runs that changed. Pure functions of the records
// but `flow_summary` (which looks at folders); safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/flows/flow_engine.h"
#include "store/registry/registry.h"
#include "wire/views.h"

namespace talvo::flow {

// How many of a definition's runs its summary lists, and of a task's plan runs its views show.
inline constexpr std::size_t kSummaryRuns = 20;
inline constexpr std::size_t kPlanRunsShown = 20;

// One of a definition's newest runs as its summary lists it, before its folder is looked at.
struct RecentRun {
  protocol::RunSummary summary;
  bool live = false;
  std::string word;     // `run_word`
  std::string workdir;  // the run's folder: its task shows only while the folder is there

  friend bool operator==(const RecentRun&, const RecentRun&) = default;
};

// Where a run stands in its definition's list of runs: newest first, then by id.
struct RecentKey {
  std::uint64_t created_ts = 0;
  std::string id;

  friend bool operator<(const RecentKey& a, const RecentKey& b) {
    if (a.created_ts != b.created_ts) return a.created_ts > b.created_ts;
    return a.id < b.id;
  }
};
// Where a run stands among the runs of one worktree and of one task's plan: live ones first, then
// newest first, then by id.
struct LiveFirstKey {
  bool live = false;
  std::uint64_t created_ts = 0;
  std::string id;

  friend bool operator<(const LiveFirstKey& a, const LiveFirstKey& b) {
    if (a.live != b.live) return a.live;
    if (a.created_ts != b.created_ts) return a.created_ts > b.created_ts;
    return a.id < b.id;
  }
};
// Where a live run stands among the live runs: in the order they started, then by id.
struct StartedKey {
  std::uint64_t created_ts = 0;
  std::string id;

  friend auto operator<=>(const StartedKey&, const StartedKey&) = default;
};

// The newest `kSummaryRuns` of a definition's runs (given in id order), newest first.
std::vector<RecentRun> recent_runs(std::vector<const Run*> runs);
// The definition's summary listing those runs; a run whose folder is gone shows without its task.
protocol::FlowSummary flow_summary(const FlowDef& def, const std::vector<RecentRun>& recent);

// The view of one plan run.
protocol::TaskPlanRunView plan_view(const Run& run);
// The views of one task's plan runs: running ones first, then newest first, then by id; at most
// the first `kPlanRunsShown`.
std::vector<protocol::TaskPlanRunView> plan_views(std::vector<const Run*> plan);

// Whether `run` shows in a worktree's view before `best` (none yet: always).
bool wt_better(const Run& run, const Run* best);
// A worktree's view of the run chosen for it; none when that run is over and has no repository.
std::optional<protocol::WorktreeRun> wt_view(const Run* best);

// The live run with every worktree it works in.
Engine::LiveRun live_view(const Run& run);

// The rows of a definition's run list for these runs (any order): newest first, ties by run id.
// Tasks are looked up in `reg`.
std::vector<FlowRunRow> run_rows(std::vector<const Run*> runs, const registry::Registry& reg);

}  // namespace talvo::flow
