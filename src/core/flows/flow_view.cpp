#include "core/flows/flow_view.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "core/flows/flow_context.h"

namespace talvo::flow {

View View::build(const Engine& engine) {
  View view;
  view.defs = engine.store.shared_list();
  view.unlisted = engine.store.shared_unlisted();
  view.summaries = engine.summaries();
  view.wt_runs = engine.all_wt_runs();
  view.plan_runs = engine.all_task_plan_runs();
  view.live_runs = engine.live_runs();
  view.runs.reserve(engine.runs.size());
  for (const auto& [id, run] : engine.runs) {
    view.runs.emplace(id, RunBrief{.subject = RunSubject{run.task_id, run.project_ids},
                                   .created_ts = run.created_ts,
                                   .running = run.status == RunStatus::running,
                                   .dir = engine.run_dir(id)});
    if (!run.live()) continue;
    for (const auto& e : run.executions) {
      view.contexts.try_emplace({id, e.scope, e.node}, chain_context(run, e.scope, e.node));
    }
  }
  return view;
}

Result<FlowDef> View::def(std::string_view id) const {
  const auto listed = std::ranges::lower_bound(*defs, id, std::less<>{}, &FlowDef::id);
  if (listed != defs->end() && listed->id == id) return *listed;
  return unlisted->get(id);
}

std::optional<protocol::WorktreeRun> View::wt_run(std::string_view worktree_id) const {
  const auto found = wt_runs.find(std::string(worktree_id));
  if (found == wt_runs.end()) return std::nullopt;
  return found->second;
}

std::vector<protocol::TaskPlanRunView> View::task_plan_runs(std::string_view task_id) const {
  const auto found = plan_runs.find(std::string(task_id));
  if (found == plan_runs.end()) return {};
  return found->second;
}

RunSubject View::run_subject(std::string_view run_id) const {
  const auto found = runs.find(std::string(run_id));
  if (found == runs.end()) return {};
  return found->second.subject;
}

const Json* View::context(std::string_view run_id, std::string_view scope, std::string_view node) const {
  const auto found =
      contexts.find(std::make_tuple(std::string(run_id), std::string(scope), std::string(node)));
  return found == contexts.end() ? nullptr : &found->second;
}

}  // namespace talvo::flow
