// Ending agentflow runs. A run ends exactly once, in `finish_run`: its final status is fixed and
// saved, its council runs are told to stop, "run.done", "run.failed" or "run.canceled" goes out
// (a failure also to the user's notifier), its agents are reaped (their live transcripts kept in
// the run's folder), its worktrees leave git and the registry where nothing else holds them, and
// the definition's waiting starts get their turn: the run's own task's held event and the oldest
// queued start.
//
// Every call here runs with the engine's lock held by its caller, across all of its work (the
// registry and supervisor locks are taken inside, after it; git runs with only the engine lock
// held). Only `finish_run_for_request` reports an error: the others record what happened whatever
// a save does, and what could not be saved is kept in memory, logged once and written again by the
// tick (`save_kept`); a run whose end is not on disk yet keeps its worktrees and agents until it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/flows/flow_engine.h"
#include "core/state/shared.h"

namespace talvo::flow {

// One agent of a run's node execution.
struct RunAgent {
  std::string scope;
  std::string node;
  std::string agent_id;
};

// Ends the run with `status` (done, failed or canceled); nothing for a run the engine lacks.
void finish_run(agent::Shared& shared, Engine& engine, std::string_view run_id, RunStatus status);
// `finish_run` for a request: the run's end is saved before anything follows it; when that save
// fails the run is left as it was, nothing is stopped or taken out, and the save's error is given.
Saved finish_run_for_request(agent::Shared& shared, Engine& engine, std::string_view run_id,
                             RunStatus status);
// Ends a running run none of whose executions is live: failed when one failed, else done.
void check_settled(agent::Shared& shared, Engine& engine, std::string_view run_id);
// Every live execution becomes canceled, ending now unless it had ended already.
void settle_canceled_nodes(Run& run, std::uint64_t now_ms);
// Asks each council run to stop, on a thread of its own that nobody waits for.
void stop_councils(agent::Shared& shared, std::vector<std::string> council_run_ids);
// Keeps each agent's live transcript in the run's "transcripts" folder (kept by the engine while it
// cannot be written), then stops the agent for good and forgets its record and files.
void reap_agents(agent::Shared& shared, const Engine& engine, std::string_view run_id,
                 const std::vector<RunAgent>& agents);
// Reaps the run's agents and takes its worktrees, branches and hub folder off the disk and out of
// the registry where the run's end allows it.
void recycle_run(agent::Shared& shared, const Engine& engine, std::string_view run_id);
// Recycles each run whose end was saved but whose recycling a stop cut short (see
// `Run::recycling`), with a log line.
void recycle_unrecycled(agent::Shared& shared, Engine& engine);

// The file of a node's transcript in the run's "transcripts" folder: "<node>.json" in the root
// chain, "<node>@<chain>.json" in others.
std::string transcript_name(std::string_view scope, std::string_view node);
// Stops the agent for good and removes its record. The caller holds the registry and supervisor
// locks, saves the registry (`registry::save_kept`: the agent is stopped whatever the save does)
// and, after letting the locks go, removes the agent's files (`agent::remove_files`).
agent::Dropped forget_agent(agent::Shared& shared, registry::Registry& reg, agent::Supervisor& sup,
                            std::string_view agent_id);

}  // namespace talvo::flow
