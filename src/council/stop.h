// Stopping a council run before its members finish, and removing the working trees members leave
// behind: one member's trees, hub folder and registry records; every ended run's members a day
// after the run ended (the sweep); or every ended run's members on request (the cleanup). A member
// whose trees the user opened is never removed, and none is removed twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "core/state/runtime_state.h"

namespace talvo::council {

// "No council run {run_id}."
error::Error no_run(std::string_view run_id);

// How long an ended run's trees stay before the sweep removes them.
inline constexpr std::uint64_t kSweepAgeMs = 86'400'000;

// Ends the run's live members as stopped with `reason`, cancels their turns and settles them;
// "No council run {}." or "Council run {} already finished.".
Result<void> stop(state::RuntimeState& shared, const std::string& run_id, const std::string& reason);
// `stop` on a thread of its own, for callers that must not wait.
void stop_detached(state::RuntimeState& shared, const std::string& run_id, const std::string& reason);

// Removes the member's worktrees (git first, then the registry records), its hub folder (never
// following links, only inside the run's folder) and marks it removed; the folders it removed.
// What it removed is gone, so the records of it hold whatever their saves do and are saved again
// by the tick; a failed save is the outcome then, for a request to answer.
Result<std::vector<std::string>> remove_member(state::RuntimeState& shared, const std::string& run_id,
                                               std::uint64_t index);

// Saves the runs still owed to disk, then removes the trees of the members of runs that ended at
// least a day before `now_ms` (the clock when not given).
void sweep(state::RuntimeState& shared, std::optional<std::uint64_t> now_ms = std::nullopt);

// Removes the trees of the members of the named ended run, or of every ended run; the folders
// removed. "No council run {}." or "Council run {} is still running." for a named run; the first
// failed save of the removals' records (each removal goes on, and its records are kept).
Result<std::vector<std::string>> cleanup(state::RuntimeState& shared,
                                         const std::optional<std::string>& run_id);

}  // namespace talvo::council
