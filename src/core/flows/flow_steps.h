// What the engine's steps hold while they run a child outside the engine lock (flow/steps.h): a
// step reserves here, under the lock, what it works on, runs git (and its hooks, gh, a council's
// snapshot) with no lock held, and takes the lock again to commit its outcome and let go of its
// reservation. Everything else the engine does meanwhile reads these reservations:
//  - a run start whose place (worktree, hub folder) is being made counts among its definition's
//    live runs and its task's runs, and its cause is known, so nothing starts it twice or past the
//    limit; a cancel or pause of it is noted here and done when the start commits;
//  - an execution whose start (its base commits, a council's snapshot) or close (its checkpoint
//    commit) waits on git is started or closed by nothing else, and counts as started;
//  - a run whose recycle or rerun runs git is recycled or rerun by nothing else meanwhile.
// Kept in memory only: a stop loses them, and the next start finds what the step left on disk (a
// run never saved, an execution still queued, a close recorded as waiting on its checkpoint
// commit, a recycle not done) and settles it. A step's children outlive no stop: the exit ends
// them and the step then commits nothing; the next start ends what a killed runtime left running
// (flow/steps.h).
//
// Guarded by the engine lock with the rest of the engine; no I/O.
#pragma once

#include <compare>
#include <cstddef>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "base/common/error.h"

namespace talvo::flow {

// A run start whose place is being made.
struct StartingRun {
  std::string flow_id;
  std::optional<std::string> plan_task;  // the definition's own task (a task's plan)
  std::optional<std::string> task_id;    // the task the run works for
  std::string cause_id;
  // What an operation asked of the run while it was being made, done when it commits.
  bool canceled = false;
  bool paused = false;
  // The run's id once its first save is on disk, or the start's failure.
  std::shared_future<Result<std::string>> made;
};

// One node execution of a run.
struct ExecKey {
  std::string run_id;
  std::string scope;
  std::string node;

  friend auto operator<=>(const ExecKey&, const ExecKey&) = default;
};

class Steps {
 public:
  std::map<std::string, StartingRun, std::less<>> starting;  // by run id
  std::set<ExecKey> execs;                  // executions whose start or close waits on a child
  std::set<std::string, std::less<>> runs;  // runs whose recycle or rerun runs a child
  // Ids of runs never saved whose worktrees the start-up sweep is taking out: no new run gets one.
  std::set<std::string, std::less<>> swept;

  // Starts of the definition being made; with `plan_task`, only those of that very definition
  // (a task's plan, or with none the global one).
  std::size_t starting_count(std::string_view flow_id) const;
  std::size_t starting_count(std::string_view flow_id, const std::optional<std::string>& plan_task) const;
  // Whether a start of the definition for the task, or with the cause of that id, is being made.
  bool task_starting(std::string_view flow_id, std::string_view task_id) const;
  bool cause_starting(std::string_view flow_id, std::string_view cause_id) const;
  // Whether a step of the run (its recycle, its rerun, one of its executions) runs a child now.
  bool run_busy(std::string_view run_id) const;
  bool exec_busy(std::string_view run_id, std::string_view scope, std::string_view node) const {
    return execs.contains(ExecKey{std::string(run_id), std::string(scope), std::string(node)});
  }
  // Whether a run id is taken by a start or by the sweep.
  bool holds_id(std::string_view run_id) const { return starting.contains(run_id) || swept.contains(run_id); }
};

}  // namespace talvo::flow
