// The agentflow engine's state as the shared state holds it: the summaries of stored definitions,
// the run that works in a worktree, a task's plan runs, the context and subject of a run for
// events.
//
// This is the minimal form (no definitions or runs are stored yet): every query answers empty.
// The agentflow store and run engine replace it. Kept behind the shared state's agentflow lock,
// the first in the lock order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/paths.h"
#include "store/status.h"
#include "wire/views.h"

namespace talvo::flow {

// The task and projects a run works for.
struct RunSubject {
  std::optional<std::string> task_id;
  std::vector<std::string> project_ids;
};

class Engine {
 public:
  // The engine with its runs and pending starts from the data root; never fails.
  static Engine load(const paths::Paths&) { return Engine{}; }

  // One summary per stored global definition, sorted by id.
  std::vector<protocol::FlowSummary> summaries() const { return {}; }
  // The run that occupies the worktree (a live one first, else the newest).
  std::optional<protocol::WorktreeRun> wt_run(std::string_view /*worktree_id*/) const { return std::nullopt; }
  // The task's plan runs, sorted; empty when there are none.
  std::vector<protocol::TaskPlanRunView> task_plan_runs(std::string_view /*task_id*/) const { return {}; }
  // The chain's context for the node of the run (checkpoint, branch), none without such a run.
  std::optional<Json> attach_context(std::string_view /*run_id*/, std::string_view /*scope*/,
                                     std::string_view /*node_id*/) const {
    return std::nullopt;
  }
  // The run's task and projects for an agent's flow tag.
  RunSubject run_subject(const protocol::FlowTag& /*tag*/) const { return {}; }
};

}  // namespace talvo::flow
