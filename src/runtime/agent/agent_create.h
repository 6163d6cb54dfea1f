// Creating an agent: choosing its backend and worktree, registering its record with the caller's
// flags and option choices, saving the registry and starting the boot that brings its holder up;
// optionally waiting for that boot.
//
// Safe from any thread. The handler takes the registry lock, then the supervisor lock, and
// releases both before it announces the change, starts the boot or waits for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/backends/backend.h"
#include "base/common/error.h"
#include "core/state/runtime_state.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// The request `create_agent`: {"agent", "config_skipped", "snapshot"} for a new agent, or
// {"agent", "existing": true, "snapshot"} when an agent already holds the given session.
Result<Reply> create_agent(Runtime& rt, const Params& params);

// The backend a request that names none gets: the user's default when its program runs, else the
// first backend whose last probe was ok (probing every backend when no probe was kept); else
// backend_missing "no agent CLI found. Install one, or pass --backend.".
Result<backend::SpecRef> default_backend(state::RuntimeState& shared);

// How long a waiting create that names no `wait_secs` waits: the boot's own limit (the longer one
// when it resumes a session) and 2 s more, so a boot that fails at its limit answers with that
// failure rather than "still starting".
std::uint64_t default_wait_secs(bool resuming);

// The kept probe results, or a fresh probe of every backend (then kept), in catalogue order.
std::vector<backend::BackendProbe> probe_backends(state::RuntimeState& shared);

}  // namespace talvo::runtime
