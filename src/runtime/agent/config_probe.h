// What a backend's agent offers before any agent of it runs: its options (models, modes, effort)
// and slash commands, learnt by starting the backend's program in a scratch folder, opening one
// session and reading what it reports. The probe body, the on-demand probe that answers from the
// caches while a stale entry is refreshed behind the caller, and the "backend_config" request.
//
// When a probe runs and how callers share it is the backend list's (run_backend_probe); the body
// here runs inside that probe task, under the backend's option-probe lock. No lock is held across
// the agent program's start or the wait on it.
#pragma once

#include <optional>
#include <string>

#include "base/common/error.h"
#include "base/json/json.h"
#include "core/state/runtime_state.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// One probe of the backend's options and commands (its program in the data root's probe folder
// for the backend): stores what it learnt in the option and command caches (the cached choices
// carried onto the fresh catalog), records the outcome in the backend's probe state unless the
// backend was marked stale meanwhile, raises the backend's model-catalog stamp when the model list
// changed, and announces a change with "backend.config_changed". A failure is logged as
// "[config] probe {id}: {text}" and returned as an error of the general kind.
Result<void> read_backend_config(state::RuntimeState& shared, const std::string& backend_id);

// The backend's cached option state, probing first as needed: with options and commands cached, a
// due probe starts in the background and the cache answers at once; otherwise a probe runs and is
// waited for (unless a recent failure is cooling down). Never fails; nothing when none is cached.
std::optional<Json> probe_backend_config(state::RuntimeState& shared, const std::string& backend_id);

// `backend_config` {backend, project_id?, refresh?, probe?}: {"commands", "config"}. "refresh"
// (JSON true) runs a forced probe and returns its failure; "probe" answers as
// `probe_backend_config`; neither reads the caches only.
Result<Reply> backend_config(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
