// Remembering what backends report about their options and slash commands, and announcing a
// backend's changed option state to clients.
#pragma once

#include <string_view>

#include "base/json/json.h"
#include "core/config/commands_cache.h"
#include "core/state/runtime_state.h"

namespace talvo::runtime {

// Stores the cleaned option state under `key` (a backend id, or backend and project); when the
// cache changed, hands a copy of the whole cache to its writer and returns true.
bool remember_config_inner(state::RuntimeState& shared, std::string_view key, const Json& state);
// `remember_config_inner`, then "backend.config_changed" for the key when the cache changed.
bool remember_config(state::RuntimeState& shared, std::string_view key, const Json& state);
// Stores the command list under `key`; when the map changed, hands a copy to its writer and
// returns true. No event.
bool remember_commands(state::RuntimeState& shared, std::string_view key, config::Commands::List list);

// The option state reported for backend `backend`: the Antigravity ("agy") state carries the
// stored skip-permissions default `skip`; every other backend's state is unchanged.
Json attach_agy_skip(Json state, std::string_view backend, bool skip);
// Sends "backend.config_changed" {backend, config, commands} with the backend's cached state
// (skip-permissions default attached) and command list (null when none is cached).
void emit_backend_config_changed(state::RuntimeState& shared, std::string_view backend);

}  // namespace talvo::runtime
