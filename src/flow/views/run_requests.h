// The read requests on a definition's runs and one run's journal, the subject a run gives what its
// agents emit and send, and opening a run's folder as a worktree of the registry.
//
// Every read answers from the engine's published view and never waits for the engine lock (a run
// start may hold it while its hooks, which may read runs, run); journals and the bus file are read
// with no lock held. Opening a worktree takes the engine lock only to record the worktree in the
// run, after the registry's work is done.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "core/flows/flow_engine.h"
#include "core/state/runtime_state.h"

namespace talvo::flow {

// Every run of the definition as list rows, newest first. A definition id that cannot name a
// definition file is "No agentflow named {}." before the store is asked.
Result<std::vector<FlowRunRow>> flow_runs(state::RuntimeState& shared, std::string_view flow_id);

// The run's task and projects (none and empty for an unknown run).
RunSubject run_subject(state::RuntimeState& shared, std::string_view run_id);

// What a request for events asks: each filter trimmed, blank meaning absent.
struct EventsQuery {
  std::optional<std::size_t> limit;  // 0 keeps all
  std::optional<std::string> run_id;
  std::optional<std::string> node_id;
  std::optional<std::string> topic;
};

// Without a run: the bus's latest events that pass the node and topic filters (the last `limit`,
// 50 when none is given). With a run: the run's journal, every line when nothing filters; with
// any filter or limit only its event lines that pass, the last `limit` of them. "No record of run
// {}." when the run has no journal, or when the id is neither a run's nor of a run id's shape (then
// nothing is read).
Result<std::vector<Json>> run_events_filtered(state::RuntimeState& shared, const EventsQuery& query);

// Shows the run's folder as a worktree of the registry, with its project: the run's worktree when
// the registry still has it, else the one found or recorded for its folder; remembered in the run.
// Announces "registry.changed". "No run {}."; "The run folder is gone."
Result<std::string> open_worktree(state::RuntimeState& shared, std::string_view run_id);

}  // namespace talvo::flow
