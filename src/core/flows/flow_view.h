// What the agentflow engine shows to everything outside its own operations: a copy of its state,
// published after each change and read without the engine lock. `snapshot`, the flow list, a
// definition's read (`def`), every read of a run (its state, its journal's folder, its node
// output and transcripts, its ledger), the prompt notes of `send`, `emit`'s run context, a task's
// log and the task and worktree checks read this copy instead of waiting for the lock.
//
// A view never changes once built: readers hold it by `shared_ptr<const View>`. Successive views
// share what did not change between them: each run is held by `shared_ptr<const Run>`, copied
// only when that run changed, and the tables of runs, worktree runs, plan runs, live runs and
// definitions' newest runs are persistent maps (base/common/persistent_map.h), so a view made
// after one run changed costs O(log n) whatever the table holds. `ViewBuilder` makes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/persistent_map.h"
#include "base/json/json.h"
#include "core/flows/flow_engine.h"
#include "core/flows/flow_run_views.h"
#include "store/flows/flow_def.h"
#include "wire/views.h"

namespace talvo::flow {

// A run start whose place is being made, as readers see it.
struct StartingView {
  std::string flow_id;
  std::optional<std::string> task_id;

  friend bool operator==(const StartingView&, const StartingView&) = default;
};

struct View {
  template <class K, class V>
  using Map = persistent::Map<K, std::shared_ptr<const V>>;

  // The stored global definitions, sorted by id.
  std::shared_ptr<const std::vector<FlowDef>> defs = std::make_shared<const std::vector<FlowDef>>();
  // What the store answers for every other id: task plan flows, global files it does not list.
  std::shared_ptr<const Store::Unlisted> unlisted = std::make_shared<const Store::Unlisted>();
  // Every run of the table, by id.
  Map<std::string, Run> runs;
  // The newest runs of each definition id that has runs (`recent_runs`), for the summaries.
  Map<std::string, std::vector<RecentRun>> recent;
  // `Engine::all_wt_runs` and `Engine::all_task_plan_runs`, the latter with the text of each
  // task's list joined from texts of its runs written once per change of a run.
  Map<std::string, protocol::WorktreeRun> wt_runs;
  Map<std::string, protocol::TaskPlanRuns::Shown> plan_runs;
  // The runs not over, in the order they started (`Engine::live_runs`).
  Map<StartedKey, Engine::LiveRun> live;
  // The run starts whose places are being made (`Steps::starting`), by run id: not in `runs` yet.
  std::shared_ptr<const std::map<std::string, StartingView, std::less<>>> starting =
      std::make_shared<const std::map<std::string, StartingView, std::less<>>>();
  // flows/runs, where each run has its folder.
  std::filesystem::path runs_dir;

  // The definition `Store::get` answered when the view was published.
  Result<FlowDef> def(std::string_view id) const;
  // `Engine::summaries`: the runs' folders are looked at now.
  std::vector<protocol::FlowSummary> summaries() const;
  // `Engine::live_runs`.
  std::vector<Engine::LiveRun> live_runs() const;

  std::optional<protocol::WorktreeRun> wt_run(std::string_view worktree_id) const;
  // The plan runs the view keeps for the task, shared with it (none when the task has none).
  protocol::TaskPlanRuns task_plan_runs(std::string_view task_id) const;
  // The run of that id; none when the table holds none.
  std::shared_ptr<const Run> run(std::string_view run_id) const;
  // The start of that id whose place is being made; none when there is none.
  std::optional<StartingView> starting_run(std::string_view run_id) const;
  // `Engine::run_subject`.
  RunSubject run_subject(std::string_view run_id) const;
  // `Engine::run_dir`.
  std::optional<std::filesystem::path> run_dir(std::string_view run_id) const;
  // The context an event of the node's agent carries (`chain_context`); none when the run is over
  // or has no execution of the node in that chain.
  std::optional<Json> context(std::string_view run_id, std::string_view scope, std::string_view node) const;
};

// Makes each published view from the one before and the runs the engine's table names as changed
// since: those runs are copied again and only the entries of the tables they touch are made
// again. Used under the engine lock (by the gate). A view made while the lock is held takes the
// runs named since the last view (`RunTable::take_fresh`); the one made as the lock is let go takes
// every run named since the lock was taken (`RunTable::changed`), so a run changed through a
// reference taken before a view made mid-way is in it too. The first view, one after a whole table
// was put in place and one after a view that failed part way are made from every run.
class ViewBuilder {
 public:
  // The view of the engine now. In a checked build the view made as the lock is let go (of a
  // table of at most `kCheckedRuns` runs) is compared with the engine's whole views, and each run
  // with the table's while their replies hold at most `kCheckedReplies` bytes; a difference
  // aborts: a change to a run that bypassed the table's door.
  std::shared_ptr<const View> build(const Engine& engine, bool letting_go);

  static constexpr std::size_t kCheckedRuns = 200;
  static constexpr std::size_t kCheckedReplies = std::size_t{1} << 20;

 private:
  // The definitions, worktrees and tasks whose entries the runs taken again touched.
  struct Touched {
    std::set<std::string, std::less<>> flows;
    std::set<std::string, std::less<>> worktrees;
    std::set<std::string, std::less<>> tasks;
  };

  // Takes the run of that id again from the engine (none when the table no longer holds it).
  void take(const Engine& engine, const std::string& id, Touched& touched);
  // Files the run of that id under what it belongs to, or takes it out.
  void index(const std::string& id, const Run& run, Touched& touched);
  void unindex(const std::string& id, const Run& run, Touched& touched);
  // Makes the entries of what was touched again from the runs filed under it.
  void refresh(const Touched& touched);
  // The plan run of that id with its text, written now when the run changed since it was last
  // written; none when the view holds no such run.
  std::shared_ptr<const protocol::KeptPlanRun> kept_plan_run(const std::string& id);

  // The tables of the last view made.
  View last_;
  // Whether the next view is made from every run.
  bool whole_ = true;
  // The runs filed under each definition id, worktree (runs outside task plans) and task (plan
  // runs), in the order their entries list them.
  std::map<std::string, std::set<RecentKey>, std::less<>> by_flow_;
  std::map<std::string, std::set<LiveFirstKey>, std::less<>> by_worktree_;
  std::map<std::string, std::set<LiveFirstKey>, std::less<>> by_task_;
  // Each plan run's view and text, by run id, from when a task's list last showed it: dropped when
  // the run is taken again, so each is written once per change of its run.
  std::map<std::string, std::shared_ptr<const protocol::KeptPlanRun>, std::less<>> plan_texts_;
};

}  // namespace talvo::flow
