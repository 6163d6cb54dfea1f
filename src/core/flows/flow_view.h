// What the agentflow engine shows to everything outside its own operations: a copy of its state,
// built after each change and read without the engine lock. A run start may hold that lock for as
// long as its git hooks take; `snapshot`, the flow list, a definition's read (`def`), the prompt
// notes of `send`, `emit`'s run context, a task's log and the task and worktree checks read this
// copy instead of waiting.
//
// A view never changes once built: readers hold it by `shared_ptr<const View>`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/json/json.h"
#include "core/flows/flow_engine.h"
#include "store/flows/flow_def.h"
#include "wire/views.h"

namespace talvo::flow {

struct View {
  // One run as readers outside the engine need it.
  struct RunBrief {
    RunSubject subject;
    std::uint64_t created_ts = 0;
    bool running = false;  // status "running" (a paused run included)
    std::optional<std::filesystem::path> dir;
  };

  // The stored global definitions, sorted by id.
  std::shared_ptr<const std::vector<FlowDef>> defs = std::make_shared<const std::vector<FlowDef>>();
  // What the store answers for every other id: task plan flows, global files it does not list.
  std::shared_ptr<const Store::Unlisted> unlisted = std::make_shared<const Store::Unlisted>();
  // `Engine::summaries`.
  std::vector<protocol::FlowSummary> summaries;
  // `Engine::all_wt_runs` and `Engine::all_task_plan_runs`.
  std::unordered_map<std::string, protocol::WorktreeRun> wt_runs;
  std::unordered_map<std::string, std::vector<protocol::TaskPlanRunView>> plan_runs;
  // `Engine::live_runs`.
  std::vector<Engine::LiveRun> live_runs;
  // Every run of the table, by id.
  std::unordered_map<std::string, RunBrief> runs;
  // The chain context (`chain_context`) of each execution of a live run, by run, chain and node:
  // what an event of the node's agent carries.
  std::map<std::tuple<std::string, std::string, std::string>, Json, std::less<>> contexts;

  static View build(const Engine& engine);

  // The definition `Store::get` answered when the view was built.
  Result<FlowDef> def(std::string_view id) const;

  std::optional<protocol::WorktreeRun> wt_run(std::string_view worktree_id) const;
  std::vector<protocol::TaskPlanRunView> task_plan_runs(std::string_view task_id) const;
  RunSubject run_subject(std::string_view run_id) const;
  // The context an event of the node's agent carries; none when the run is over or has no such
  // execution.
  const Json* context(std::string_view run_id, std::string_view scope, std::string_view node) const;
};

}  // namespace talvo::flow
