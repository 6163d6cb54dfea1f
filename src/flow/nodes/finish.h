// Ending agentflow runs. A run ends exactly once, in `finish_run`: its final status is fixed and
// saved, its council runs are told to stop, "run.done", "run.failed" or "run.canceled" goes out
// (a failure also to the user's notifier), its agents are reaped (their live transcripts kept in
// the run's folder), its worktrees leave git and the registry where nothing else holds them, and
// the definition's waiting starts get their turn: the run's own task's held event and the oldest
// queued start.
//
// Every call here runs with the engine's lock held by its caller (the registry and supervisor
// locks are taken inside, after it), but for `take_out_places`, which runs git and holds no lock
// but the registry's around its records: a recycle that runs git is a step (flow/steps.h) that
// takes the engine lock again to end. Only `finish_run_for_request` reports an error: the others record what
// happened whatever a save does, and what could not be saved is kept in memory, logged once and written again
// by the tick (`save_kept`); a run whose end is not on disk yet keeps its worktrees and agents until it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/flows/flow_engine.h"
#include "core/state/agent_tables.h"
#include "core/state/runtime_state.h"

namespace talvo::flow {

// One agent of a run's node execution.
struct RunAgent {
  std::string scope;
  std::string node;
  std::string agent_id;
};

// Ends the run with `status` (done, failed or canceled); nothing for a run the engine lacks.
void finish_run(state::RuntimeState& shared, Engine& engine, std::string_view run_id, RunStatus status);
// `finish_run` for a request: the run's end is saved before anything follows it; when that save
// fails the run is left as it was, nothing is stopped or taken out, and the save's error is given.
Saved finish_run_for_request(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                             RunStatus status);
// Ends a running run none of whose executions is live: failed when one failed, else done.
void check_settled(state::RuntimeState& shared, Engine& engine, std::string_view run_id);
// Every live execution becomes canceled, ending now unless it had ended already.
void settle_canceled_nodes(Run& run, std::uint64_t now_ms);
// Asks each council run to stop, on a thread of its own that nobody waits for.
void stop_councils(state::RuntimeState& shared, std::vector<std::string> council_run_ids);
// Keeps each agent's live transcript in the run's "transcripts" folder (kept by the engine while it
// cannot be written), then stops the agent for good and forgets its record and files.
void reap_agents(state::RuntimeState& shared, const Engine& engine, std::string_view run_id,
                 const std::vector<RunAgent>& agents);
// What taking a run's places out works from, read under the engine lock: the run as it ended
// (counted as touched while a checkpoint commit of it still runs, or one a stop cut short is not
// settled yet), its folder, and which of its folders another live run works in (those stay).
struct Recycle {
  Run run;
  std::optional<std::filesystem::path> run_dir;
  std::set<std::string> in_use;

  bool used_elsewhere(const std::filesystem::path& folder) const;
  // Whether taking the places out may run git (a worktree to remove): it is then a step.
  bool runs_git() const;
};
Recycle plan_recycle(const Engine& engine, const Run& run);
// Takes the run's worktrees, branches and hub folder off the disk and out of the registry where
// the run's end allows it. Holds no engine lock: runs git.
void take_out_places(state::RuntimeState& shared, const Recycle& plan);
// Reaps the ended run's agents and takes its places out, then clears and saves `Run::recycling`
// and calls `then` (under the engine lock): at once when that runs no git, else on a step, in
// which the run's recycle counts as busy (`Steps::runs`). When no step can start the run stays
// marked for the next start and `then` is called at once.
void recycle_ended(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                   std::function<void(state::RuntimeState&, Engine&)> then);
// Offers the event held for the task to the definition again, as a run's end does: a start when
// the definition is enabled, its projects match and one of its entry nodes takes the event.
void release_held(state::RuntimeState& shared, Engine& engine, const std::string& flow_id,
                  const std::string& task_id);
// Whether an event is held for the run's task in its definition (`Engine::held`).
bool held_for(const Engine& engine, const Run& run);
// After a step that kept the run's task busy (its recycle or rerun ran git; see `Engine::task_busy`):
// an event held for the task meanwhile (none was held when the step began: `held_before` false)
// is offered again as a run's end offers it, when the run is not live; a live run offers it at its
// end.
void release_held_after_step(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                             bool held_before);
// Recycles each run whose end was saved but whose recycling a stop cut short (see
// `Run::recycling`), with a log line; one whose recycle runs already is left to it.
void recycle_unrecycled(state::RuntimeState& shared, Engine& engine);

// The file of a node's transcript in the run's "transcripts" folder: "<node>.json" in the root
// chain, "<node>@<chain>.json" in others.
std::string transcript_name(std::string_view scope, std::string_view node);
// Stops the agent for good and removes its record. The caller holds the registry and supervisor
// locks, saves the registry (`registry::save_kept`: the agent is stopped whatever the save does)
// and, after letting the locks go, removes the agent's files (`agent::remove_files`).
agent::Dropped forget_agent(state::RuntimeState& shared, registry::Registry& reg, agent::Supervisor& sup,
                            std::string_view agent_id);

}  // namespace talvo::flow
