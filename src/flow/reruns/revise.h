// Handing a running run an amended definition: finished work stays (a done node may be neither
// dropped nor moved to another target), work of dropped nodes is stopped and canceled, per-edge
// records follow their edges to their new places, and nodes the new version adds start where
// finished work or the run's start leads them. The new version is saved as the definition's next
// revision (the stored rev plus 1, whatever rev was sent). A top-level key the sender left out
// keeps its stored value (name, enabled, the limits, workdir, task); nodes and edges are taken as
// sent. A revision that raises max_executions queues again the executions the old budget blocked.
//
// Takes the engine lock itself (callers must not hold it) and the registry lock inside it only
// to check the definition. The new revision is saved first, then the run's change, and only then
// is the work of dropped nodes stopped: a failure changes nothing (when the run's save fails the
// stored definition is put back as it was).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/common/error.h"
#include "base/json/json.h"
#include "core/state/runtime_state.h"
#include "store/flows/flow_def.h"

namespace talvo::flow {

// The top-level keys of a definition as sent ("space_id" counts as "task_id"); none for a value
// that is not an object.
std::set<std::string> sent_keys(const Json& given);

// {"ok", "revised", "run_id", "flow_id", "rev", "task_id"} of the revised run. `sent` holds the
// top-level keys the sender gave; none: every key was given.
Result<Json> revise_run(state::RuntimeState& shared, std::string_view run_id, FlowDef def,
                        const std::optional<std::string>& notify_agent,
                        const std::optional<std::set<std::string>>& sent = std::nullopt);

}  // namespace talvo::flow
