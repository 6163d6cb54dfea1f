// The registry worktree that stands for a plain folder (an agentflow's fixed folder, a run's hub
// folder, a folder project, a council member's folder): the worktree already recorded at that place
// (same place after canonicalisation), else a new hidden folder project whose one worktree is
// marked main and hidden, saved at once. The folder is neither checked nor created and no git
// command runs. Takes the registry lock itself; call it without.
#pragma once

#include <filesystem>
#include <string>

#include "base/common/error.h"
#include "core/state/runtime_state.h"

namespace talvo::flow {

// The worktree's id; a failed registry save is the error, and takes the new record back.
Result<std::string> ensure_fixed_worktree(state::RuntimeState& shared, const std::filesystem::path& folder);

}  // namespace talvo::flow
